"""Unions against an independent encoder, through "omgidl" codecs.

Every union here is declared twice, once as IDL text for tarnwell and once as
a cyclonedds-idl class (a separate XCDR implementation), which writes the
payloads: final and appendable unions switching on enumerations, signed and
unsigned integers of every width, chars and booleans, with and without a
default arm, as members, optional members, sequence and array elements and
as the message itself, in XCDR1 and XCDR2 and both byte orders. The values
given to the encoder are the reference. The encoder writes no mutable
unions; those, and the cases no encoder writes on purpose (duplicate labels,
a bad boolean, a DHEADER longer than its union), are written here by hand.
"""

import array
import dataclasses
import struct
import types
from pathlib import Path
from typing import Optional

import pytest

import tarnwell

cyclone = pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl import IdlEnum, IdlStruct, IdlUnion  # noqa: E402
from cyclonedds_idl._support import Endianness  # noqa: E402
from cyclonedds_idl.annotations import appendable, final  # noqa: E402
import cyclonedds_idl.types as ct  # noqa: E402


# ------------------------------------------------------------ the types


class Kind(IdlEnum, typename="Kind"):
    RED = 0
    GREEN = 1
    BLUE = 2


@final
@dataclasses.dataclass
class Inner(IdlStruct, typename="Inner"):
    x: ct.int32
    y: ct.int32


COMMON_IDL = """
enum Kind { RED, GREEN, BLUE };
@final struct Inner { long x; long y; };
"""

# name: (the union's IDL text after its name, cyclone discriminator, cyclone arms)
UNIONS = {
    "ByEnum": (
        "switch (Kind) { case RED: long r; case Kind::GREEN: case BLUE: string gb; }",
        Kind,
        {"r": ct.case[[Kind.RED], ct.int32], "gb": ct.case[[Kind.GREEN, Kind.BLUE], str]},
    ),
    "ByShort": (
        "switch (short) { case -1: double neg; case 1: Inner pos; default: octet other; }",
        ct.int16,
        {"neg": ct.case[[-1], ct.float64], "pos": ct.case[[1], Inner], "other": ct.default[ct.uint8]},
    ),
    "ByULong": (
        "switch (unsigned long) { case 1: sequence<short> seq; case 0x10: Inner inner; }",
        ct.uint32,
        {"seq": ct.case[[1], ct.sequence[ct.int16]], "inner": ct.case[[16], Inner]},
    ),
    "ByLongLong": (
        "switch (long long) { case -2: long long second; case 1: long first; default: string rest; }",
        ct.int64,
        {"second": ct.case[[-2], ct.int64], "first": ct.case[[1], ct.int32], "rest": ct.default[str]},
    ),
    # An unsigned all-ones discriminator matches the label -1.
    "ByULongLong": (
        "switch (unsigned long long) { case -1: string all_ones; case 1: long one; }",
        ct.uint64,
        {"all_ones": ct.case[[2**64 - 1], str], "one": ct.case[[1], ct.int32]},
    ),
    "ByOctet": (
        "switch (octet) { case 200: short big; default: float small; }",
        ct.uint8,
        {"big": ct.case[[200], ct.int16], "small": ct.default[ct.float32]},
    ),
    # Labels written as character literals are not evaluated by the schema
    # compiler; their codes are.
    "ByChar": (
        "switch (char) { case 97: long a; case 0x62: string b; }",
        ct.char,
        {"a": ct.case[["a"], ct.int32], "b": ct.case[["b"], str]},
    ),
    "ByBool": ("switch (boolean) { case TRUE: long t; }", bool, {"t": ct.case[[True], ct.int32]}),
}
EXTENSIBILITIES = {"final": final, "appendable": appendable}


def _new_class(name, base, kwds, annotations):
    return types.new_class(name, (base,), kwds, lambda ns: ns.update({"__annotations__": annotations}))


@dataclasses.dataclass
class Declared:
    idl: str                  # the whole schema text
    union: type               # the cyclone union class
    box: type                 # cyclone: final { octet pre; U u; double post }


