"""Decoded values, checked against an independent ROS 2 serializer.

Messages are filled with random values (seeded per type), serialized to CDR
by rosbags, decoded by tarnwell, and compared with the value rosbags' own
deserializer reads back from the same payload. Hand-written payloads cover
what rosbags cannot write (ROS 1 style `time`/`duration` words).
"""

from __future__ import annotations

import array
import random
import struct
import sys

import pytest

import tarnwell

from support import (
    BE,
    LE,
    SEPARATOR,
    STORE,
    assert_same,
    codec_for,
    definition_text,
    expected_value,
    first_difference,
    le,
    random_message,
    rosbags_case,
    skip_unless_readable,
)

# ---------------------------------------------------------------- tests

STANDARD_TYPES = sorted(t for t in STORE.fielddefs if not t.startswith("test_pkg/"))


@pytest.mark.parametrize("typename", ["test_pkg/msg/AllKinds"] + STANDARD_TYPES)
def test_decode_matches_rosbags(typename):
    skip_unless_readable(definition_text(typename))
    codec = codec_for(typename)
    for seed in range(3):
        payload, want = rosbags_case(typename, seed)
        assert_same(codec.decode(payload), want)


def test_decode_big_endian_payload():
    # The same values written big-endian: every numeric block arrives in the
    # machine's byte order.
    typename = "test_pkg/msg/AllKinds"
    rng = random.Random(7)
    message = random_message(rng, typename)
    payload = bytes(STORE.serialize_cdr(message, typename, little_endian=False))
    assert payload[:2] == BE[:2]
    want = expected_value(typename, STORE.deserialize_cdr(payload, typename))
    assert_same(codec_for(typename).decode(payload), want)


HAND_CASES = [
    # (definition, payload after the header, expected)
    ("int32 a", le("i", 7), {"a": 7}),
    ("uint64 u", le("Q", 2**64 - 1), {"u": 18446744073709551615}),
    ("int64 i", le("q", -(2**63)), {"i": -9223372036854775808}),
    ("float32 f", le("f", 0.1), {"f": struct.unpack("<f", struct.pack("<f", 0.1))[0]}),
    ("bool t\nbool f", b"\x01\x00", {"t": True, "f": False}),
    # the bare words time and duration: two unsigned 32-bit words each
    ("time t", le("II", 4294967295, 999999999), {"t": {"sec": 4294967295, "nanosec": 999999999}}),
    ("duration d\ntime[2] ts", le("IIIIII", 1, 2, 3, 4, 5, 6),
     {"d": {"sec": 1, "nanosec": 2}, "ts": [{"sec": 3, "nanosec": 4}, {"sec": 5, "nanosec": 6}]}),
    ("float32[] f", le("Iff", 2, 1.5, -2.0), {"f": array.array("f", [1.5, -2.0])}),
    ("uint8[] b\nint8[] c", le("I", 0) + le("I", 0), {"b": b"", "c": array.array("b")}),
    # large blocks take another path into the array than small ones
    ("float64[] big", le("I", 5000) + bytes(4) + array.array("d", range(5000)).tobytes(),
     {"big": array.array("d", range(5000))}),
    ("string s", le("I", 1) + b"\0", {"s": ""}),
    # a member named like the union discriminator key keeps its name
    ("int32 discriminator", le("i", 3), {"discriminator": 3}),
    # several dimensions are not expressible in ROS definitions; an empty
    # sequence of structures is an empty list
    ("pkg/P[] ps\n" + SEPARATOR + "\nMSG: pkg/P\nint32 x", le("I", 0), {"ps": []}),
    # a default value holding "=" belongs to a field, not a constant
    ('string s "a=b"\nint32 n', le("I", 2) + b"x\x00" + bytes(2) + le("i", 5),
     {"s": "x", "n": 5}),
    # a type that declares no fields has no members; the one byte ROS 2
    # writes for it may follow the root or not, and inside a message it is
    # passed over so that later members stay aligned
    ("", b"", {}),
    ("", b"\x00", {}),
    ("# no fields\nint32 X=1", b"\x00", {}),
    ("pkg/E e\nint32 b\n" + SEPARATOR + "\nMSG: pkg/E", b"\x00" + bytes(3) + le("i", 7),
     {"e": {}, "b": 7}),
    ("pkg/E[] es\nuint8 b\n" + SEPARATOR + "\nMSG: pkg/E", le("I", 2) + b"\x00\x00\x09",
     {"es": [{}, {}], "b": 9}),
]


@pytest.mark.parametrize(
    "definition, body, want", HAND_CASES, ids=[case[0].split("\n")[0] for case in HAND_CASES]
)
def test_decode_hand_written_payloads(definition, body, want):
    codec = tarnwell.CdrCodec("ros2msg", definition.encode(), "pkg/msg/T")
    assert_same(codec.decode(LE + body), want)


