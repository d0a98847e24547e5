"""Helpers shared by the Python tests that check decoded values against rosbags.

rosbags type stores and the schema texts recorders store for their types,
random messages for them, and the reference a rosbags message gives for what
`decode` returns (dicts, `array.array` for numeric arrays, `bytes` for byte
arrays). Also where the real recordings beside the project live.
"""

from __future__ import annotations

import array
import math
import random
import struct
import zlib
from pathlib import Path

import pytest

import tarnwell

np = pytest.importorskip("numpy")
pytest.importorskip("rosbags.typesys")
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402
from rosbags.typesys.base import Nodetype  # noqa: E402

# ---------------------------------------------------------------- recordings

# The shared data folder beside the checkout; absent in a user's checkout.
RECORDINGS = Path(__file__).resolve().parents[3] / "shared" / "data" / "recordings"


def recording_files(pattern: str) -> list[str]:
    """Names of the recordings matching `pattern`, none without the folder."""
    return sorted(p.name for p in RECORDINGS.glob(pattern)) if RECORDINGS.is_dir() else []


def mcap_messages(path: Path):
    """(schema, channel, message) of every message of an MCAP file."""
    from mcap.reader import make_reader

    with open(path, "rb") as stream:
        yield from make_reader(stream).iter_messages()


# ---------------------------------------------------------------- payload words

LE = b"\x00\x01\x00\x00"  # CDR little-endian encapsulation header
BE = b"\x00\x00\x00\x00"  # CDR big-endian


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


# ---------------------------------------------------------------- type stores

SEPARATOR = "=" * 80

# rosbag2 SQLite files that store no message definitions: the definitions of
# their types, as the packages publish them.
STAMPED = f"""{SEPARATOR}
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
{SEPARATOR}
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec"""
SQLITE_DEFINITIONS = {
    "velodyne_msgs/msg/VelodyneScan": f"""std_msgs/Header header
velodyne_msgs/VelodynePacket[] packets
{SEPARATOR}
MSG: velodyne_msgs/VelodynePacket
builtin_interfaces/Time stamp
uint8[1206] data
{STAMPED}""",
    "nebula_msgs/msg/NebulaPackets": f"""std_msgs/Header header
nebula_msgs/NebulaPacket[] packets
{SEPARATOR}
MSG: nebula_msgs/NebulaPacket
builtin_interfaces/Time stamp
uint8[] data
{STAMPED}""",
}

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


def _ros2_store():
    store = get_typestore(Stores.ROS2_HUMBLE)
    types = {}
    types.update(get_types_from_msg(LEAF_MSG, "test_pkg/msg/Leaf"))
    types.update(get_types_from_msg(INNER_MSG, "test_pkg/msg/Inner"))
    types.update(get_types_from_msg(ALL_KINDS_MSG, "test_pkg/msg/AllKinds"))
    store.register(types)
    return store


# The standard ROS 2 types and the test_pkg ones above.
STORE = _ros2_store()
# The standard ROS 1 types, as rosbags knows them.
ROS1_STORE = get_typestore(Stores.ROS1_NOETIC)


def definition_text(typename: str, store=None) -> str:
    """The schema text a ROS 2 recording stores for `typename`: the type's own
    definition, then each dependency after a separator line, named
    pkg/msg/Type as the ROS 2 recorder writes them."""
    text, _ = (store or STORE).generate_msgdef(typename, ros_version=2)
    lines = []
    for line in text.split("\n"):
        if line.startswith("MSG: ") and line.count("/") == 1:
            package, name = line[5:].split("/")
            line = f"MSG: {package}/msg/{name}"
        lines.append(line)
    return "\n".join(lines)


def codec_for(typename: str, store=None) -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("ros2msg", definition_text(typename, store).encode(), typename)


def ros1_definition_text(typename: str, store=None) -> str:
    """The schema text a ROS 1 recording stores: dependencies named pkg/Type."""
    text, _ = (store or ROS1_STORE).generate_msgdef(typename, ros_version=1)
    return text


