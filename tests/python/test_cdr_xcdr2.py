"""The CDR walker against independent encoders, through "ros2msg" codecs.

XCDR2: every standard ROS 2 message type is rebuilt as appendable IDL types
for cyclonedds-idl (a separate XCDR implementation), filled with random
values, serialized in both byte orders, and decoded by tarnwell; the values
put in are the reference. Nested types and collections of non-primitive
elements then travel inside DHEADERs, 8-byte values are aligned to 4.

Recordings: every message of the ROS 2 MCAP files in the shared data folder
is decoded and compared with rosbags' own deserializer.
"""

from __future__ import annotations

import array
import math
import random
import zlib

import pytest

import tarnwell

pytest.importorskip("numpy")
pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl._support import Endianness  # noqa: E402
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402
from support import (  # noqa: E402
    RECORDINGS,
    definition_text,
    expected_value,
    mcap_messages,
    recording_files,
)
from xcdr2_support import STORE, XCDR2_TYPES, random_message  # noqa: E402


# Equality of decoded values, container types and array typecodes included;
# a NaN equals a NaN.
def same(got, want) -> bool:
    if type(got) is not type(want):
        return False
    if isinstance(want, dict):
        return list(got) == list(want) and all(same(got[k], want[k]) for k in want)
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, array.array):
        return got.typecode == want.typecode and got.tobytes() == want.tobytes()
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    return got == want


def codec_for(typename: str) -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("ros2msg", definition_text(typename, STORE).encode(), typename)


# ------------------------------------------------------------------- tests


@pytest.mark.parametrize("typename", XCDR2_TYPES)
def test_xcdr2_payloads_of_an_independent_encoder(typename):
    codec = codec_for(typename)
    rng = random.Random(zlib.crc32(typename.encode()))
    for _ in range(3):
        message, want = random_message(rng, typename)
        for endianness, header in ((Endianness.Little, b"\x00\x09"), (Endianness.Big, b"\x00\x08")):
            payload = message.serialize(use_version_2=True, endianness=endianness)
            assert payload[:2] == header
            got = codec.decode(payload)
            assert same(got, want), f"{typename} {endianness}: {got} != {want}"


def test_xcdr2_field_selection_jumps_over_delimited_members():
    typename = "visualization_msgs/msg/MarkerArray"
    codec = codec_for(typename)
    message, want = random_message(random.Random(5), typename)
    while not want["markers"]:
        message, want = random_message(random.Random(len(want)), typename)
    payload = message.serialize(use_version_2=True)
    got = codec.decode_fields(payload, ["markers.pose.position", "markers.ns"])
    assert same(
        got,
        {"markers": [{"ns": m["ns"], "pose": {"position": m["pose"]["position"]}}
                     for m in want["markers"]]},
    )


def test_xcdr2_payload_cut_short_fails_inside_the_delimited_body():
    typename = "geometry_msgs/msg/PoseStamped"
    message, _ = random_message(random.Random(1), typename)
    payload = message.serialize(use_version_2=True)
    with pytest.raises(ValueError) as info:
        codec_for(typename).decode(payload[:-3])
    assert str(info.value).startswith("decode failed: Decode error: unexpected EOF: needed ")


# -------------------------------------------------------------- recordings

ROS2_RECORDINGS = recording_files("*.mcap")


@pytest.mark.skipif(not ROS2_RECORDINGS, reason="no recordings folder")
@pytest.mark.parametrize("name", ROS2_RECORDINGS)
def test_every_message_of_ros2_recordings(name):
    codecs = {}
    seen = 0
    for schema, _, message in mcap_messages(RECORDINGS / name):
        payload = bytes(message.data)
        seen += 1
        if schema.id not in codecs:
            store = get_typestore(Stores.EMPTY)
            try:
                store.register(get_types_from_msg(schema.data.decode(), schema.name))
            except Exception:  # a schema rosbags cannot read (services): decode only
                store = None
            codecs[schema.id] = (tarnwell.CdrCodec("ros2msg", schema.data, schema.name), store)
        codec, store = codecs[schema.id]
        got = codec.decode(payload)
        if store is None:
            continue
        want = expected_value(schema.name, store.deserialize_cdr(payload, schema.name), store)
        assert same(got, want), f"{name} {schema.name}"
    assert seen > 0

