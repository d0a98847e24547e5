"""ROS 1 payloads ("ros1msg"), checked against rosbags' ROS 1 serializer.

The same random messages as the ROS 2 checks, for every type of rosbags' ROS 1
store, serialized in the ROS 1 format and read back by rosbags for the
expected value.
"""

from __future__ import annotations

import pytest

import tarnwell
from support import (
    ROS1_STORE,
    assert_same,
    ros1_case,
    ros1_codec_for,
    ros1_definition_text,
    skip_unless_readable,
)

# The time types themselves are not messages in ROS 1.
TYPES = sorted(t for t in ROS1_STORE.fielddefs if not t.startswith("builtin_interfaces/"))


@pytest.mark.parametrize("typename", TYPES)
def test_decode_matches_rosbags(typename):
    skip_unless_readable(ros1_definition_text(typename))
    codec = ros1_codec_for(typename)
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
    assert_same(ros1_codec_for(typename).decode_fields(payload, paths), expected(full))
