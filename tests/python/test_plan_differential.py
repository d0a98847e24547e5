"""Decode plans against the event walker.

`decode` and `decode_fields` run a plan compiled when the codec was built and
fall back to the event walker wherever the plan stops; `_walk` runs the
walker alone. Both must give the same value (same types, key order, array
typecodes, bit for bit) or fail with the same exception and text, for:
random messages of every type of rosbags' ROS 2 and ROS 1 stores
(little- and big-endian CDR, ROS 1), XCDR2 payloads of an independent
encoder in both byte orders, every message of the shared recordings (MCAP,
ROS 1 bags, rosbag2 SQLite), and truncated and mutated payloads. Each payload is also decoded with a handful
of field selections derived from its own value.
"""

from __future__ import annotations

import random
import zlib

import pytest

import tarnwell
from support import (
    RECORDINGS,
    ROS1_STORE,
    SQLITE_DEFINITIONS,
    STORE,
    codec_for,
    first_difference,
    mcap_messages,
    random_message,
    recording_files,
    ros1_codec_for,
    ros1_definition_text,
    ros1_schema_name,
)


def outcome(call, *args):
    try:
        return "value", call(*args)
    except tarnwell.UnsupportedMessage as e:
        return "unsupported", str(e)
    except ValueError as e:
        return "error", str(e)


