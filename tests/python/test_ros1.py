"""ROS 1 payloads decoded by tarnwell against an independent serializer.

rosbags writes the payloads and reads them back; its deserialized messages,
turned into the values tarnwell promises (dicts, `array.array` for numeric
arrays, `bytes` for uint8 arrays, {"sec", "nanosec"} for times), are the
reference. The two implementations share no code.
"""

from __future__ import annotations

import array
import math
import random

import numpy as np
import pytest
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from rosbags.typesys.base import Nodetype

import tarnwell
from support import RECORDINGS, assert_same, expected_value, ros1_codec_for, ros1_schema_name

ROS1_BAGS = ["robot_localization_husky.bag", "robot_localization_jackal.bag"]

INT_RANGES = {
    "int8": (-(2**7), 2**7 - 1),
    "byte": (-(2**7), 2**7 - 1),
    "int16": (-(2**15), 2**15 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**63), 2**63 - 1),
    "uint8": (0, 2**8 - 1),
    "char": (0, 2**8 - 1),
    "uint16": (0, 2**16 - 1),
    "uint32": (0, 2**32 - 1),
    "uint64": (0, 2**64 - 1),
}
NUMPY_TYPES = {
    "int8": np.int8, "byte": np.int8, "int16": np.int16, "int32": np.int32,
    "int64": np.int64, "uint8": np.uint8, "char": np.uint8, "uint16": np.uint16,
    "uint32": np.uint32, "uint64": np.uint64, "float32": np.float32, "float64": np.float64,
}
TIME_TYPES = {"builtin_interfaces/msg/Time", "builtin_interfaces/msg/Duration"}
LOST_SYNC = " \u2014 decoder lost sync"

STORE = get_typestore(Stores.ROS1_NOETIC)
# The Noetic store leaves tf2_msgs out; its one message is a list of transforms.
if "tf2_msgs/msg/TFMessage" not in STORE.fielddefs:
    STORE.register(
        get_types_from_msg("geometry_msgs/TransformStamped[] transforms", "tf2_msgs/msg/TFMessage")
    )


def codec_for(typename: str) -> tarnwell.CdrCodec:
    return ros1_codec_for(typename, STORE)


# ------------------------------------------------------------ random messages

# Not the generator of the support module: this one also writes NaN,
# infinities and the full ranges of byte and char.


def random_base(kind: str, rng: random.Random):
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "string":
        texts = ["", "map", "base_link", "\u00fcmlaut \U0001f916", "x" * rng.randint(0, 40)]
        return rng.choice(texts)
    if kind in ("float32", "float64"):
        special = [0.0, -0.0, 1.5, -2.25, math.inf, -math.inf, math.nan, 1e-30]
        value = rng.choice(special) if rng.random() < 0.3 else rng.uniform(-1e6, 1e6)
        return float(np.float32(value)) if kind == "float32" else value
    lo, hi = INT_RANGES[kind]
    return rng.choice([lo, hi, 0, rng.randint(lo, hi)])


def random_value(typestore, desc, rng: random.Random):
    kind, detail = desc
    if kind == Nodetype.BASE:
        return random_base(detail[0], rng)
    if kind == Nodetype.NAME:
        return random_message(typestore, detail, rng)
    sub, count = detail
    n = count if kind == Nodetype.ARRAY else rng.randint(0, 5)
    if sub[0] == Nodetype.BASE and sub[1][0] in NUMPY_TYPES:
        elem = sub[1][0]
        return np.array([random_base(elem, rng) for _ in range(n)], dtype=NUMPY_TYPES[elem])
    return [random_value(typestore, sub, rng) for _ in range(n)]


def random_message(typestore, typename: str, rng: random.Random):
    if typename in TIME_TYPES:
        # Time words are unsigned on the wire; rosbags keeps seconds signed.
        sec, nanosec = rng.randint(0, 2**31 - 1), rng.randint(0, 999_999_999)
        return typestore.types[typename](sec=sec, nanosec=nanosec)
    _, fields = typestore.fielddefs[typename]
    values = {name: random_value(typestore, desc, rng) for name, desc in fields}
    return typestore.types[typename](**values)


# ------------------------------------------------------------------- tests

TYPES = [
    "sensor_msgs/msg/Imu",
    "sensor_msgs/msg/PointCloud2",
    "nav_msgs/msg/Odometry",
    "tf2_msgs/msg/TFMessage",
    "diagnostic_msgs/msg/DiagnosticArray",
]


@pytest.mark.parametrize("typename", TYPES)
def test_real_types_match_the_reference_deserializer(typename):
    codec = codec_for(typename)
    rng = random.Random(typename)
    for _ in range(40):
        message = random_message(STORE, typename, rng)
        payload = bytes(STORE.serialize_ros1(message, typename))
        back = STORE.deserialize_ros1(payload, typename)
        reference = expected_value(typename, back, STORE, ros=1)
        assert_same(codec.decode(payload), reference, typename)


def odometry():
    rng = random.Random(7)
    message = random_message(STORE, "nav_msgs/msg/Odometry", rng)
    payload = bytes(STORE.serialize_ros1(message, "nav_msgs/msg/Odometry"))
    return payload, expected_value("nav_msgs/msg/Odometry", message, STORE, ros=1)


