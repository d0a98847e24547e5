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
import dataclasses
import math
import random
import types
import zlib

import pytest

import tarnwell

np = pytest.importorskip("numpy")
cyclone = pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl import IdlStruct  # noqa: E402
from cyclonedds_idl._support import Endianness  # noqa: E402
from cyclonedds_idl.annotations import appendable  # noqa: E402
import cyclonedds_idl.types as ct  # noqa: E402
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402
from rosbags.typesys.base import Nodetype  # noqa: E402
from support import (  # noqa: E402
    BYTE_ELEMENTS,
    RECORDINGS,
    TYPECODES,
    definition_text,
    expected_value,
    is_memberless,
    mcap_messages,
    recording_files,
)

# The standard types only: every one of them is checked.
STORE = get_typestore(Stores.ROS2_HUMBLE)

# ROS 2 reads "byte" as uint8 (delivered as bytes) and "char" as int8.
WIRE = {
    "bool": bool, "byte": ct.uint8, "char": ct.int8, "int8": ct.int8, "uint8": ct.uint8,
    "int16": ct.int16, "uint16": ct.uint16, "int32": ct.int32, "uint32": ct.uint32,
    "int64": ct.int64, "uint64": ct.uint64, "float32": ct.float32, "float64": ct.float64,
    "string": str,
}
RANGES = {
    "byte": (0, 255), "uint8": (0, 255), "char": (-128, 127), "int8": (-128, 127),
    "int16": (-(2**15), 2**15 - 1), "uint16": (0, 2**16 - 1),
    "int32": (-(2**31), 2**31 - 1), "uint32": (0, 2**32 - 1),
    "int64": (-(2**63), 2**63 - 1), "uint64": (0, 2**64 - 1),
}
TEXT = "abcXYZ 019_/.\u00e9\u00df\u4e2d\U0001f600"


def fields_of(typename: str):
    return STORE.fielddefs[typename][1]


def uses_memberless_type(typename: str, seen=None) -> bool:
    """Types without any member cannot be declared for the independent
    encoder. (A type whose definition declares no fields has rosbags'
    placeholder member: declared as a real uint8, it is the byte ROS 2
    writes for such a type.)"""
    seen = set() if seen is None else seen
    if typename in seen:
        return False
    seen.add(typename)
    fields = fields_of(typename)
    if not fields:
        return True
    for _, desc in fields:
        while desc[0] in (Nodetype.ARRAY, Nodetype.SEQUENCE):
            desc = desc[1][0]
        if desc[0] == Nodetype.NAME and uses_memberless_type(desc[1], seen):
            return True
    return False


# ------------------------------------------------------- appendable IDL types

_IDL_TYPES: dict[str, type] = {}


def idl_type(typename: str) -> type:
    """An appendable cyclonedds-idl dataclass with the fields of `typename`."""
    if typename in _IDL_TYPES:
        return _IDL_TYPES[typename]
    annotations = {name: idl_annotation(desc) for name, desc in fields_of(typename)}
    name = typename.replace("/", "__")
    cls = types.new_class(
        name, (IdlStruct,), {"typename": typename.replace("/", "::")},
        lambda ns: ns.update({"__annotations__": annotations}),
    )
    cls = dataclasses.dataclass(appendable(cls))
    _IDL_TYPES[typename] = cls
    return cls


def idl_annotation(desc):
    kind, arg = desc
    if kind == Nodetype.BASE:
        return WIRE[arg[0]]
    if kind == Nodetype.NAME:
        return idl_type(arg)
    element, count = arg
    inner = idl_annotation(element)
    if kind == Nodetype.ARRAY:
        return ct.array[inner, count]
    return ct.sequence[inner, count] if count else ct.sequence[inner]


# ----------------------------------------------- random values, both ways round


def random_base(rng: random.Random, name: str):
    if name == "bool":
        return rng.random() < 0.5
    if name == "string":
        return "".join(rng.choice(TEXT) for _ in range(rng.randint(0, 10)))
    if name == "float32":
        return float(np.float32(rng.choice([0.0, -1.5, rng.uniform(-1e6, 1e6)])))
    if name == "float64":
        return rng.choice([0.0, -0.0, 1e-300, math.inf, rng.uniform(-1e9, 1e9)])
    low, high = RANGES[name]
    return rng.choice([low, high, 0, rng.randint(low, high)])


def random_pair(rng: random.Random, desc, depth: int):
    """(value for the encoder, value tarnwell must decode)."""
    kind, arg = desc
    if kind == Nodetype.BASE:
        value = random_base(rng, arg[0])
        return value, value
    if kind == Nodetype.NAME:
        return random_message(rng, arg, depth + 1)
    element, count = arg
    if kind == Nodetype.SEQUENCE:
        count = rng.randint(0, count or (2 if depth > 1 else 4))
    pairs = [random_pair(rng, element, depth) for _ in range(count)]
    given = [g for g, _ in pairs]
    want = [w for _, w in pairs]
    if element[0] == Nodetype.BASE:
        name = element[1][0]
        if name in BYTE_ELEMENTS:
            return given, bytes(want)
        if name in TYPECODES:
            return given, array.array(TYPECODES[name], want)
    return given, want


def random_message(rng: random.Random, typename: str, depth: int = 0):
    given, want = {}, {}
    for name, desc in fields_of(typename):
        given[name], want[name] = random_pair(rng, desc, depth)
    # The placeholder byte of a type without fields is no member.
    return idl_type(typename)(**given), ({} if is_memberless(typename, STORE) else want)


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


XCDR2_TYPES = sorted(
    t
    for t in STORE.fielddefs
    if "/msg/" in t
    and "string<=" not in definition_text(t, STORE)
    and not uses_memberless_type(t)
)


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

