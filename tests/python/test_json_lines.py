"""JSON lines written by the decoding library against the Python renderer.

`render_json(encoding, schema, name, payload, fields, bytes_mode)` must give,
character for character, the text of
    JsonRenderer(bytes_mode).dumps(codec.decode(payload))
(of `decode_fields(payload, fields)` when fields are given), or raise what
the codec raises for the payload, or say None for a message whose decoded
dict took a key twice. Checked on every message of the shared recordings,
on random messages of every ROS 2 type in CDR and XCDR2, on IDL types with
unions, optional members and mutable structures, and on payloads written
here for what recordings rarely hold: NaN and infinities, controls and
non-ASCII text, ill-formed UTF-8, repeated members, failures.
"""

from __future__ import annotations

import array
import json
import math
import random
import struct
import zlib

import pytest

import idl_support
import support
import tarnwell
import test_cdr_unions as unions
import xcdr2_support as xcdr2
from cyclonedds_idl._support import Endianness
from tarnwell_mcap._native import render_json
from tarnwell_mcap.cli.jsonlines import JsonRenderer
from test_idl_schemas import DEMO_IDL

MODES = ("base64", "hex", "length")
LE1 = b"\x00\x01\x00\x00"  # CDR_LE: XCDR1, positional
BE1 = b"\x00\x00\x00\x00"  # CDR_BE
LE2 = b"\x00\x07\x00\x00"  # CDR2_LE: XCDR2, positional
PL_LE1 = b"\x00\x03\x00\x00"  # PL_CDR_LE: XCDR1, the root a parameter list

_CODECS: dict[tuple, tarnwell.CdrCodec] = {}
_RENDERERS = {mode: JsonRenderer(mode) for mode in MODES}


def _codec(encoding: str, schema: bytes, name: str) -> tarnwell.CdrCodec:
    key = (encoding, schema, name)
    if key not in _CODECS:
        _CODECS[key] = tarnwell.CdrCodec(encoding, schema, name)
    return _CODECS[key]


def python_line(codec, payload: bytes, fields, mode: str):
    """The Python renderer's line, or the exception decoding raised."""
    try:
        value = codec.decode(payload) if fields is None else codec.decode_fields(payload, fields)
    except (ValueError, tarnwell.UnsupportedMessage) as error:
        return error
    return _RENDERERS[mode].dumps(value)


def _where(got: str, want: str) -> str:
    i = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return f"first difference at {i}: ...{got[max(0, i - 40):i + 40]!r} != ...{want[max(0, i - 40):i + 40]!r}"


def check(encoding: str, schema: bytes, name: str, payload: bytes, fields=None, modes=MODES, label=""):
    """render_json agrees with the Python renderer in every mode of `modes`."""
    codec = _codec(encoding, schema, name)
    for mode in modes:
        want = python_line(codec, payload, fields, mode)
        if isinstance(want, BaseException):
            with pytest.raises(type(want)) as info:
                render_json(encoding, schema, name, payload, fields, mode)
            assert type(info.value) is type(want) and str(info.value) == str(want), label
            continue
        got = render_json(encoding, schema, name, payload, fields, mode)
        assert got is not None, f"{label} ({mode}): fell back"
        assert got == want, f"{label} ({mode}): {_where(got, want)}"


# ------------------------------------------------------------ written here

ROS2_KINDS = b"""
bool b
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
"""


def _cdr_string(text: bytes) -> bytes:
    return struct.pack("<I", len(text) + 1) + text + b"\x00"


def _kinds_payload(f32: float, f64: float, text: bytes, ints=(-1, 255, -32768, 65535, -(2**31), 2**32 - 1,
                                                                -(2**63), 2**64 - 1)) -> bytes:
    i8, u8, i16, u16, i32, u32, i64, u64 = ints
    # b, i8, u8, padding, i16 at 4, u16 at 6, i32 at 8, u32 at 12, i64 at 16,
    # u64 at 24, f32 at 32, padding, f64 at 40, the text at 48
    body = struct.pack("<?bB", True, i8, u8) + b"\x00" + struct.pack("<hHiIqQ", i16, u16, i32, u32, i64, u64)
    body += struct.pack("<f", f32) + b"\x00" * 4 + struct.pack("<d", f64) + _cdr_string(text)
    return LE1 + body


