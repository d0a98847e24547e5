"""IDL names scoped as IDL scopes them, and the XTypes types on the wire:
maps, bitmasks, bit-bound enumerations, bitsets and long double.

Each type is declared twice, as IDL text for tarnwell and as a
cyclonedds-idl class (an independent XCDR encoder), which writes the
payloads in XCDR1 and XCDR2, both byte orders; the values given to the
encoder are the reference. What the encoder cannot write (bitsets, long
double, negative enumerator values) is written here by hand, element by
element.
"""

from __future__ import annotations

import array
import dataclasses
import logging
import struct
import types
import typing

import pytest

import tarnwell
from support import assert_same

cyclone = pytest.importorskip("cyclonedds_idl")
from cyclonedds_idl import IdlBitmask, IdlEnum, IdlStruct, IdlUnion  # noqa: E402
from cyclonedds_idl._support import Endianness  # noqa: E402
from cyclonedds_idl.annotations import appendable, bit_bound, final, mutable  # noqa: E402
import cyclonedds_idl.types as ct  # noqa: E402

FORMS = [(v2, e) for v2 in (False, True) for e in (Endianness.Little, Endianness.Big)]
FORM_IDS = ["XCDR1-LE", "XCDR1-BE", "XCDR2-LE", "XCDR2-BE"]


def struct_class(typename, fields, ext=final):
    cls = types.new_class(typename.replace("::", "_"), (IdlStruct,), {"typename": typename},
                          lambda ns: ns.update({"__annotations__": fields}))
    return dataclasses.dataclass(ext(cls))


def union_class(typename, discriminator, arms, ext=final):
    return ext(types.new_class(typename.replace("::", "_"), (IdlUnion,),
                               {"typename": typename, "discriminator": discriminator},
                               lambda ns: ns.update({"__annotations__": arms})))


def enum_class(typename, values, bits=None):
    cls = types.new_class(typename.replace("::", "_"), (IdlEnum,), {"typename": typename},
                          lambda ns: [ns.__setitem__(k, v) for k, v in values.items()])
    return bit_bound(bits)(cls) if bits else cls


def codec(text: str, root: str) -> tarnwell.CdrCodec:
    return tarnwell.CdrCodec("omgidl", text.encode(), root)


def check_forms(c, value, want):
    for form, name in zip(FORMS, FORM_IDS):
        assert_same(c.decode(value.serialize(use_version_2=form[0], endianness=form[1])), want, name)


# ------------------------------------------------------------ scoped names

Kind = enum_class("a::Kind", {"RED": 10, "GREEN": 70000})
OtherKind = enum_class("b::Kind", {"GREEN": 10, "RED": 5})
AU = union_class("a::U", ct.int32, {"x": ct.case[[1], ct.int32], "s": ct.case[[2], str]})
AKU = union_class("a::KU", Kind, {"r": ct.case[[Kind.RED], ct.int16], "g": ct.case[[Kind.GREEN], str]})
XPoint = struct_class("x::Point", {"a": ct.int32})
YPoint = struct_class("y::Point", {"b": ct.float64})

SCOPED_IDL = """
module a {
  enum Kind { @value(10) RED, @value(70000) GREEN };
  @final union U switch (long) { case 1: long x; case 2: string s; };
  @final union KU switch (Kind) { case RED: short r; case GREEN: string g; };
};
module b {
  enum Kind { @value(10) GREEN, @value(5) RED };
  @final union U switch (long) { case 2: long x; case 1: string s; };
  @final union KU switch (Kind) { case RED: string r; case GREEN: short g; };
};
module x { @final struct Point { long a; }; };
module y {
  @final struct Point { double b; };
  @final struct T { a::U u; a::KU k; Point p; long after; };
};
"""
ScopedT = struct_class("y::T", {"u": AU, "k": AKU, "p": YPoint, "after": ct.int32})

SCOPED_CASES = [
    # a::U's labels, not b::U's (which once decoded {'discriminator': 2, 'x': 2})
    (ScopedT(AU(s="a"), AKU(r=3), YPoint(1.5), 9),
     {"u": {"discriminator": 2, "s": "a"}, "k": {"discriminator": 10, "r": 3}, "p": {"b": 1.5}, "after": 9}),
    (ScopedT(AU(x=7), AKU(g="gg"), YPoint(-2.0), -1),
     {"u": {"discriminator": 1, "x": 7}, "k": {"discriminator": 70000, "g": "gg"}, "p": {"b": -2.0},
      "after": -1}),
]