def declare(name: str, ext: str) -> Declared:
    text, disc, arms = UNIONS[name]
    union = EXTENSIBILITIES[ext](_new_class(name, IdlUnion, {"discriminator": disc, "typename": name}, arms))
    box = dataclasses.dataclass(final(_new_class(
        "Box", IdlStruct, {"typename": "Box"}, {"pre": ct.uint8, "u": union, "post": ct.float64})))
    idl = (f"{COMMON_IDL}\n@{ext} union {name} {text};\n"
           f"@final struct Box {{ octet pre; {name} u; double post; }};\n")
    return Declared(idl, union, box)


# (union, value for the encoder, value tarnwell must deliver)
CASES = [
    ("ByEnum", dict(r=5), {"discriminator": 0, "r": 5}),
    ("ByEnum", dict(discriminator=Kind.BLUE, value="hi"), {"discriminator": 2, "gb": "hi"}),
    ("ByShort", dict(neg=-0.5), {"discriminator": -1, "neg": -0.5}),
    ("ByShort", dict(pos=Inner(7, -8)), {"discriminator": 1, "pos": {"x": 7, "y": -8}}),
    ("ByShort", dict(discriminator=-300, value=200), {"discriminator": -300, "other": 200}),
    ("ByULong", dict(seq=[1, -2]), {"discriminator": 1, "seq": array.array("h", [1, -2])}),
    ("ByULong", dict(inner=Inner(1, 2)), {"discriminator": 16, "inner": {"x": 1, "y": 2}}),
    # no label matches and there is no default: the discriminator alone
    ("ByULong", dict(discriminator=4000000000, value=None), {"discriminator": 4000000000}),
    ("ByLongLong", dict(second=-(2**63)), {"discriminator": -2, "second": -(2**63)}),
    ("ByLongLong", dict(discriminator=2**40, value="x"), {"discriminator": 2**40, "rest": "x"}),
    ("ByULongLong", dict(all_ones="x"), {"discriminator": 2**64 - 1, "all_ones": "x"}),
    ("ByULongLong", dict(one=-1), {"discriminator": 1, "one": -1}),
    ("ByOctet", dict(big=-5), {"discriminator": 200, "big": -5}),
    ("ByOctet", dict(discriminator=3, value=1.5), {"discriminator": 3, "small": 1.5}),
    ("ByChar", dict(a=3), {"discriminator": 97, "a": 3}),
    ("ByChar", dict(b="bee"), {"discriminator": 98, "b": "bee"}),
    ("ByBool", dict(t=4), {"discriminator": True, "t": 4}),
    ("ByBool", dict(discriminator=False, value=None), {"discriminator": False}),
]

FORMS = [
    (version_2, endianness)
    for version_2 in (False, True)
    for endianness in (Endianness.Little, Endianness.Big)
]


def _case_id(case):
    name, given, _ = case
    return f"{name}-{'-'.join(str(v) for v in given.values())}"


# ------------------------------------------------------------------- tests


@pytest.mark.parametrize("ext", list(EXTENSIBILITIES))
@pytest.mark.parametrize("case", CASES, ids=[_case_id(c) for c in CASES])
def test_union_members_decode_to_what_the_encoder_was_given(case, ext):
    name, given, want = case
    declared = declare(name, ext)
    codec = tarnwell.CdrCodec("omgidl", declared.idl.encode(), "Box")
    message = declared.box(pre=5, u=declared.union(**given), post=1.5)
    for version_2, endianness in FORMS:
        payload = message.serialize(use_version_2=version_2, endianness=endianness)
        form = f"{'XCDR2' if version_2 else 'XCDR1'} {endianness}"
        assert codec.decode(payload) == {"pre": 5, "u": want, "post": 1.5}, form
        # Passed over unread, the union takes exactly the bytes the encoder wrote.
        assert codec.decode_fields(payload, ["post"]) == {"post": 1.5}, form
        assert codec.decode_fields(payload, ["u"]) == {"u": want}, form


@pytest.mark.parametrize("ext", list(EXTENSIBILITIES))
@pytest.mark.parametrize("case", CASES, ids=[_case_id(c) for c in CASES])
def test_union_as_the_message(case, ext):
    name, given, want = case
    declared = declare(name, ext)
    codec = tarnwell.CdrCodec("omgidl", declared.idl.encode(), name)
    for version_2, endianness in FORMS:
        payload = declared.union(**given).serialize(use_version_2=version_2, endianness=endianness)
        assert codec.decode(payload) == want, f"{version_2} {endianness}"