TEXTS = [
    b"",
    b"plain ascii",
    "non-ASCII: \u00e9\u00df \u4e2d\u6587 \U0001f600 \u2028\u2029".encode(),
    b'quote " backslash \\ slash / tab \t newline \n return \r',
    bytes(range(1, 32)) + b"\x7f",
    b"nul \x00 inside",
    b"a long text past the eight-byte steps with an escape at the end: \x1f",
    b"ill-formed \xff\xfe UTF-8 \xc3( and a cut \xe2\x82",
    b"a surrogate \xed\xa0\x80 and an overlong \xc0\xaf",
    "x".encode() * 5000 + b'"' + "\u00e9".encode() * 3000,
]
FLOATS = [
    (0.0, 0.0), (-0.0, -0.0), (1.0, 100.0), (0.1, 1e-05), (1e-4, 1e16), (1e15, 1e22),
    (float("nan"), float("nan")), (float("inf"), float("-inf")), (-1e30, 5e-324),
    (3.4028234663852886e38, 1.7976931348623157e308), (1.401298464324817e-45, -2.5e-7),
    (123456.789, 123456789012345678.0), (-7.25, 0.30000000000000004),
]


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_text_escapes_as_json_dumps_does(text):
    check("ros2msg", ROS2_KINDS, "t/msg/K", _kinds_payload(1.5, 2.5, text))


@pytest.mark.parametrize("f32,f64", FLOATS, ids=[f"{a!r}-{b!r}" for a, b in FLOATS])
def test_floats_print_as_repr(f32, f64):
    check("ros2msg", ROS2_KINDS, "t/msg/K", _kinds_payload(f32, f64, b"x"))
    check("ros2msg", ROS2_KINDS, "t/msg/K", _kinds_payload(f32, f64, b"x", ints=(0,) * 8))