@pytest.mark.parametrize("value,want", SCOPED_CASES)
def test_names_resolve_in_the_scope_they_are_written_in(value, want):
    check_forms(codec(SCOPED_IDL, "y::T"), value, want)


def test_a_name_still_ambiguous_fails_construction_naming_both():
    text = "module a { struct P { long x; }; }; module b { struct P { long y; }; }; struct T { P p; };"
    with pytest.raises(ValueError, match=r"IDL name 'P' is ambiguous: it may be 'a::P' or 'b::P'"):
        codec(text, "T")
    with pytest.raises(ValueError, match=r"IDL root type 'P' is ambiguous: it may be 'a::P' or 'b::P'"):
        codec(text, "P")


# ------------------------------------------------------------ enumerations

E8 = enum_class("E8", {"A": 0, "B": 1, "C": 200}, bits=8)
E16 = enum_class("E16", {"A": 0, "B": 40000}, bits=16)
E32 = enum_class("E32", {"A": 7, "B": 70000}, bits=32)
Enums = struct_class("Enums", {"e8": E8, "e16": E16, "e32": E32, "s8": ct.sequence[E8],
                                "a16": ct.array[E16, 2], "after": ct.int32})
ENUM_IDL = """
@bit_bound(8) enum E8 { A, B, @value(200) C };
@bit_bound(16) enum E16 { A, @value(40000) B };
@bit_bound(32) enum E32 { @value(7) A, @value(70000) B };
@final struct Enums { E8 e8; E16 e16; E32 e32; sequence<E8> s8; E16 a16[2]; long after; };
"""


def test_bit_bound_enumerations_take_their_holder_in_xcdr2_and_four_bytes_in_xcdr1():
    value = Enums(E8.C, E16.B, E32.B, [E8.B, E8.C, E8.A], [E16.A, E16.B], -3)
    want = {"e8": 200, "e16": 40000, "e32": 70000, "s8": array.array("i", [1, 200, 0]),
            "a16": array.array("i", [0, 40000]), "after": -3}
    c = codec(ENUM_IDL, "Enums")
    check_forms(c, value, want)
    # The 8-bit holder once read as four bytes: 06 then 03 00 00 0x01 gave 16777216.
    single = codec("@bit_bound(8) enum S { A, B, C, D, E, F, G }; @final struct T { S s; long x; };", "T")
    assert single.decode(bytes.fromhex("0007000306000000" "01000000")) == {"s": 6, "x": 1}
    assert single.decode(bytes.fromhex("0001000006000000" "01000000")) == {"s": 6, "x": 1}


def test_enumeration_values_are_exact_signed_32_bit_values_and_labels():
    text = """enum E { @value(-5) NEG, @value(70000) BIG, SMALL };
              @final union V switch (E) { case NEG: long n; case BIG: string s; default: octet o; };
              @final struct T { E e; V v; sequence<E> es; };"""
    c = codec(text, "T")
    # e, then v's discriminator and arm, then es (count, values), by hand:
    # the encoder writes enumerations unsigned.
    payload = struct.pack("<ii i I", -5, -5, 7, 2) + struct.pack("<ii", 70001, -5)
    assert c.decode(b"\x00\x01\x00\x00" + payload) == {
        "e": -5, "v": {"discriminator": -5, "n": 7}, "es": array.array("i", [70001, -5])}
    payload = struct.pack("<ii I2s xx I", 70000, 70000, 2, b"h\0", 0)
    assert c.decode(b"\x00\x01\x00\x00" + payload) == {
        "e": 70000, "v": {"discriminator": 70000, "s": "h"}, "es": array.array("i")}


# ------------------------------------------------------------ bitmasks


def bitmask_class(typename, names, bits):
    def body(ns):
        ns["__annotations__"] = {n: bool for n in names}
    cls = types.new_class(typename, (IdlBitmask,), {"typename": typename}, body)
    return dataclasses.dataclass(bit_bound(bits)(cls))


