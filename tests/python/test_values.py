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
import zlib

import pytest

import tarnwell

rosbags_typesys = pytest.importorskip("rosbags.typesys")
np = pytest.importorskip("numpy")
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402
from rosbags.typesys.base import Nodetype  # noqa: E402

LE = b"\x00\x01\x00\x00"  # CDR little-endian encapsulation header
BE = b"\x00\x00\x00\x00"  # CDR big-endian

# Element types that arrive as array.array, with their typecodes. In ROS 2
# definitions "char" is a signed byte and "byte" an unsigned one.
TYPECODES = {
    "int8": "b",
    "char": "b",
    "int16": "h",
    "uint16": "H",
    "int32": "i",
    "uint32": "I",
    "int64": "q",
    "uint64": "Q",
    "float32": "f",
    "float64": "d",
}
BYTE_ELEMENTS = {"uint8", "byte"}
# In ROS 1 definitions the two are the other way round: "byte" is signed,
# "char" unsigned.
ROS1_TYPECODES = {**{k: v for k, v in TYPECODES.items() if k != "char"}, "byte": "b"}
ROS1_BYTE_ELEMENTS = {"uint8", "char"}
INT_RANGES = {
    "int8": (-(2**7), 2**7 - 1),
    "char": (0, 2**7 - 1),  # rosbags writes char unsigned; keep to the common range
    "uint8": (0, 2**8 - 1),
    "byte": (0, 2**7 - 1),  # rosbags writes byte signed
    "int16": (-(2**15), 2**15 - 1),
    "uint16": (0, 2**16 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "uint32": (0, 2**32 - 1),
    "int64": (-(2**63), 2**63 - 1),
    "uint64": (0, 2**64 - 1),
}
NUMPY_DTYPES = {"char": "uint8", "byte": "uint8"}
TEXT_ALPHABET = "abcXYZ 019_/.\u00e9\u00df\u4e2d\U0001f600"

SEPARATOR = "=" * 80

# Every primitive kind, fixed, bounded and unbounded arrays of them, nested
# structures in every array shape, and stamps. (Bounded strings are left
# out: the definition parser does not know "string<=N" as a built-in type.)
ALL_KINDS_MSG = """
bool b
byte by
char ch
int8 i8
uint8 u8
int16 i16
uint16 u16
int32 i32
uint32 u32
int64 i64
uint64 u64
float32 f32
float64 f64
string s
bool[3] bools_fixed
bool[] bools
byte[] bytes_seq
char[2] chars_fixed
int8[] i8s
uint8[4] u8s_fixed
uint8[<=6] u8s_bounded
int16[] i16s
uint16[2] u16s_fixed
int32[] i32s
uint32[<=3] u32s_bounded
int64[] i64s
uint64[2] u64s_fixed
float32[] f32s
float64[3] f64s_fixed
string[] strings
string[2] strings_fixed
test_pkg/Inner inner
test_pkg/Inner[] inners
test_pkg/Inner[2] inners_fixed
test_pkg/Inner[<=3] inners_bounded
builtin_interfaces/Time stamp
builtin_interfaces/Duration[] durations
"""
INNER_MSG = """
float64 x
string label
int32[] values
test_pkg/Leaf leaf
"""
LEAF_MSG = """
uint8 flag
float32[2] pair
"""


def _typestore():
    store = get_typestore(Stores.ROS2_HUMBLE)
    types = {}
    types.update(get_types_from_msg(LEAF_MSG, "test_pkg/msg/Leaf"))
    types.update(get_types_from_msg(INNER_MSG, "test_pkg/msg/Inner"))
    types.update(get_types_from_msg(ALL_KINDS_MSG, "test_pkg/msg/AllKinds"))
    store.register(types)
    return store


STORE = _typestore()


def definition_text(typename: str) -> str:
    """The schema text a ROS 2 recording stores for `typename`: the type's own
    definition, then each dependency after a separator line, named
    pkg/msg/Type as the ROS 2 recorder writes them."""
    text, _ = STORE.generate_msgdef(typename, ros_version=2)
    lines = []
    for line in text.split("\n"):
        if line.startswith("MSG: ") and line.count("/") == 1:
            package, name = line[5:].split("/")
            line = f"MSG: {package}/msg/{name}"
        lines.append(line)
    return "\n".join(lines)


# ---------------------------------------------------------------- random messages


def _random_text(rng: random.Random, limit: int) -> str:
    return "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randint(0, limit)))


def _random_base(rng: random.Random, name: str, bound: int):
    if name == "bool":
        return rng.random() < 0.5
    if name == "string":
        return _random_text(rng, bound or 12)
    if name == "float32":
        return float(np.float32(rng.uniform(-1e6, 1e6)))
    if name == "float64":
        return rng.choice([0.0, -0.0, 1e-300, -1.5e300, rng.uniform(-1e9, 1e9)])
    low, high = INT_RANGES[name]
    return rng.choice([low, high, 0, rng.randint(low, high)])


def _random_value(rng: random.Random, desc, depth: int, store):
    kind, arg = desc
    if kind == Nodetype.BASE:
        return _random_base(rng, arg[0], arg[1])
    if kind == Nodetype.NAME:
        return random_message(rng, arg, depth + 1, store)
    element, count = arg
    if kind == Nodetype.SEQUENCE:
        # count is the bound of a bounded sequence, 0 when unbounded
        count = rng.randint(0, count or (3 if depth > 1 else 6))
    values = [_random_value(rng, element, depth, store) for _ in range(count)]
    if element[0] == Nodetype.BASE and element[1][0] != "string":
        name = element[1][0]
        return np.array(values, dtype=NUMPY_DTYPES.get(name, name))
    return values


def random_message(rng: random.Random, typename: str, depth: int = 0, store=None):
    store = store or STORE
    fields = store.fielddefs[typename][1]
    values = {n: _random_value(rng, d, depth, store) for n, d in fields}
    if typename in TIME_TYPES:
        # ROS 1 time words are unsigned on the wire and decode as such
        values = {n: v % 2**31 for n, v in values.items()}
    return store.types[typename](**values)


# ---------------------------------------------------------------- expected values


TIME_TYPES = {"builtin_interfaces/msg/Time", "builtin_interfaces/msg/Duration"}

# rosbags gives a message without fields this placeholder member, as ROS 2
# does (one uint8 on the wire for an empty structure); the definition text
# has no such line. The comparison accepts a decoded value with or without it.
EMPTY_PLACEHOLDER = "structure_needs_at_least_one_member"


def expected_value(typename: str, message, store=None, ros: int = 2) -> dict:
    """What `decode` must return for a message object of `typename`, whose
    type is registered in `store` (the test's own store by default), read
    from a definition of ROS generation `ros`."""
    store = store or STORE
    return {
        name: _expected(desc, getattr(message, name), store, ros)
        for name, desc in store.fielddefs[typename][1]
    }


def _expected(desc, value, store, ros):
    kind, arg = desc
    if kind == Nodetype.BASE:
        name = arg[0]
        if name == "bool":
            return bool(value)
        if name.startswith("float"):
            return float(value)
        if name == "string":
            return str(value)
        return int(value)
    if kind == Nodetype.NAME:
        return expected_value(arg, value, store, ros)
    element, _ = arg
    if element[0] == Nodetype.BASE:
        name = element[1][0]
        byte_elements, typecodes = (
            (BYTE_ELEMENTS, TYPECODES) if ros == 2 else (ROS1_BYTE_ELEMENTS, ROS1_TYPECODES)
        )
        if name in byte_elements:
            return bytes(np.asarray(value).astype("uint8").tobytes())
        if name in typecodes:
            dtype = "int8" if name in ("char", "byte") else name
            return array.array(typecodes[name], np.asarray(value).astype(dtype).tobytes())
    return [_expected(element, v, store, ros) for v in value]


def first_difference(got, want, where="") -> str | None:
    """Where two decoded values differ, including container types and array
    typecodes (array('f') == array('d') would compare equal)."""
    if type(got) is not type(want):
        return f"{where or '<root>'}: {type(got).__name__} != {type(want).__name__}"
    if isinstance(want, dict):
        if EMPTY_PLACEHOLDER in want and EMPTY_PLACEHOLDER not in got:
            want = {k: v for k, v in want.items() if k != EMPTY_PLACEHOLDER}
        if list(got) != list(want):
            return f"{where or '<root>'}: keys {list(got)} != {list(want)}"
        for key in want:
            found = first_difference(got[key], want[key], f"{where}.{key}" if where else key)
            if found:
                return found
        return None
    if isinstance(want, list):
        if len(got) != len(want):
            return f"{where}: length {len(got)} != {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            found = first_difference(g, w, f"{where}[{i}]")
            if found:
                return found
        return None
    if isinstance(want, array.array) and got.typecode != want.typecode:
        return f"{where}: typecode {got.typecode} != {want.typecode}"
    if got != want:
        return f"{where}: {got!r} != {want!r}"
    return None


def assert_same(got, want):
    found = first_difference(got, want)
    assert found is None, found


def codec_for(typename: str) -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("ros2msg", definition_text(typename).encode(), typename)


def rosbags_case(typename: str, seed: int):
    """A random message of `typename`: (payload, expected decode)."""
    rng = random.Random(zlib.crc32(typename.encode()) + seed)
    payload = bytes(STORE.serialize_cdr(random_message(rng, typename), typename))
    back = STORE.deserialize_cdr(payload, typename)
    return payload, expected_value(typename, back)


# ---------------------------------------------------------------- tests

STANDARD_TYPES = sorted(t for t in STORE.fielddefs if not t.startswith("test_pkg/"))


def bounded_strings_supported() -> bool:
    """Whether the definition parser reads string<=N as a string (an older
    parser dropped such members, misreading everything after them)."""
    codec = tarnwell.CdrCodec("ros2msg", b"string<=4 s\nint32 a", "pkg/msg/T")
    try:
        return codec.decode(LE + _le("I", 2) + b"x\0" + bytes(2) + _le("i", 5)) == {"s": "x", "a": 5}
    except ValueError:
        return False


def skip_unless_readable(definition: str):
    if "string<=" in definition and not bounded_strings_supported():
        pytest.xfail("bounded strings are dropped by the definition parser")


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


def _le(fmt, *values):
    return struct.pack("<" + fmt, *values)


HAND_CASES = [
    # (definition, payload after the header, expected)
    ("int32 a", _le("i", 7), {"a": 7}),
    ("uint64 u", _le("Q", 2**64 - 1), {"u": 18446744073709551615}),
    ("int64 i", _le("q", -(2**63)), {"i": -9223372036854775808}),
    ("float32 f", _le("f", 0.1), {"f": struct.unpack("<f", struct.pack("<f", 0.1))[0]}),
    ("bool t\nbool f", b"\x01\x00", {"t": True, "f": False}),
    # the bare words time and duration: two unsigned 32-bit words each
    ("time t", _le("II", 4294967295, 999999999), {"t": {"sec": 4294967295, "nanosec": 999999999}}),
    ("duration d\ntime[2] ts", _le("IIIIII", 1, 2, 3, 4, 5, 6),
     {"d": {"sec": 1, "nanosec": 2}, "ts": [{"sec": 3, "nanosec": 4}, {"sec": 5, "nanosec": 6}]}),
    ("float32[] f", _le("Iff", 2, 1.5, -2.0), {"f": array.array("f", [1.5, -2.0])}),
    ("uint8[] b\nint8[] c", _le("I", 0) + _le("I", 0), {"b": b"", "c": array.array("b")}),
    # large blocks take another path into the array than small ones
    ("float64[] big", _le("I", 5000) + bytes(4) + array.array("d", range(5000)).tobytes(),
     {"big": array.array("d", range(5000))}),
    ("string s", _le("I", 1) + b"\0", {"s": ""}),
    # a member named like the union discriminator key keeps its name
    ("int32 discriminator", _le("i", 3), {"discriminator": 3}),
    # several dimensions are not expressible in ROS definitions; an empty
    # sequence of structures is an empty list
    ("pkg/P[] ps\n" + SEPARATOR + "\nMSG: pkg/P\nint32 x", _le("I", 0), {"ps": []}),
]


@pytest.mark.parametrize(
    "definition, body, want", HAND_CASES, ids=[case[0].split("\n")[0] for case in HAND_CASES]
)
def test_decode_hand_written_payloads(definition, body, want):
    codec = tarnwell.CdrCodec("ros2msg", definition.encode(), "pkg/msg/T")
    assert_same(codec.decode(LE + body), want)


def test_later_duplicate_member_wins():
    codec = tarnwell.CdrCodec("ros2msg", b"int32 a\nint32 a", "pkg/msg/T")
    assert codec.decode(LE + _le("ii", 1, 2)) == {"a": 2}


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
    import tracemalloc

    typename = "visualization_msgs/msg/MarkerArray"
    codec = codec_for(typename)
    payload, _ = rosbags_case(typename, 1)
    keys = list(_keys_in(codec.decode(payload), {}).values())
    assert "sec" in keys and "nanosec" in keys
    watched = keys + [codec, payload, array_module.array, True, False]

    def run(times):
        for _ in range(times):
            codec.decode(payload)
            codec.decode_fields(payload, ["markers.pose", "markers.header.stamp.nanosec"])
            with pytest.raises(ValueError):
                codec.decode(payload[:-9])

    run(50)
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        run(20)
        before = tracemalloc.get_traced_memory()[0]
        run(500)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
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
    body = _le("I", len(texts))
    for text in texts:
        raw = text.encode() + b"\0"
        body += _le("I", len(raw)) + raw
        body += bytes(-len(body) % 4)
    codec = tarnwell.CdrCodec("ros2msg", b"string[] s", "pkg/msg/T")
    for _ in range(2):
        assert codec.decode(LE + body) == {"s": texts}