def leaf_paths(value, prefix=""):
    """The dotted paths of a decoded value's leaves, as decode_fields names
    them: elements of a list share the list's path."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from leaf_paths(item, f"{prefix}.{key}" if prefix else key)
    elif isinstance(value, list) and value and isinstance(value[0], dict):
        yield from leaf_paths(value[0], prefix)
    else:
        yield prefix


def selections(value) -> list[list[str]]:
    """Nothing, everything, a path that leads nowhere, and a few picks of
    leaves and of the structures holding them."""
    picks = [[], [""], ["no.such.member"]]
    paths = list(dict.fromkeys(leaf_paths(value))) if isinstance(value, dict) else []
    if paths:
        middle = paths[len(paths) // 2]
        picks += [[paths[0]], [paths[-1]], paths[1::3][:4], [middle.rpartition(".")[0] or middle]]
    return picks


def assert_agree(codec, payload, label, paths_list=None):
    """The plan and the walker agree on `payload`, whole and for each
    selection (derived from the value unless given)."""
    got, want = outcome(codec.decode, payload), outcome(codec._walk, payload, None)
    assert got[0] == want[0], f"{label}: {got} != {want}"
    if got[0] != "value":
        assert got[1] == want[1], label
    else:
        found = first_difference(got[1], want[1])
        assert found is None, f"{label}: {found}"
    for paths in paths_list if paths_list is not None else selections(want[1]):
        got = outcome(codec.decode_fields, payload, paths)
        want_fields = outcome(codec._walk, payload, paths)
        assert got[0] == want_fields[0], f"{label} {paths}: {got} != {want_fields}"
        if got[0] != "value":
            assert got[1] == want_fields[1], f"{label} {paths}"
        else:
            found = first_difference(got[1], want_fields[1])
            assert found is None, f"{label} {paths}: {found}"


def random_payload(store, typename, seed, serialize):
    rng = random.Random(zlib.crc32(typename.encode()) + seed)
    return bytes(serialize(random_message(rng, typename, store=store), typename))


# ------------------------------------------------------------- random messages

ROS2_TYPES = sorted(STORE.fielddefs)
ROS1_TYPES = sorted(t for t in ROS1_STORE.fielddefs if not t.startswith("builtin_interfaces/"))


@pytest.mark.parametrize("typename", ROS2_TYPES)
def test_random_ros2_messages(typename):
    codec = codec_for(typename)
    for seed in range(2):
        for little in (True, False):
            payload = random_payload(
                STORE, typename, seed,
                lambda m, t: STORE.serialize_cdr(m, t, little_endian=little),
            )
            assert_agree(codec, payload, f"{typename} seed {seed} little {little}")


@pytest.mark.parametrize("typename", ROS1_TYPES)
def test_random_ros1_messages(typename):
    text = ros1_definition_text(typename)
    codec = tarnwell.CdrCodec("ros1msg", text.encode(), ros1_schema_name(typename))
    for seed in range(2):
        payload = random_payload(ROS1_STORE, typename, seed, ROS1_STORE.serialize_ros1)
        assert_agree(codec, payload, f"{typename} seed {seed}")


def test_xcdr2_payloads_of_an_independent_encoder():
    pytest.importorskip("cyclonedds_idl")
    from cyclonedds_idl._support import Endianness
    from xcdr2_support import XCDR2_TYPES, random_message as xcdr2_message

    for typename in XCDR2_TYPES:
        codec = codec_for(typename)
        rng = random.Random(zlib.crc32(typename.encode()))
        message, _ = xcdr2_message(rng, typename)
        for endianness in (Endianness.Little, Endianness.Big):
            payload = message.serialize(use_version_2=True, endianness=endianness)
            assert_agree(codec, payload, f"{typename} {endianness}")


# ------------------------------------------------------------- malformed payloads

MALFORMED_TYPES = [
    "sensor_msgs/msg/Imu",
    "tf2_msgs/msg/TFMessage",
    "geometry_msgs/msg/PoseArray",
    "visualization_msgs/msg/MarkerArray",
    "diagnostic_msgs/msg/DiagnosticArray",
    "sensor_msgs/msg/PointCloud2",
    "test_pkg/msg/AllKinds",
]


def variants(payload, rng, mutations):
    """Every cut of `payload` (at most about 300 of them) and `mutations`
    copies with a few bytes changed."""
    step = max(1, len(payload) // 300)
    for cut in range(0, len(payload), step):
        yield payload[:cut]
    for _ in range(mutations):
        data = bytearray(payload)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.choice([0x00, 0x01, 0x02, 0xFF, 0x7F, 0x80])
        yield bytes(data)


@pytest.mark.parametrize("ros", [2, 1])
@pytest.mark.parametrize("typename", MALFORMED_TYPES)
def test_truncated_and_mutated_payloads(typename, ros):
    if ros == 2:
        codec = codec_for(typename)
        payload = random_payload(STORE, typename, 3, STORE.serialize_cdr)
    else:
        if typename not in ROS1_STORE.fielddefs:
            pytest.skip("no such ROS 1 type")
        codec = ros1_codec_for(typename)
        payload = random_payload(ROS1_STORE, typename, 3, ROS1_STORE.serialize_ros1)
    paths = selections(codec.decode(payload))
    rng = random.Random(typename)
    for i, data in enumerate(variants(payload, rng, 200)):
        assert_agree(codec, data, f"{typename} variant {i}", paths[:4])


# ------------------------------------------------------------- recordings


@pytest.mark.parametrize("file_name", recording_files("*.mcap"))
def test_every_message_of_the_mcap_recordings(file_name):
    codecs = {}
    for schema, channel, message in mcap_messages(RECORDINGS / file_name):
        if schema is None or schema.encoding not in ("ros2msg", "ros1msg", "ros2idl", "omgidl"):
            continue
        if schema.id not in codecs:
            codecs[schema.id] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
        assert_agree(codecs[schema.id], bytes(message.data), f"{channel.topic} ({schema.name})")


@pytest.mark.parametrize("file_name", recording_files("*.bag"))
def test_every_message_of_the_ros1_recordings(file_name):
    rosbag1 = pytest.importorskip("rosbags.rosbag1")
    codecs, selected = {}, {}
    with rosbag1.Reader(RECORDINGS / file_name) as reader:
        for connection, _, raw in reader.messages():
            if connection.id not in codecs:
                codecs[connection.id] = tarnwell.CdrCodec(
                    "ros1msg", connection.msgdef.data.encode(),
                    ros1_schema_name(connection.msgtype),
                )
                selected[connection.id] = selections(codecs[connection.id].decode(raw))
            # Selections derived once per connection: thousands of messages
            # of one type would only repeat them.
            assert_agree(codecs[connection.id], raw, connection.topic, selected[connection.id])


@pytest.mark.parametrize("file_name", recording_files("*.db3"))
def test_every_message_of_the_sqlite_recordings(file_name):
    rosbag2 = pytest.importorskip("rosbags.rosbag2")
    with rosbag2.Reader(RECORDINGS / file_name) as reader:
        for connection, _, raw in reader.messages():
            text = SQLITE_DEFINITIONS[connection.msgtype]
            codec = tarnwell.CdrCodec("ros2msg", text.encode(), connection.msgtype)
            assert_agree(codec, bytes(raw), connection.topic)