M8 = bitmask_class("M8", ["f0", "f1", "f2"], bits=8)
M12 = bitmask_class("M12", ["g0", "g1"], bits=12)
M32 = bitmask_class("M32", ["h0", "h1"], bits=32)
M64 = bitmask_class("M64", ["k0", "k1"], bits=40)
Masks = struct_class("Masks", {"m8": M8, "m12": M12, "m32": M32, "m64": M64,
                               "ms": ct.sequence[M12], "after": ct.int8})
MASK_IDL = """
@bit_bound(8) bitmask M8 { f0, f1, f2 };
@bit_bound(12) bitmask M12 { g0, g1 };
bitmask M32 { h0, h1 };
@bit_bound(40) bitmask M64 { k0, k1 };
@final struct Masks { M8 m8; M12 m12; M32 m32; M64 m64; sequence<M12> ms; int8 after; };
"""


def test_bitmasks_are_unsigned_integers_of_their_holder():
    value = Masks(M8(True, False, True), M12(False, True), M32(True, True), M64(False, True),
                  [M12(True, False), M12(True, True)], -1)
    want = {"m8": value.m8.as_mask(), "m12": value.m12.as_mask(), "m32": value.m32.as_mask(),
            "m64": value.m64.as_mask(), "ms": array.array("H", [1, 3]), "after": -1}
    check_forms(codec(MASK_IDL, "Masks"), value, want)


# ------------------------------------------------------------ maps

Inner = struct_class("Inner", {"x": ct.int32, "y": ct.int16}, appendable)
Maps = struct_class("Maps", {
    "by_short": typing.Dict[ct.int16, str],
    "by_name": typing.Dict[str, ct.int32],
    "structs": typing.Dict[ct.uint64, Inner],
    "rows": typing.Dict[str, ct.sequence[ct.float64]],
    "nested": typing.Dict[ct.int8, typing.Dict[str, bool]],
    "maps": ct.sequence[typing.Dict[ct.int32, ct.int32]],
    "after": ct.int16,
})
MAP_IDL = """
@appendable struct Inner { long x; short y; };
typedef map<long, long> LongMap;
@final struct Maps {
  map<short, string> by_short;
  map<string, long> by_name;
  map<unsigned long long, Inner> structs;
  map<string, sequence<double>> rows;
  map<int8, map<string, boolean>> nested;
  sequence<LongMap> maps;
  short after;
};
"""


def test_maps_decode_to_dicts_equal_to_what_the_encoder_was_given():
    value = Maps({3: "a", -1: "bc"}, {"one": 1, "": -7}, {2**64 - 1: Inner(1, -2)},
                 {"r": [1.5, -2.0], "e": []}, {-3: {"t": True, "f": False}, 4: {}},
                 [{1: 2}, {}, {-5: 6, 7: -8}], 321)
    want = {"by_short": {3: "a", -1: "bc"}, "by_name": {"one": 1, "": -7},
            "structs": {2**64 - 1: {"x": 1, "y": -2}},
            "rows": {"r": array.array("d", [1.5, -2.0]), "e": array.array("d")},
            "nested": {-3: {"t": True, "f": False}, 4: {}}, "maps": [{1: 2}, {}, {-5: 6, 7: -8}],
            "after": 321}
    c = codec(MAP_IDL, "Maps")
    check_forms(c, value, want)
    empty = Maps({}, {}, {}, {}, {}, [], 0)
    check_forms(c, empty, {"by_short": {}, "by_name": {}, "structs": {}, "rows": {}, "nested": {},
                           "maps": [], "after": 0})
    # A selection reaches into a map by its path, and passes the others over.
    payload = value.serialize(use_version_2=True)
    assert c.decode_fields(payload, ["by_name", "after"]) == {"by_name": {"one": 1, "": -7}, "after": 321}


def test_a_map_whose_keys_make_no_dict_is_a_list_of_pairs():
    c = codec("@final struct K { long a; }; @final struct T { map<K, string> m; };", "T")
    payload = b"\x00\x01\x00\x00" + struct.pack("<Ii I2s", 1, 5, 2, b"v\0")
    assert c.decode(payload) == {"m": [{"key": {"a": 5}, "value": "v"}]}