ARRAYS = b"""
float32[] f32s
float64[3] f64s
int8[] i8s
uint16[] u16s
int64[] i64s
uint64[2] u64s
uint8[] blob
bool[] flags
string[] texts
builtin_interfaces/Time[] times
int32[] empty
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""


def _arrays_payload(floats, rng: random.Random) -> bytes:
    out = bytearray(LE1)

    def align(n):
        out.extend(b"\x00" * (-(len(out) - 4) % n))

    def seq(fmt, values, size):
        align(4)
        out.extend(struct.pack("<I", len(values)))
        if values:
            align(size)
            out.extend(struct.pack(f"<{len(values)}{fmt}", *values))

    seq("f", floats, 4)
    align(8)
    out.extend(struct.pack("<3d", floats[0] if floats else 0.5, -math.inf, 2**53 + 2.0))
    seq("b", [rng.randint(-128, 127) for _ in range(rng.randint(0, 9))], 1)
    seq("H", [rng.randint(0, 65535) for _ in range(rng.randint(0, 9))], 2)
    seq("q", [rng.choice([-(2**63), 2**63 - 1, 0, rng.randint(-(2**63), 2**63 - 1)]) for _ in range(4)], 8)
    align(8)
    out.extend(struct.pack("<2Q", 2**64 - 1, 0))
    blob = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
    seq("B", list(blob), 1)
    seq("?", [rng.random() < 0.5 for _ in range(rng.randint(0, 5))], 1)
    texts = [rng.choice(TEXTS[:7]) for _ in range(rng.randint(0, 4))]
    align(4)
    out.extend(struct.pack("<I", len(texts)))
    for t in texts:
        align(4)
        out.extend(_cdr_string(t))
    align(4)
    out.extend(struct.pack("<I", 2))
    out.extend(struct.pack("<iIiI", -5, 999999999, 2**31 - 1, 0))
    seq("i", [], 4)
    return bytes(out)


@pytest.mark.parametrize("seed", range(12))
def test_arrays_of_every_kind(seed):
    rng = random.Random(seed)
    specials = [math.nan, math.inf, -math.inf, -0.0, 0.1, 1e-45, 3e38]
    floats = [rng.choice(specials + [rng.uniform(-1e6, 1e6)]) for _ in range(rng.randint(0, 12))]
    check("ros2msg", ARRAYS, "t/msg/A", _arrays_payload(floats, rng))


def test_big_endian_and_multi_dimensional_rows():
    schema = b"@final struct T { long m[2][3]; octet b[2][2]; double d[2]; string s; };"
    body = struct.pack(">6i", 1, -2, 3, -4, 5, -6) + b"\x01\x02\x03\x04" + b"\x00" * 4
    body += struct.pack(">2d", math.nan, 1e300) + struct.pack(">I", 3) + b"ok\x00"
    check("omgidl", schema, "T", BE1 + body)


# A mutable structure: members in any order, by id; a member list may give
# one member twice, which a dict keeps in its first place with the later
# value: such a message falls back.
MUTABLE = b"@mutable struct M { @id(1) long a; @id(2) string b; @id(3) double c; };"


def _param(member_id: int, body: bytes) -> bytes:
    body += b"\x00" * (-len(body) % 4)
    return struct.pack("<HH", member_id, len(body)) + body


def _members(*params: bytes) -> bytes:
    return PL_LE1 + b"".join(params) + struct.pack("<HH", 0x3F02, 0)


def test_member_lists_keep_their_wire_order():
    payload = _members(_param(3, struct.pack("<d", math.inf)), _param(1, struct.pack("<i", -3)),
                       _param(2, _cdr_string("\u00e9\n".encode())))
    check("omgidl", MUTABLE, "M", payload)
    check("omgidl", MUTABLE, "M", payload, fields=["c", "b"])
    assert list(json.loads(render_json("omgidl", MUTABLE, "M", payload))) == ["c", "a", "b"]


def test_a_member_list_drops_a_member_that_fails():
    # Member 2 holds a structure whose string sequence claims three elements
    # and carries one: the dict keeps what was built of it, the walk goes on.
    schema = (b"@final struct P { sequence<string> v; long n; };"
              b"@mutable struct M { @id(1) long a; @id(2) P p; @id(3) string s; };")
    broken = struct.pack("<I", 3) + _cdr_string(b"x")
    payload = _members(_param(1, struct.pack("<i", 1)), _param(2, broken), _param(3, _cdr_string(b"end")))
    assert tarnwell.CdrCodec("omgidl", schema, "M").decode(payload) == {"a": 1, "p": {"v": ["x"]}, "s": "end"}
    check("omgidl", schema, "M", payload)


def test_member_names_that_need_escaping():
    # The definition parser takes any token as a name; keys are escaped.
    check("ros2msg", b'int32 a"b\nint32 c\\d\nint32 \xc3\xa9', "t/msg/N", LE1 + bytes(12))


# Payloads whose decoded dict takes a key twice: (schema, root, payload).
REPEATS = {
    "member list repeating a member": (
        MUTABLE, "M",
        _members(_param(1, struct.pack("<i", 1)), _param(2, _cdr_string(b"x")), _param(1, struct.pack("<i", 2)))),
    "positional root read as a member list": (
        b"@final struct F { long a; long b; };", "F",
        _members(_param(0, struct.pack("<i", 1)), _param(0, struct.pack("<i", 2)))),
    "union arm named discriminator": (
        b"@final union U switch (long) { case 1: long discriminator; case 2: short other; };"
        b"@final struct T { U u; };", "T",
        LE1 + struct.pack("<ii", 1, 7)),
}


@pytest.mark.parametrize("case", list(REPEATS))
def test_a_key_given_twice_falls_back(case):
    schema, root, payload = REPEATS[case]
    value = tarnwell.CdrCodec("omgidl", schema, root).decode(payload)
    assert isinstance(value, dict)
    for mode in MODES:
        assert render_json("omgidl", schema, root, payload, None, mode) is None


def test_the_same_schemas_render_where_no_key_repeats():
    schema, root, _ = REPEATS["member list repeating a member"]
    check("omgidl", schema, root, _members(_param(2, _cdr_string(b"y")), _param(1, struct.pack("<i", 1))))
    schema, root, _ = REPEATS["union arm named discriminator"]
    check("omgidl", schema, root, LE1 + struct.pack("<ih", 2, -7))
    check("omgidl", schema, root, LE1 + struct.pack("<i", 3))


# (encoding, schema, root, payload): payloads the codec refuses.
FAILURES = {
    "cut short": ("ros2msg", ROS2_KINDS, "t/msg/K", _kinds_payload(1.0, 2.0, b"abc")[:-3]),
    "no header": ("ros2msg", ROS2_KINDS, "t/msg/K", b"\x00\x01"),
    "unknown encapsulation": ("ros2msg", ROS2_KINDS, "t/msg/K", b"\x00\x55\x00\x00" + bytes(64)),
    "bad bool": ("ros2msg", b"bool b\nint32 x", "t/msg/B", LE1 + b"\x02\x00\x00\x00\x01\x00\x00\x00"),
    "impossible count": ("ros2msg", b"string[] s", "t/msg/S", LE1 + struct.pack("<I", 2**31)),
    "wide string": ("omgidl", b"@final struct W { long x; wstring w; };", "W", LE1 + struct.pack("<iI", 1, 0)),
    "self-describing": ("json", b"", "x", b'{"a": 1}'),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_are_the_codecs(case):
    encoding, schema, root, payload = FAILURES[case]
    check(encoding, schema, root, payload)
    check(encoding, schema, root, payload, fields=["x"])


def test_schemas_that_do_not_parse_are_refused_as_the_codec_refuses_them():
    cases = [("ros2msg", b"\xff"), ("nope", b"int32 a"), ("no\x00pe", b""), ("omgidl", b"struct {")]
    for encoding, schema in cases:
        with pytest.raises(ValueError) as want:
            tarnwell.CdrCodec(encoding, schema, "T")
        with pytest.raises(ValueError) as got:
            render_json(encoding, schema, "T", LE1)
        assert str(got.value) == str(want.value)


def test_arguments():
    payload = _kinds_payload(1.0, 2.0, b"x")
    with pytest.raises(ValueError, match="unknown bytes mode 'b64'"):
        render_json("ros2msg", ROS2_KINDS, "t/msg/K", payload, None, "b64")
    with pytest.raises(TypeError):
        render_json("ros2msg", ROS2_KINDS, "t/msg/K", bytearray(payload))
    with pytest.raises(TypeError):
        render_json("ros2msg", ROS2_KINDS, "t/msg/K", payload, "s")
    # keywords, and the default mode
    assert render_json(schema_encoding="ros2msg", schema_data=ROS2_KINDS, schema_name="t/msg/K",
                       payload=payload, fields=("s",)) == '{"s":"x"}'


# ------------------------------------------------------------ field selections

SELECTIONS = [
    [], [""], ["s"], ["f64", "b", "nope"], ["s.deeper"], ["S"], ["i8", "i8"],
]


@pytest.mark.parametrize("fields", SELECTIONS, ids=[repr(s) for s in SELECTIONS])
def test_selections_of_a_flat_message(fields):
    check("ros2msg", ROS2_KINDS, "t/msg/K", _kinds_payload(0.5, math.nan, b"t"), fields=fields)


ARRAY_SELECTIONS = [["times.sec"], ["times", "blob"], ["f32s", "texts"], ["times.nanosec"], ["empty"]]


@pytest.mark.parametrize("fields", ARRAY_SELECTIONS, ids=[repr(s) for s in ARRAY_SELECTIONS])
def test_selections_through_arrays(fields):
    rng = random.Random(7)
    check("ros2msg", ARRAYS, "t/msg/A", _arrays_payload([1.5, math.nan], rng), fields=fields)


# ------------------------------------------------------------ random ROS 2 messages



def _ros2_types():
    return sorted(t for t in support.STORE.fielddefs if "/msg/" in t)


def _selection(rng: random.Random, typename: str, store, depth=0) -> list[str]:
    """A few dotted paths into `typename`, some reaching into nested types."""
    from rosbags.typesys.base import Nodetype

    paths = []
    for name, desc in store.fielddefs[typename][1]:
        if rng.random() < 0.3:
            paths.append(name)
        elif depth < 2 and rng.random() < 0.3:
            while desc[0] in (Nodetype.ARRAY, Nodetype.SEQUENCE):
                desc = desc[1][0]
            if desc[0] == Nodetype.NAME:
                paths += [f"{name}.{p}" for p in _selection(rng, desc[1], store, depth + 1)]
    return paths


@pytest.mark.parametrize("typename", _ros2_types())
def test_random_ros2_messages(typename):
    definition = support.definition_text(typename).encode()
    if b"string<=" in definition and not support.bounded_strings_supported():
        pytest.skip("bounded strings")
    rng = random.Random(zlib.crc32(typename.encode()))
    for seed in range(4):
        payload, _ = support.rosbags_case(typename, seed)
        mode = MODES[seed % 3]
        check("ros2msg", definition, typename, payload, modes=(mode,), label=f"seed {seed}")
        fields = _selection(rng, typename, support.STORE)
        check("ros2msg", definition, typename, payload, fields=fields, modes=(mode,),
              label=f"seed {seed} {fields}")


ROS1_TYPES = [
    "sensor_msgs/msg/Imu", "sensor_msgs/msg/PointCloud2", "sensor_msgs/msg/Image",
    "nav_msgs/msg/Odometry", "geometry_msgs/msg/TransformStamped", "sensor_msgs/msg/LaserScan",
    "diagnostic_msgs/msg/DiagnosticArray",
    "visualization_msgs/msg/MarkerArray", "std_msgs/msg/Header", "sensor_msgs/msg/JointState",
]


@pytest.mark.parametrize("typename", ROS1_TYPES)
def test_random_ros1_messages(typename):
    text = support.ros1_definition_text(typename).encode()
    name = support.ros1_schema_name(typename)
    rng = random.Random(typename)
    for seed in range(4):
        payload, _ = support.ros1_case(typename, seed)
        check("ros1msg", text, name, payload, label=f"seed {seed}")
        # A payload cut short keeps what it holds.
        check("ros1msg", text, name, payload[: rng.randint(0, len(payload))], modes=("base64",))
        fields = _selection(rng, typename, support.ROS1_STORE)
        check("ros1msg", text, name, payload, fields=fields, modes=("hex",), label=f"{fields}")


# ------------------------------------------------------------ XCDR2, IDL, unions

@pytest.mark.parametrize("typename", xcdr2.XCDR2_TYPES)
def test_random_xcdr2_messages(typename):
    definition = support.definition_text(typename, xcdr2.STORE).encode()
    rng = random.Random(zlib.crc32(typename.encode()))
    for i, endianness in enumerate([Endianness.Little, Endianness.Big]):
        message, _ = xcdr2.random_message(rng, typename)
        payload = message.serialize(use_version_2=True, endianness=endianness)
        check("ros2msg", definition, typename, payload, modes=(MODES[i],))


@pytest.mark.parametrize("extensibility", ["final", "appendable", "mutable"])
def test_idl_optional_members_ids_and_enumerations(extensibility):
    text = DEMO_IDL.replace("@EXT", f"@{extensibility}")
    config = idl_support.Reader(text).types["demo::Config"]
    rng = random.Random(extensibility)
    for i in range(12):
        given, _ = idl_support.random_value(rng, config)
        for form in idl_support.FORMS:
            payload = given.serialize(use_version_2=form[0], endianness=form[1])
            label = f"message {i} {idl_support.form_name(form)}"
            check("omgidl", text.encode(), "demo::Config", payload, modes=(MODES[i % 3],), label=label)
            check("omgidl", text.encode(), "demo::Config", payload, fields=["c", "p.y", "nested.points"],
                  modes=("base64",), label=label)


@pytest.mark.skipif(not idl_support.FOXGLOVE.is_dir(), reason="no foxglove IDL folder")
@pytest.mark.parametrize("root", idl_support.foxglove_roots() or ["none"])
def test_foxglove_schemas(root):
    text = idl_support.foxglove_text(root).encode()
    reference = idl_support.Reader(text.decode()).types[f"foxglove::{root}"]
    rng = random.Random(root)
    for i in range(3):
        given, _ = idl_support.random_value(rng, reference)
        form = idl_support.FORMS[i % 4]
        payload = given.serialize(use_version_2=form[0], endianness=form[1])
        check("omgidl", text, f"foxglove::{root}", payload, modes=(MODES[i],))


@pytest.mark.parametrize("ext", list(unions.EXTENSIBILITIES))
def test_unions_as_members_and_as_the_message(ext):
    for name, given, _ in unions.CASES:
        declared = unions.declare(name, ext)
        message = declared.box(pre=5, u=declared.union(**given), post=math.nan)
        for version_2, endianness in unions.FORMS:
            label = f"{name} {given} {version_2} {endianness}"
            payload = message.serialize(use_version_2=version_2, endianness=endianness)
            check("omgidl", declared.idl.encode(), "Box", payload, modes=("base64",), label=label)
            check("omgidl", declared.idl.encode(), "Box", payload, fields=["u"], modes=("hex",), label=label)
            alone = declared.union(**given).serialize(use_version_2=version_2, endianness=endianness)
            check("omgidl", declared.idl.encode(), name, alone, modes=("length",), label=label)


def test_unions_as_optional_members_and_elements():
    _, holder, by_short, by_bool, by_enum = unions._holder()
    messages = [
        holder(maybe=by_short(pos=unions.Inner(3, 4)),
               many=[by_bool(t=1), by_bool(discriminator=False, value=None)],
               pair=[by_enum(r=-1), by_enum(gb="z\u00e9")], tail=-7),
        holder(maybe=None, many=[], pair=[by_enum(r=0), by_enum(r=1)], tail=2),
    ]
    text = (unions.COMMON_IDL
            + f"@final union ByShort {unions.UNIONS['ByShort'][0]};\n"
            + f"@appendable union ByBool {unions.UNIONS['ByBool'][0]};\n"
            + f"@final union ByEnum {unions.UNIONS['ByEnum'][0]};\n"
            + "@final struct Holder { @optional ByShort maybe; sequence<ByBool> many;"
              " ByEnum pair[2]; short tail; };\n").encode()
    for message in messages:
        for version_2, endianness in unions.FORMS:
            payload = message.serialize(use_version_2=version_2, endianness=endianness)
            for fields in (None, ["maybe.pos.x"], ["pair.gb", "tail"], ["maybe.neg"]):
                check("omgidl", text, "Holder", payload, fields=fields, modes=("base64",))


@pytest.mark.parametrize("payload", [
    LE2 + struct.pack("<IIiII", 22, 0x20000000, 2, 0x40000002, 6) + struct.pack("<I", 2) + b"x\x00"
    + b"\x00\x00" + struct.pack("<i", 9),
    LE1 + struct.pack("<HHiHHI", 0, 4, 2, 2, 6, 2) + b"x\x00" + b"\x00\x00"
    + struct.pack("<HH", 0x3F02, 0) + struct.pack("<i", 9),
], ids=["xcdr2", "xcdr1"])
def test_mutable_unions(payload):
    for fields in (None, ["u.b"], ["after"]):
        check("omgidl", unions.MUTABLE_IDL.encode(), "T", payload, fields=fields)


# ------------------------------------------------------------ recordings

RECORDINGS = support.RECORDINGS
needs_recordings = pytest.mark.skipif(not RECORDINGS.is_dir(), reason="no recordings folder")


def _paths_of(value: dict) -> list[str]:
    """A selection for a channel, from one decoded message: its first member
    whole, a member of its first nested structure, and a path naming nothing."""
    paths = ["no.such.member"]
    keys = list(value)
    if keys:
        paths.append(keys[-1])
    for key in keys:
        inner = value[key]
        if isinstance(inner, list) and inner and isinstance(inner[0], dict):
            inner = inner[0]
        if isinstance(inner, dict) and inner:
            paths.append(f"{key}.{list(inner)[0]}")
            break
    return paths


def _check_channel_messages(encoding: str, messages) -> int:
    """Every (schema data, schema name, payload, key) of `messages`: whole in
    base64, every fifth in the other modes, and a selection per channel."""
    selections: dict = {}
    count = 0
    for data, name, payload, key in messages:
        label = f"{name} message {count}"
        modes = MODES if count % 5 == 0 else ("base64",)
        check(encoding, data, name, payload, modes=modes, label=label)
        if key not in selections:
            try:
                selections[key] = _paths_of(_codec(encoding, data, name).decode(payload))
            except (ValueError, tarnwell.UnsupportedMessage):
                selections[key] = ["header"]
        check(encoding, data, name, payload, fields=selections[key], modes=("hex",), label=label)
        count += 1
    return count


@needs_recordings
@pytest.mark.parametrize("file_name", support.recording_files("*.mcap"))
def test_every_message_of_the_mcap_recordings(file_name):
    def messages():
        for schema, channel, message in support.mcap_messages(RECORDINGS / file_name):
            if schema is not None and schema.encoding == "ros2msg":
                yield schema.data, schema.name, message.data, channel.id

    assert _check_channel_messages("ros2msg", messages()) > 0


@needs_recordings
@pytest.mark.parametrize("file_name", support.recording_files("*.bag"))
def test_every_message_of_the_ros1_bags(file_name):
    rosbag1 = pytest.importorskip("rosbags.rosbag1")

    def messages():
        with rosbag1.Reader(RECORDINGS / file_name) as reader:
            for connection, _, raw in reader.messages():
                name = support.ros1_schema_name(connection.msgtype)
                yield connection.msgdef.data.encode(), name, raw, connection.id

    assert _check_channel_messages("ros1msg", messages()) > 0


@needs_recordings
@pytest.mark.parametrize("file_name", support.recording_files("*.db3"))
def test_every_packet_of_the_sqlite_recordings(file_name):
    rosbag2 = pytest.importorskip("rosbags.rosbag2")

    def messages():
        with rosbag2.Reader(RECORDINGS / file_name) as reader:
            for connection, _, raw in reader.messages():
                text = support.SQLITE_DEFINITIONS[connection.msgtype].encode()
                yield text, connection.msgtype, raw, connection.id

    assert _check_channel_messages("ros2msg", messages()) > 0