def _holder():
    """Unions as an optional member, sequence and array elements, side by side."""
    by_short = declare("ByShort", "final").union
    by_bool = declare("ByBool", "appendable").union
    by_enum = declare("ByEnum", "final").union
    holder = dataclasses.dataclass(final(_new_class("Holder", IdlStruct, {"typename": "Holder"}, {
        "maybe": Optional[by_short],
        "many": ct.sequence[by_bool],
        "pair": ct.array[by_enum, 2],
        "tail": ct.int16,
    })))
    idl = (COMMON_IDL
           + f"@final union ByShort {UNIONS['ByShort'][0]};\n"
           + f"@appendable union ByBool {UNIONS['ByBool'][0]};\n"
           + f"@final union ByEnum {UNIONS['ByEnum'][0]};\n"
           + "@final struct Holder { @optional ByShort maybe; sequence<ByBool> many;"
             " ByEnum pair[2]; short tail; };\n")
    return tarnwell.CdrCodec("omgidl", idl.encode(), "Holder"), holder, by_short, by_bool, by_enum


def test_unions_as_optional_members_and_elements():
    codec, holder, by_short, by_bool, by_enum = _holder()
    full = holder(maybe=by_short(pos=Inner(3, 4)),
                  many=[by_bool(t=1), by_bool(discriminator=False, value=None)],
                  pair=[by_enum(r=-1), by_enum(gb="z")], tail=-7)
    want = {"maybe": {"discriminator": 1, "pos": {"x": 3, "y": 4}},
            "many": [{"discriminator": True, "t": 1}, {"discriminator": False}],
            "pair": [{"discriminator": 0, "r": -1}, {"discriminator": 1, "gb": "z"}],
            "tail": -7}
    empty = holder(maybe=None, many=[], pair=[by_enum(r=0), by_enum(r=1)], tail=2)
    want_empty = {"many": [], "pair": [{"discriminator": 0, "r": 0}, {"discriminator": 0, "r": 1}],
                  "tail": 2}
    for version_2, endianness in FORMS:
        form = f"{version_2} {endianness}"
        payload = full.serialize(use_version_2=version_2, endianness=endianness)
        assert codec.decode(payload) == want, form
        assert codec.decode_fields(payload, ["tail"]) == {"tail": -7}, form
        assert codec.decode(empty.serialize(use_version_2=version_2, endianness=endianness)) == want_empty, form


def test_field_selection_through_unions():
    codec, holder, by_short, by_bool, by_enum = _holder()
    message = holder(maybe=by_short(pos=Inner(3, 4)), many=[by_bool(t=1)],
                     pair=[by_enum(r=-1), by_enum(gb="z")], tail=-7)
    for version_2, endianness in FORMS:
        payload = message.serialize(use_version_2=version_2, endianness=endianness)
        # A member of a structure-typed arm, by the union's path; the
        # discriminator comes with its union.
        assert codec.decode_fields(payload, ["maybe.pos.x"]) == {
            "maybe": {"discriminator": 1, "pos": {"x": 3}}}
        # Arms of union elements share their array's path.
        assert codec.decode_fields(payload, ["pair.gb", "tail"]) == {
            "pair": [{"discriminator": 0}, {"discriminator": 1, "gb": "z"}], "tail": -7}
        # An arm that is not on the wire selects nothing more.
        assert codec.decode_fields(payload, ["maybe.neg"]) == {"maybe": {"discriminator": 1}}


# ------------------------------------------------- written by hand on purpose

LE1 = b"\x00\x01\x00\x00"  # CDR_LE: XCDR1, positional
LE2 = b"\x00\x07\x00\x00"  # CDR2_LE: XCDR2, positional


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


def _codec(idl: str, root: str = "T") -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("omgidl", idl.encode(), root)


MUTABLE_IDL = """
@mutable union M switch (long) { case 1: short a; case 2: string b; };
@final struct T { M u; long after; };
"""