def ros1_schema_name(typename: str) -> str:
    """pkg/msg/Type as a ROS 1 recording names it: pkg/Type."""
    package, _, name = typename.split("/")
    return f"{package}/{name}"


def ros1_codec_for(typename: str, store=None) -> tarnwell.CdrCodec:
    text = ros1_definition_text(typename, store)
    return tarnwell.CdrCodec("ros1msg", text.encode(), ros1_schema_name(typename))


# ---------------------------------------------------------------- random messages

TEXT_ALPHABET = "abcXYZ 019_/.\u00e9\u00df\u4e2d\U0001f600"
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
TIME_TYPES = {"builtin_interfaces/msg/Time", "builtin_interfaces/msg/Duration"}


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


def rosbags_case(typename: str, seed: int):
    """A random message of `typename` in CDR: (payload, expected decode)."""
    rng = random.Random(zlib.crc32(typename.encode()) + seed)
    payload = bytes(STORE.serialize_cdr(random_message(rng, typename), typename))
    back = STORE.deserialize_cdr(payload, typename)
    return payload, expected_value(typename, back)


def ros1_case(typename: str, seed: int):
    """A random message of `typename` in the ROS 1 format: (payload, expected decode)."""
    rng = random.Random(zlib.crc32(typename.encode()) + seed)
    message = random_message(rng, typename, store=ROS1_STORE)
    payload = bytes(ROS1_STORE.serialize_ros1(message, typename))
    back = ROS1_STORE.deserialize_ros1(payload, typename)
    return payload, expected_value(typename, back, ROS1_STORE, ros=1)


# ---------------------------------------------------------------- expected values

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

# rosbags gives a message without fields this placeholder member, as ROS 2
# does (one uint8 on the wire for an empty structure); the definition text
# has no such line, and tarnwell passes the byte over and reports no member.
EMPTY_PLACEHOLDER = "structure_needs_at_least_one_member"


def is_memberless(typename: str, store=None) -> bool:
    """Whether rosbags made `typename` of a definition that declares no fields."""
    fields = (store or STORE).fielddefs[typename][1]
    return [name for name, _ in fields] == [EMPTY_PLACEHOLDER]


def expected_value(typename: str, message, store=None, ros: int = 2) -> dict:
    """What `decode` must return for a message object of `typename`, whose
    type is registered in `store` (the ROS 2 test store by default), read
    from a definition of ROS generation `ros`."""
    store = store or STORE
    if is_memberless(typename, store):
        return {}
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
    typecodes (array('f') == array('d') would compare equal). Arrays compare
    bit for bit and a NaN equals a NaN."""
    if type(got) is not type(want):
        return f"{where or '<root>'}: {type(got).__name__} != {type(want).__name__}"
    if isinstance(want, dict):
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
    if isinstance(want, array.array):
        if got.typecode != want.typecode:
            return f"{where}: typecode {got.typecode} != {want.typecode}"
        if got.tobytes() != want.tobytes():
            return f"{where}: {got!r} != {want!r}"
        return None
    if isinstance(want, float) and math.isnan(want):
        return None if math.isnan(got) else f"{where}: {got!r} is not NaN"
    if got != want:
        return f"{where}: {got!r} != {want!r}"
    return None


def assert_same(got, want, label=""):
    found = first_difference(got, want)
    assert found is None, f"{label}: {found}" if label else found


# ---------------------------------------------------------------- readability


def bounded_strings_supported() -> bool:
    """Whether the definition parser reads string<=N as a string (an older
    parser dropped such members, misreading everything after them)."""
    codec = tarnwell.CdrCodec("ros2msg", b"string<=4 s\nint32 a", "pkg/msg/T")
    try:
        return codec.decode(LE + le("I", 2) + b"x\0" + bytes(2) + le("i", 5)) == {"s": "x", "a": 5}
    except ValueError:
        return False


def skip_unless_readable(definition: str):
    if "string<=" in definition and not bounded_strings_supported():
        pytest.xfail("bounded strings are dropped by the definition parser")
