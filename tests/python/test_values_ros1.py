"""ROS 1 payloads ("ros1msg"), checked against rosbags' ROS 1 serializer.

The same random messages as the ROS 2 checks, for every type of rosbags' ROS 1
store, serialized in the ROS 1 format and read back by rosbags for the
expected value.
"""

from __future__ import annotations

import random
import zlib

import pytest

import tarnwell
from test_values import assert_same, expected_value, random_message, skip_unless_readable

from rosbags.typesys import Stores, get_typestore  # noqa: E402

STORE = get_typestore(Stores.ROS1_NOETIC)


def definition_text(typename: str) -> str:
    """The schema text a ROS 1 recording stores: dependencies named pkg/Type."""
    text, _ = STORE.generate_msgdef(typename, ros_version=1)
    return text


def schema_name(typename: str) -> str:
    package, _, name = typename.split("/")
    return f"{package}/{name}"


def ros1_case(typename: str, seed: int):
    rng = random.Random(zlib.crc32(typename.encode()) + seed)
    payload = bytes(STORE.serialize_ros1(random_message(rng, typename, store=STORE), typename))
    back = STORE.deserialize_ros1(payload, typename)
    return payload, expected_value(typename, back, STORE, ros=1)


def codec_for(typename: str) -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("ros1msg", definition_text(typename).encode(), schema_name(typename))


# The time types themselves are not messages in ROS 1.
TYPES = sorted(t for t in STORE.fielddefs if not t.startswith("builtin_interfaces/"))


@pytest.mark.parametrize("typename", TYPES)
def test_decode_matches_rosbags(typename):
    skip_unless_readable(definition_text(typename))
    codec = codec_for(typename)
    for seed in range(3):
        payload, want = ros1_case(typename, seed)
        assert_same(codec.decode(payload), want)


def test_time_and_duration_words():
    codec = tarnwell.CdrCodec("ros1msg", b"time t\nduration d\ntime[] ts", "pkg/T")
    payload = bytes.fromhex("ffffffff ffc99a3b 01000000 02000000 01000000 05000000 06000000")
    assert codec.decode(payload) == {
        "t": {"sec": 4294967295, "nanosec": 999999999},
        "d": {"sec": 1, "nanosec": 2},
        "ts": [{"sec": 5, "nanosec": 6}],
    }


@pytest.mark.parametrize(
    "paths, expected",
    [
        (["header.stamp.nanosec"], lambda d: {"header": {"stamp": d["header"]["stamp"]}}),
        (["header.stamp"], lambda d: {"header": {"stamp": d["header"]["stamp"]}}),
        (["linear_acceleration.z", "header.seq"],
         lambda d: {"header": {"seq": d["header"]["seq"]},
                    "linear_acceleration": {"z": d["linear_acceleration"]["z"]}}),
    ],
)
def test_decode_fields(paths, expected):
    # A ROS 1 time is one leaf: a path into it selects the whole value.
    typename = "sensor_msgs/msg/Imu"
    payload, full = ros1_case(typename, 9)
    assert_same(codec_for(typename).decode_fields(payload, paths), expected(full))