@pytest.mark.parametrize(
    "paths, pick",
    [
        (["pose.pose.position.x"],
         lambda m: {"pose": {"pose": {"position": {"x": m["pose"]["pose"]["position"]["x"]}}}}),
        # A ROS 1 time is one value on the wire: a path into it selects it whole.
        (["header.stamp.nsec", "child_frame_id"],
         lambda m: {"header": {"stamp": m["header"]["stamp"]},
                    "child_frame_id": m["child_frame_id"]}),
        (["twist.covariance"], lambda m: {"twist": {"covariance": m["twist"]["covariance"]}}),
        (["twist"], lambda m: {"twist": m["twist"]}),
        ([], lambda m: {}),
        ([""], lambda m: m),
    ],
)
def test_decode_fields_passes_the_rest_over(paths, pick):
    payload, expected = odometry()
    got = codec_for("nav_msgs/msg/Odometry").decode_fields(payload, paths)
    assert_same(got, pick(expected))


def test_short_payloads_keep_what_they_hold():
    typename = "sensor_msgs/msg/Imu"
    message = random_message(STORE, typename, random.Random(3))
    payload = bytes(STORE.serialize_ros1(message, typename))
    full = expected_value(typename, message, STORE, ros=1)
    header = 4 + 8 + 4 + len(message.header.frame_id.encode())
    # Header, orientation, then three of the nine covariance values.
    cut = payload[: header + 32 + 3 * 8 + 5]
    expected = {
        "header": full["header"],
        "orientation": full["orientation"],
        "orientation_covariance": full["orientation_covariance"][:3],
        "angular_velocity": {},
        "angular_velocity_covariance": array.array("d"),
        "linear_acceleration": {},
        "linear_acceleration_covariance": array.array("d"),
    }
    assert_same(codec_for(typename).decode(cut), expected)
    # Cut inside the frame id: the text and everything after it are left out.
    cut = payload[: header - 1]
    got = codec_for(typename).decode(cut)
    assert got["header"] == {"seq": full["header"]["seq"], "stamp": full["header"]["stamp"]}


@pytest.mark.parametrize(
    "definition, payload",
    [
        ("int32 a\nuint8 b", b"\x07\x00"),
        ("string s\nuint8 c", b"\x05\x00\x00\x00ab"),
        ("time t\nuint8 c", b"\x01\x00\x00\x00\x07"),
    ],
)
def test_a_value_cut_short_takes_the_rest_of_the_payload(definition, payload):
    # The later member lies beyond the payload's end: it is not read from
    # the cut value's bytes, whole or selected.
    codec = tarnwell.CdrCodec("ros1msg", definition.encode(), "pkg/T")
    assert codec.decode(payload) == {}
    assert codec.decode_fields(payload, [definition.split()[-1]]) == {}


@pytest.mark.parametrize("typename", TYPES)
def test_every_cut_of_a_payload_decodes_or_fails_cleanly(typename):
    message = random_message(STORE, typename, random.Random(typename + " cut"))
    payload = bytes(STORE.serialize_ros1(message, typename))
    codec = codec_for(typename)
    for n in range(len(payload)):
        try:
            value = codec.decode(payload[:n])
        except ValueError as error:
            # Only the count guard may refuse a cut payload.
            assert str(error).startswith(
                ("decode failed: Decode error: truncated array-length prefix for '",
                 "decode failed: Decode error: array '")
            ), str(error)
        else:
            assert isinstance(value, dict)


def point_cloud_payload():
    typename = "sensor_msgs/msg/PointCloud2"
    message = random_message(STORE, typename, random.Random(11))
    message.fields = []
    message.header.frame_id = ""
    message.data = np.arange(6, dtype=np.uint8)
    return bytes(STORE.serialize_ros1(message, typename))


# Offsets in the PointCloud2 payload built above: header 16 bytes, height and
# width 8, then the `fields` count at 24, is_bigendian, point_step and
# row_step, the `data` count at 37, its 6 bytes and is_dense.
@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda p: p[:26], "Decode error: truncated array-length prefix for 'fields'"),
        (lambda p: p[:37] + (8).to_bytes(4, "little") + p[41:],
         f"Decode error: array 'data' length 8 > remaining 7 bytes{LOST_SYNC}"),
        (lambda p: p[:24] + (2**32 - 1).to_bytes(4, "little") + p[28:],
         f"Decode error: array 'fields' length 4294967295 > remaining 20 bytes{LOST_SYNC}"),
    ],
)
def test_impossible_counts_fail_with_their_texts(edit, message):
    payload = point_cloud_payload()
    codec = codec_for("sensor_msgs/msg/PointCloud2")
    codec.decode(payload)
    with pytest.raises(ValueError) as info:
        codec.decode(edit(payload))
    assert str(info.value) == "decode failed: " + message
    codec.decode(payload)  # a failure leaves the codec usable


@pytest.mark.skipif(not RECORDINGS.is_dir(), reason="no recordings folder")
@pytest.mark.parametrize("bag", ROS1_BAGS)
def test_every_message_of_real_bags(bag):
    from rosbags.rosbag1 import Reader

    path = RECORDINGS / bag
    if not path.exists():
        pytest.skip(f"{bag} is absent")
    decoded = 0
    with Reader(path) as reader:
        codecs = {}
        for connection in reader.connections:
            msgdef = connection.msgdef.data
            store = get_typestore(Stores.EMPTY)
            store.register(get_types_from_msg(msgdef, connection.msgtype))
            codec = tarnwell.CdrCodec(
                "ros1msg", msgdef.encode(), ros1_schema_name(connection.msgtype)
            )
            codecs[connection.id] = (codec, store, connection.msgtype)
        for connection, _, raw in reader.messages():
            codec, store, typename = codecs[connection.id]
            raw = bytes(raw)
            back = store.deserialize_ros1(raw, typename)
            reference = expected_value(typename, back, store, ros=1)
            assert_same(codec.decode(raw), reference, f"{bag} {connection.topic}")
            decoded += 1
    assert decoded > 0