def test_later_duplicate_member_wins():
    codec = tarnwell.CdrCodec("ros2msg", b"int32 a\nint32 a", "pkg/msg/T")
    assert codec.decode(LE + le("ii", 1, 2)) == {"a": 2}


def test_decoded_values_are_fresh_objects():
    codec = codec_for("sensor_msgs/msg/Imu")
    payload, _ = rosbags_case("sensor_msgs/msg/Imu", 0)
    first, second = codec.decode(payload), codec.decode(payload)
    assert first == second
    assert first is not second
    assert first["orientation_covariance"] is not second["orientation_covariance"]
    first["orientation_covariance"][0] = 123.0
    assert second["orientation_covariance"][0] != 123.0 or first == second


def _keys_in(value, found):
    if isinstance(value, dict):
        for key, item in value.items():
            found[key] = key
            _keys_in(item, found)
    elif isinstance(value, list):
        for item in value:
            _keys_in(item, found)
    return found


def test_decode_does_not_leak():
    import array as array_module
    import gc
    import tracemalloc

    typename = "visualization_msgs/msg/MarkerArray"
    codec = codec_for(typename)
    payload, _ = rosbags_case(typename, 1)
    keys = list(_keys_in(codec.decode(payload), {}).values())
    assert "sec" in keys and "nanosec" in keys
    # What the codec owns or hands out: nothing else in the process moves
    # these counts, so they must come back exactly.
    owned = keys + [codec, payload]
    # What the whole process shares (the array type, the booleans): other
    # code may move their counts a little, a leak moves them at least once
    # per call.
    shared = [array_module.array, True, False]

    def run(times):
        for _ in range(times):
            codec.decode(payload)
            codec.decode_fields(payload, ["markers.pose", "markers.header.stamp.nanosec"])
            with pytest.raises(ValueError):
                codec.decode(payload[:-9])

    # Garbage left by earlier code that still holds the booleans: a
    # collection while counting would free it and move their counts, so it
    # is collected first and no collection runs while counting.
    for _ in range(1000):
        cycle = [True, False]
        cycle.append(cycle)
    del cycle
    gc.collect()
    gc.disable()
    try:
        run(50)
        owned_before = [sys.getrefcount(o) for o in owned]
        shared_before = [sys.getrefcount(o) for o in shared]
        tracemalloc.start()
        try:
            run(20)
            before = tracemalloc.get_traced_memory()[0]
            run(500)
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        owned_after = [sys.getrefcount(o) for o in owned]
        shared_after = [sys.getrefcount(o) for o in shared]
    finally:
        gc.enable()
    assert owned_after == owned_before
    # Counting spans 520 rounds, so a leak in any one call moves a count by
    # 520 or more.
    moved = [abs(a - b) for a, b in zip(shared_after, shared_before)]
    assert max(moved) < 100, moved
    assert grown < 64 * 1024


def test_codec_shared_by_threads():
    import threading

    typename = "sensor_msgs/msg/PointCloud2"
    codec = codec_for(typename)
    cases = [rosbags_case(typename, seed) for seed in range(4)]
    failures = []

    def work(case):
        payload, want = case
        for _ in range(200):
            found = first_difference(codec.decode(payload), want)
            if found:
                failures.append(found)
                return

    threads = [threading.Thread(target=work, args=(case,)) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_many_distinct_and_repeated_texts():
    # More distinct short texts than any cache of them holds, each repeated,
    # around the lengths where short texts stop being short.
    texts = [f"t{i}" for i in range(1500)] + ["x" * n for n in range(20, 30)] + ["\u00e9\u4e2d" * 4]
    texts = texts + texts[::-1]
    body = le("I", len(texts))
    for text in texts:
        raw = text.encode() + b"\0"
        body += le("I", len(raw)) + raw
        body += bytes(-len(body) % 4)
    codec = tarnwell.CdrCodec("ros2msg", b"string[] s", "pkg/msg/T")
    for _ in range(2):
        assert codec.decode(LE + body) == {"s": texts}


def test_texts_that_differ_in_one_byte_anywhere():
    # Texts of every length a short text can have, and a little beyond, that
    # differ from one another in a single byte at every place.
    texts = []
    for n in range(1, 30):
        for at in range(n):
            texts.append("".join("z" if i == at else "a" for i in range(n)))
        texts.append("a" * n)
    body = le("I", len(texts))
    for text in texts:
        body += bytes(-len(body) % 4) + le("I", len(text)) + text.encode()
    codec = tarnwell.CdrCodec("ros2msg", b"string[] s", "pkg/msg/T")
    for _ in range(2):
        assert codec.decode(LE + body) == {"s": texts}