@pytest.mark.parametrize(
    "payload",
    [
        # XCDR2: DHEADER, then member headers: the discriminator is member 0,
        # the arms follow from 1 (LC 2: 4 bytes, LC 1: 2 bytes)
        LE2 + le("I", 22) + le("I", 0x20000000) + le("i", 2)
        + le("I", 0x40000002) + le("I", 6) + le("I", 2) + b"x\x00" + b"\x00\x00"
        + le("i", 9),
        # XCDR1: parameter list ending with the sentinel
        LE1 + le("HH", 0, 4) + le("i", 2) + le("HH", 2, 6) + le("I", 2) + b"x\x00"
        + b"\x00\x00" + le("HH", 0x3F02, 0) + le("i", 9),
    ],
    ids=["xcdr2", "xcdr1"],
)
def test_mutable_unions_are_member_lists(payload):
    codec = _codec(MUTABLE_IDL)
    assert codec.decode(payload) == {"u": {"discriminator": 2, "b": "x"}, "after": 9}
    assert codec.decode_fields(payload, ["u.b"]) == {"u": {"discriminator": 2, "b": "x"}}
    assert codec.decode_fields(payload, ["after"]) == {"after": 9}


def test_duplicate_labels_select_the_first_arm():
    codec = _codec("@final union D switch (long) { case 1: long first; case 1: short second; };"
                   "@final struct T { D u; long after; };")
    assert codec.decode(LE1 + le("iii", 1, 5, 9)) == {"u": {"discriminator": 1, "first": 5}, "after": 9}


def test_bad_boolean_discriminator_fails():
    codec = _codec("@final union B switch (boolean) { case TRUE: long t; }; @final struct T { B u; };")
    with pytest.raises(ValueError, match=r"^decode failed: Decode error: invalid bool byte 0x02 at offset 0$"):
        codec.decode(LE1 + b"\x02\x00\x00\x00" + le("i", 1))


def test_dheader_longer_than_the_union_is_passed_over():
    codec = _codec("@appendable union A switch (long) { case 1: long a; };"
                   "@final struct T { A u; long after; };")
    # DHEADER 12: discriminator, arm, then 4 bytes of a later version
    payload = LE2 + le("Iii", 12, 1, 5) + b"\xff" * 4 + le("i", 9)
    assert codec.decode(payload) == {"u": {"discriminator": 1, "a": 5}, "after": 9}
    assert codec.decode_fields(payload, ["after"]) == {"after": 9}