def test_a_count_the_payload_cannot_back_fails_cleanly():
    c = codec("@final struct T { map<string, long> m; };", "T")
    with pytest.raises(ValueError, match="decode failed"):
        c.decode(b"\x00\x01\x00\x00" + struct.pack("<I", 0xFFFFFFFF) + b"\x01\x00\x00\x00a")


# ------------------------------------------------------------ bitsets and long double


def test_bitsets_unpack_their_bitfields_from_the_holder():
    text = """bitset Flags { bitfield<3> a; bitfield<1, boolean> b; bitfield<4>; bitfield<10> c;
                             bitfield<3>; bitfield<12, short> d; };
              bitset Small { bitfield<2> lo; bitfield<6, int8> hi; };
              @final struct T { Flags f; Small s; sequence<Small> ss; long after; };"""
    c = codec(text, "T")
    # Flags: 33 bits -> an 8-byte holder; a=5 (bits 0-2), b=1 (bit 3), c=700 (bits 8-17),
    # d=-2 (bits 21-32, two's complement in 12 bits).
    flags = 5 | 1 << 3 | 700 << 8 | (0xFFE << 21)
    small = 2 | (0x3F << 2)  # lo=2, hi=-1
    for le, xcdr2 in ((True, False), (False, False), (True, True), (False, True)):
        order = "<" if le else ">"
        header = bytes([0, (6 if xcdr2 else 0) | (1 if le else 0), 0, 0])
        # ss: a DHEADER in XCDR2 (bitsets are no primitive type), count, holder
        seq = (struct.pack(order + "I", 5) if xcdr2 else b"") + struct.pack(order + "I", 1) + bytes([small])
        body = struct.pack(order + "Q", flags) + bytes([small]) + bytes(3) + seq
        body += bytes((-len(body)) % 4) + struct.pack(order + "i", 9)
        got = c.decode(header + body)
        assert got == {"f": {"a": 5, "b": True, "c": 700, "d": -2}, "s": {"lo": 2, "hi": -1},
                       "ss": [{"lo": 2, "hi": -1}], "after": 9}, (le, xcdr2)
        # A selection keeps the bitfields it names, not the whole bitset.
        assert c.decode_fields(header + body, ["f.c", "s", "after"]) == {
            "f": {"c": 700}, "s": {"lo": 2, "hi": -1}, "after": 9}, (le, xcdr2)


def test_long_double_is_sixteen_bytes_delivered_as_a_float():
    c = codec("@final struct T { octet o; long double v; long double w[2]; short after; };", "T")
    one_and_half = bytes.fromhex("3fff8000000000000000000000000000")  # binary128, big-endian
    minus_tiny = bytes.fromhex("bc010000000000000000000000000000")  # -2^-1022
    third = bytes.fromhex("3ffd5555555555555555555555555555")
    for le in (True, False):
        def q(b):
            return b[::-1] if le else b
        order = "<" if le else ">"
        for xcdr2 in (False, True):
            header = bytes([0, (6 if xcdr2 else 0) | (1 if le else 0), 0, 0])
            pad = 3 if xcdr2 else 7  # aligned like an 8-byte value
            body = b"\x01" + bytes(pad) + q(one_and_half) + q(minus_tiny) + q(third)
            body += struct.pack(order + "h", 5)
            got = c.decode(header + body)
            assert got == {"o": 1, "v": 1.5, "w": [-2.0**-1022, 1 / 3], "after": 5}


# ------------------------------------------------------------ members without a reading


def test_a_member_without_a_reading_fails_its_positional_structure_naming_it(caplog):
    text = "@final struct T { long a; any m; long z; }; @final struct Holder { T t; long b; };"
    with caplog.at_level(logging.WARNING, logger="brindle.decode.schema.idl"):
        c = codec(text, "Holder")
    assert [r.getMessage() for r in caplog.records] == [
        "IDL: member 'm' of 'T' cannot be read: its type 'any' has no CDR reading; decoding a value "
        "of that type fails"]
    payload = b"\x00\x01\x00\x00" + struct.pack("<iii", 1, 2, 3)
    with pytest.raises(ValueError, match=r"^decode failed: Decode error: member 'm' of 'T' cannot be read: its "
                                         r"type 'any' has no CDR reading$"):
        c.decode(payload)
    # A selection that does not want it fails too: the member cannot be
    # measured, so where the next one starts is unknown.
    with pytest.raises(ValueError, match="member 'm' of 'T'"):
        c.decode_fields(payload, ["b"])


