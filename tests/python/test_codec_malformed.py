"""Malformed input never crashes the module: every truncation and a few
thousand byte mutations of real payloads either decode or raise ValueError,
and the codec keeps working afterwards."""

import random

import pytest

import tarnwell
from support import ROS1_STORE, codec_for, ros1_case, ros1_codec_for, rosbags_case

TYPES = [
    "sensor_msgs/msg/Imu",
    "tf2_msgs/msg/TFMessage",
    "geometry_msgs/msg/PoseArray",
    "visualization_msgs/msg/MarkerArray",
    "diagnostic_msgs/msg/DiagnosticArray",
    "sensor_msgs/msg/PointCloud2",
]


def _attempt(codec, payload, paths):
    try:
        value = codec.decode(payload) if paths is None else codec.decode_fields(payload, paths)
    except (ValueError, tarnwell.UnsupportedMessage):
        return
    assert isinstance(value, dict)


def _mutations(payload, rng, count):
    for _ in range(count):
        data = bytearray(payload)
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(data))
            data[i] = rng.choice([0x00, 0xFF, 0x7F, 0x80, rng.randrange(256)])
        yield bytes(data)


@pytest.mark.parametrize("ros", [2, 1])
@pytest.mark.parametrize("typename", TYPES)
def test_truncated_and_mutated_payloads(typename, ros):
    if ros == 2:
        codec, (payload, want) = codec_for(typename), rosbags_case(typename, 3)
    else:
        if typename not in ROS1_STORE.fielddefs:
            pytest.skip("no such ROS 1 type")
        codec, (payload, want) = ros1_codec_for(typename), ros1_case(typename, 3)
    rng = random.Random(typename)
    step = max(1, len(payload) // 400)
    for cut in range(0, len(payload), step):
        _attempt(codec, payload[:cut], None)
        _attempt(codec, payload[:cut], ["header.stamp", "transforms.transform"])
    for mutated in _mutations(payload, rng, 300):
        _attempt(codec, mutated, None)
        _attempt(codec, mutated, [""])
    assert codec.decode(payload) == want


@pytest.mark.parametrize("encoding", ["ros2msg", "ros1msg"])
def test_random_schema_texts_never_crash(encoding):
    rng = random.Random(encoding)
    words = ["int32", "uint8[]", "string", "time", "float64[3]", "pkg/T", "x", "y", "[", "]",
             "<=", "#", "=", "MSG: pkg/T", "=" * 80, "\n", " ", "\u00e9", "[]", "[2]"]
    for _ in range(300):
        text = "".join(rng.choice(words) + rng.choice([" ", "\n"]) for _ in range(rng.randint(0, 30)))
        try:
            codec = tarnwell.CdrCodec(encoding, text.encode(), "pkg/T")
        except ValueError:
            continue
        payload = bytes(rng.randrange(256) for _ in range(rng.randint(0, 64)))
        _attempt(codec, b"\x00\x01\x00\x00" + payload, None)
        _attempt(codec, payload, ["x", "y.z"])
