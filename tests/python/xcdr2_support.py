"""Helpers for tests that write XCDR2 payloads with an independent encoder:
every standard ROS 2 message type rebuilt as appendable IDL types for
cyclonedds-idl (a separate XCDR implementation), and random values for them
together with what tarnwell must decode from them.
"""

from __future__ import annotations

import array
import dataclasses
import math
import random
import types

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl import IdlStruct  # noqa: E402
from cyclonedds_idl.annotations import appendable  # noqa: E402
import cyclonedds_idl.types as ct  # noqa: E402
from rosbags.typesys import Stores, get_typestore  # noqa: E402
from rosbags.typesys.base import Nodetype  # noqa: E402
from support import BYTE_ELEMENTS, TYPECODES, definition_text, is_memberless  # noqa: E402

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


XCDR2_TYPES = sorted(
    t
    for t in STORE.fielddefs
    if "/msg/" in t
    and "string<=" not in definition_text(t, STORE)
    and not uses_memberless_type(t)
)