def test_union_without_usable_labels_is_an_error_not_a_misread():
    # Labels that name nothing declared cannot be evaluated: the union has no
    # arm table, and its size cannot be told.
    codec = _codec("@final union C switch (long) { case ONE: double d; };"
                   "@final struct T { C u; long after; };")
    payload = LE1 + le("i", 1) + bytes(4) + le("d", 2.5) + le("i", 9)
    message = ("decode failed: Decode error: union 'C' cannot be read: its case labels are "
               "unknown, so neither its arm nor its size can be told")
    for call in (lambda: codec.decode(payload), lambda: codec.decode_fields(payload, ["after"])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


# ------------------------------------------- real declarations of a type suite

SUITE = Path(__file__).resolve().parents[3] / "shared" / "data" / "idl" / "dds-types-test" / "IDL"


def _suite_text() -> str:
    # The file includes the helpers; a schema record holds them in front.
    return (SUITE / "helpers" / "basic_inner_types.idl").read_text() + (SUITE / "unions.idl").read_text()


class InnerEnumHelper(IdlEnum, typename="InnerEnumHelper"):
    ENUM_VALUE_1 = 0
    ENUM_VALUE_2 = 1
    ENUM_VALUE_3 = 2


def _first_second(disc, first_labels, second_labels, **extra):
    return disc, {"first": ct.case[first_labels, ct.int32],
                  "second": ct.case[second_labels, ct.int64], **extra}


# These types carry no extensibility annotation, so both sides take them as
# appendable: a DHEADER in front of each union under XCDR2.
InnerUnionHelper = appendable(_new_class("InnerUnionHelper", IdlUnion, {
    "discriminator": ct.int32, "typename": "InnerUnionHelper"}, {
    "longValue": ct.case[[0], ct.int32], "floatValue": ct.case[[1], ct.float32],
    "shortValue": ct.default[ct.int16]}))

# structure: (union, its member's name, cyclone discriminator and arms,
#             [(value for the encoder, value tarnwell must deliver)])
SUITE_CASES = {
    "UnionDiscriminatorShort": (
        "var_union_discriminator_short", _first_second(ct.int16, [1], [-2]),
        [(dict(second=-(2**63)), {"discriminator": -2, "second": -(2**63)})]),
    "UnionDiscriminatorUShort": (
        "var_union_discriminator_ushort", _first_second(ct.uint16, [1], [2]),
        [(dict(first=-1), {"discriminator": 1, "first": -1})]),
    "UnionDiscriminatorLong": (
        "var_union_discriminator_long", _first_second(ct.int32, [1], [-2]),
        [(dict(second=5), {"discriminator": -2, "second": 5})]),
    "UnionDiscriminatorULong": (
        "var_union_discriminator_ulong", _first_second(ct.uint32, [1], [2]),
        [(dict(discriminator=7, value=None), {"discriminator": 7})]),
    "UnionDiscriminatorLongLong": (
        "var_union_discriminator_long_long", _first_second(ct.int64, [1], [-2]),
        [(dict(first=3), {"discriminator": 1, "first": 3})]),
    "UnionDiscriminatorULongLong": (
        "var_union_discriminator_ulong_long", _first_second(ct.uint64, [2], [1]),
        [(dict(second=2**62), {"discriminator": 1, "second": 2**62})]),
    "UnionDiscriminatorOctet": (
        "var_union_discriminator_octet", _first_second(ct.uint8, [0], [1]),
        [(dict(second=-9), {"discriminator": 1, "second": -9})]),
    "UnionDiscriminatorEnum": (
        "var_union_discriminator_enum",
        _first_second(InnerEnumHelper, [InnerEnumHelper.ENUM_VALUE_1], [InnerEnumHelper.ENUM_VALUE_2],
                      third=ct.default[ct.uint8]),
        [(dict(first=1), {"discriminator": 0, "first": 1}),
         (dict(discriminator=InnerEnumHelper.ENUM_VALUE_3, value=250), {"discriminator": 2, "third": 250})]),
    "UnionDiscriminatorEnumLabel": (
        "var_union_discriminator_enum",
        (InnerEnumHelper, {"first": ct.case[[InnerEnumHelper.ENUM_VALUE_3, InnerEnumHelper.ENUM_VALUE_1], ct.int16],
                           "second": ct.case[[InnerEnumHelper.ENUM_VALUE_2], ct.int16]}),
        [(dict(discriminator=InnerEnumHelper.ENUM_VALUE_3, value=-4), {"discriminator": 2, "first": -4})]),
    # a union whose arm is a union
    "UnionInnerUnionHelper": (
        "var_union_my_union",
        (ct.int32, {"v": ct.case[[21], InnerUnionHelper]}),
        [(dict(v=InnerUnionHelper(floatValue=0.25)),
          {"discriminator": 21, "v": {"discriminator": 1, "floatValue": 0.25}}),
         (dict(v=InnerUnionHelper(discriminator=9, value=-3)),
          {"discriminator": 21, "v": {"discriminator": 9, "shortValue": -3}})]),
}


@pytest.mark.skipif(not SUITE.is_dir(), reason="no IDL corpus folder")
@pytest.mark.parametrize("root", list(SUITE_CASES))
def test_unions_of_a_type_suite(root):
    member, (disc, arms), cases = SUITE_CASES[root]
    union = appendable(_new_class("U", IdlUnion, {"discriminator": disc, "typename": "U"}, arms))
    holder = dataclasses.dataclass(appendable(_new_class(root, IdlStruct, {"typename": root}, {member: union})))
    codec = tarnwell.CdrCodec("omgidl", _suite_text().encode(), root)
    for given, want in cases:
        for version_2, endianness in FORMS:
            payload = holder(**{member: union(**given)}).serialize(
                use_version_2=version_2, endianness=endianness)
            assert codec.decode(payload) == {member: want}, f"{given} {version_2} {endianness}"