def test_a_mutable_structure_passes_such_a_member_over_by_its_header(caplog):
    Mut = struct_class("T", {"a": ct.int32, "m": ct.int64, "z": str}, mutable)
    text = "@mutable struct T { long a; Unknown m; string z; };"
    with caplog.at_level(logging.WARNING, logger="brindle.decode.schema.idl"):
        c = codec(text, "T")
    assert [r.getMessage() for r in caplog.records] == [
        "IDL: member 'm' of 'T' cannot be read: its type 'Unknown' is not declared; its structure "
        "is mutable and passes over it"]
    check_forms(c, Mut(1, 2, "zz"), {"a": 1, "z": "zz"})


# ------------------------------------------------------------ syntax once refused or lost

Lab = union_class("Lab", ct.char, {"colon": ct.case[[":"], ct.int32], "quote": ct.case[['"'], ct.int16],
                                   "plain": ct.default[ct.uint8]})
Arms = union_class("Arms", ct.int16, {"a": ct.case[[1], ct.int32], "b": ct.case[[2], str],
                                      "c": ct.case[[3], ct.float64]})
XS = struct_class("X_", {"v": ct.int32}, appendable)
Syntax = struct_class("Syntax", {"s": ct.sequence[XS, 3], "lab": Lab, "arms": Arms, "x": XS,
                                 "after": ct.int32})
SYNTAX_IDL = r"""
union Arms;
@final union Lab switch (char) { case ':': long colon; case '\"': short quote; default: octet plain; };
typedef struct X_ { long v; } X;
@final struct Syntax {
  sequence<@try_construct(USE_DEFAULT) X, 3> s;
  Lab lab;
  Arms arms;
  X x;
  long after;
};
@final union Arms switch (short) {
  case 1: @default(1) long a;
  case 2: @verbatim(language="c", text="a; case 3: b") string b;
  case 3: @range(min=0, max=9) double c;
};
"""


@pytest.mark.parametrize("lab,arms,want_lab,want_arms", [
    (Lab(colon=4), Arms(a=5), {"discriminator": ord(":"), "colon": 4}, {"discriminator": 1, "a": 5}),
    (Lab(quote=-4), Arms(b="bb"), {"discriminator": ord('"'), "quote": -4}, {"discriminator": 2, "b": "bb"}),
    (Lab(discriminator="q", value=7), Arms(c=2.5), {"discriminator": ord("q"), "plain": 7},
     {"discriminator": 3, "c": 2.5}),
])
def test_syntax_once_refused_or_lost(lab, arms, want_lab, want_arms):
    value = Syntax([XS(1), XS(2)], lab, arms, XS(3), 11)
    want = {"s": [{"v": 1}, {"v": 2}], "lab": want_lab, "arms": want_arms, "x": {"v": 3}, "after": 11}
    check_forms(codec(SYNTAX_IDL, "Syntax"), value, want)


def test_conflicting_definitions_warn_once_naming_both_and_no_internal_name_leaks(caplog):
    text = "struct T { long x; };\nunion T switch (long) { case 1: long a; };\nstruct R { T t; };"
    with caplog.at_level(logging.WARNING, logger="brindle"):
        c = codec(text, "R")
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["IDL: 'T' is defined twice, differently: struct at line 1 and union at line 2; "
                        "the later one is used"]
    with caplog.at_level(logging.WARNING, logger="brindle"):
        codec("union U switch (Nope) { case 1: long a; }; struct R { U u; };", "R")
        with pytest.raises(ValueError) as failure:
            codec("union U switch (long) { case 1: long a; default: @default(2) long }; ", "U")
    text_seen = " ".join(r.getMessage() for r in caplog.records) + str(failure.value)
    assert "__" not in text_seen and "discriminator" in text_seen
    assert c.decode(b"\x00\x01\x00\x00" + struct.pack("<ii", 1, 4)) == {"t": {"discriminator": 1, "a": 4}}
