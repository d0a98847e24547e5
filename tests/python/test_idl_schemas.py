"""OMG IDL schemas end to end: "omgidl" and "ros2idl" codecs against payloads
of an independent XCDR encoder (cyclonedds-idl), the real IDL corpora in the
shared data folder, and ROS 2 recordings read through IDL definitions.

The reference for each payload is the value handed to the encoder. The IDL
text of a test type is read twice: by tarnwell, and by the small reference
reader in idl_support, which builds the encoder's classes.
"""

from __future__ import annotations

import array
import logging
import random
import re
import struct

import pytest

import tarnwell

from idl_support import (  # noqa: E402
    DDS_TYPES,
    FOXGLOVE,
    FORMS,
    NotExpressible,
    Reader,
    Struct,
    cyclone_type,
    dds_files,
    dds_text,
    foxglove_roots,
    foxglove_text,
    form_name,
    random_value,
)
from support import assert_same  # noqa: E402

# ------------------------------------------------------------ written types

DEMO_IDL = """
module demo {
  enum Mode { OFF, ON, @value(5) AUTO };
  typedef double Vec3[3];
  typedef sequence<long, 8> Ids;
  @final struct Point { double x; double y; };
  @appendable struct Sample {
    string name;
    sequence<Point> points;
    Vec3 v;
    string<16> label;
  };
  @final struct Flat {
    boolean flag; octet o; char c; int8 i8; short s; unsigned short us;
    long l; unsigned long ul; long long ll; unsigned long long ull;
    float f; double d; wchar w;
  };
  @EXT struct Config {
    @id(10) long a;
    @optional double b;
    @id(20) @optional string c;
    @optional Point p;
    sequence<sequence<Sample>> nested;
    Mode mode;
    sequence<Mode> modes;
    Vec3 grid[2];
    Ids ids;
    Flat flat;
    @key sequence<octet> blob;
  };
};
"""


def _demo(extensibility: str):
    text = DEMO_IDL.replace("@EXT", f"@{extensibility}")
    return text, Reader(text).types["demo::Config"]


@pytest.mark.parametrize("extensibility", ["final", "appendable", "mutable"])
@pytest.mark.parametrize("form", FORMS, ids=form_name)
def test_independent_encoder(extensibility, form):
    text, config = _demo(extensibility)
    codec = tarnwell.CdrCodec("omgidl", text.encode(), "demo/Config")
    rng = random.Random(f"{extensibility}")
    for i in range(30):
        given, want = random_value(rng, config)
        payload = given.serialize(use_version_2=form[0], endianness=form[1])
        assert_same(codec.decode(payload), want, f"message {i}")


def test_absent_and_present_optionals_and_ids():
    text, _ = _demo("mutable")
    types = Reader(text).types
    config, point, flat, mode = (cyclone_type(types[f"demo::{n}"]) for n in ("Config", "Point", "Flat", "Mode"))
    base = dict(a=-7, nested=[], mode=mode.AUTO, modes=[], grid=[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]],
                ids=[3, 4], flat=flat(True, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0.5, 1.5, 10), blob=b"\x01\x02")
    absent = config(b=None, c=None, p=None, **base)
    present = config(b=2.5, c="hi", p=point(1.0, 2.0), **base)
    codec = tarnwell.CdrCodec("omgidl", text.encode(), "demo::Config")
    for form in FORMS:
        got = codec.decode(absent.serialize(use_version_2=form[0], endianness=form[1]))
        assert list(got) == ["a", "nested", "mode", "modes", "grid", "ids", "flat", "blob"]
        assert got["mode"] == 5 and got["ids"] == array.array("i", [3, 4]) and got["blob"] == b"\x01\x02"
        payload = present.serialize(use_version_2=form[0], endianness=form[1])
        got = codec.decode(payload)
        assert got["b"] == 2.5 and got["c"] == "hi" and got["p"] == {"x": 1.0, "y": 2.0}
        assert codec.decode_fields(payload, ["c", "a"]) == {"a": -7, "c": "hi"}


def test_enumeration_collections_in_xcdr2_have_a_dheader():
    # An enumeration is no primitive type to XCDR2: its sequences are framed.
    codec = tarnwell.CdrCodec("omgidl", b"enum E { A, B, C }; @final struct T { sequence<E> e; long x; };", "T")
    body = struct.pack("<IIIII", 12, 2, 2, 1, 9)  # DHEADER, count, C, B, then x
    assert codec.decode(b"\x00\x07\x00\x00" + body) == {"e": array.array("i", [2, 1]), "x": 9}
    # XCDR1 has no DHEADERs at all
    assert codec.decode(b"\x00\x01\x00\x00" + struct.pack("<IIIi", 2, 2, 1, 9)) == {
        "e": array.array("i", [2, 1]), "x": 9}


def test_constants_size_arrays_and_label_union_arms():
    # Dimensions and case labels written as constants (or arithmetic on
    # them) are evaluated: dropped, they would misread all that follows.
    text = (b"module m { const long N = 2; const char K = 'k'; };"
            b"@final union C switch (char) { case m::K: double d; case 'z': long z; };"
            b"@final struct T { long a[m::N * 2]; C u; long after; };")
    codec = tarnwell.CdrCodec("omgidl", text, "T")
    payload = b"\x00\x01\x00\x00" + struct.pack("<4iB7xdi", 1, 2, 3, 4, ord("k"), 2.5, 9)
    assert codec.decode(payload) == {
        "a": array.array("i", [1, 2, 3, 4]), "u": {"discriminator": ord("k"), "d": 2.5}, "after": 9}


def test_wide_strings_are_refused_where_read():
    text = b"@final struct W { long x; wstring w; sequence<wstring> ws; };"
    codec = tarnwell.CdrCodec("omgidl", text, "W")
    payload = b"\x00\x01\x00\x00" + struct.pack("<iIII", 1, 0, 0, 0)
    with pytest.raises(tarnwell.UnsupportedMessage, match="^wstring$"):
        codec.decode(payload)
    assert codec.decode_fields(payload, ["x"]) == {"x": 1}


# ------------------------------------------------------------ foxglove schemas

needs_foxglove = pytest.mark.skipif(not FOXGLOVE.is_dir(), reason="no foxglove IDL folder")


@needs_foxglove
@pytest.mark.parametrize("root", foxglove_roots() or ["none"])
def test_foxglove_roots_decode_what_the_encoder_wrote(root):
    text = foxglove_text(root)
    codec = tarnwell.CdrCodec("omgidl", text.encode(), f"foxglove::{root}")
    reference = Reader(text).types[f"foxglove::{root}"]
    assert isinstance(reference, Struct)
    rng = random.Random(root)
    for i in range(8):
        given, want = random_value(rng, reference)
        for form in FORMS:
            payload = given.serialize(use_version_2=form[0], endianness=form[1])
            assert_same(codec.decode(payload), want, f"{root} message {i} {form_name(form)}")


@needs_foxglove
def test_foxglove_log_with_its_level():
    text = foxglove_text("Log")
    types = Reader(text).types
    log = types["foxglove::Log"]
    level = cyclone_type(types["foxglove::LogLevel"])
    time = cyclone_type(types["foxglove::Time"])
    message = cyclone_type(log)(time(5, 6), level.WARNING, "disk full", "node", "main.c", 42)
    codec = tarnwell.CdrCodec("omgidl", text.encode(), "foxglove/Log")
    for form in FORMS:
        payload = message.serialize(use_version_2=form[0], endianness=form[1])
        assert codec.decode(payload) == {
            "timestamp": {"sec": 5, "nsec": 6}, "level": 3, "message": "disk full",
            "name": "node", "file": "main.c", "line": 42}


@needs_foxglove
def test_every_foxglove_file_compiles_or_has_no_structure():
    structures = 0
    for path in sorted(FOXGLOVE.glob("*.idl")):
        text = foxglove_text(path.stem)
        if path.stem in foxglove_roots():
            tarnwell.CdrCodec("omgidl", text.encode(), f"foxglove::{path.stem}")
            structures += 1
        else:  # an enumeration alone: parses, but there is no structure to pick
            with pytest.raises(ValueError, match="IDL root type 'foxglove::.*' not found"):
                tarnwell.CdrCodec("omgidl", text.encode(), f"foxglove::{path.stem}")
    assert structures == len(foxglove_roots()) > 30


# ------------------------------------------------------------ type-test corpus

needs_dds = pytest.mark.skipif(not DDS_TYPES.is_dir(), reason="no IDL type-test folder")


@needs_dds
@pytest.mark.parametrize("name", dds_files() or ["none"])
def test_type_test_corpus(name):
    """Every structure of the file (its helpers in front) compiles; each one
    the reference reader can express decodes what the encoder wrote."""
    text = dds_text(name)
    reference = Reader(text).types
    compiled = checked = 0
    for key, t in reference.items():
        if not isinstance(t, Struct) or t.name != key:
            continue
        codec = tarnwell.CdrCodec("omgidl", text.encode(), key)
        compiled += 1
        try:
            given, want = random_value(random.Random(key), t)
        except Exception:  # noqa: BLE001 - a type the reference cannot express
            continue
        for form in FORMS:
            payload = given.serialize(use_version_2=form[0], endianness=form[1])
            assert_same(codec.decode(payload), want, f"{key} {form_name(form)}")
        checked += 1
    assert compiled > 0


@needs_dds
@pytest.mark.parametrize("name", dds_files() or ["none"])
def test_no_structure_of_the_type_test_corpus_has_a_member_without_a_reading(name, caplog):
    """Every structure and union of the file constructs with all its members
    readable: maps, bitsets, bitmasks, bit-bound enumerations and long double
    included (wide strings are refused only when a value is decoded)."""
    text = dds_text(name)
    roots = [k for k, t in Reader(text).types.items() if isinstance(t, (Struct, NotExpressible))]
    roots += [f"{scope}{m.group(1)}" for scope, m in _top_level_unions(text)]
    with caplog.at_level(logging.WARNING, logger="brindle"):
        for key in roots:
            try:
                tarnwell.CdrCodec("omgidl", text.encode(), key)
            except ValueError as e:  # a name the reference keeps that is no structure
                assert "not found" in str(e), (key, e)
    assert [r.getMessage() for r in caplog.records if "cannot be read" in r.getMessage()] == []


def _top_level_unions(text):
    return [("", m) for m in re.finditer(r"^union\s+(\w+)\s+switch", text, re.M)]


@needs_foxglove
def test_no_foxglove_structure_has_a_member_without_a_reading(caplog):
    with caplog.at_level(logging.WARNING, logger="brindle"):
        for root in foxglove_roots():
            tarnwell.CdrCodec("omgidl", foxglove_text(root).encode(), f"foxglove::{root}")
    assert [r.getMessage() for r in caplog.records] == []


@needs_dds
@pytest.mark.parametrize("xcdr2", [False, True])
def test_bitset_structure_of_the_type_test_corpus(xcdr2):
    """bitsets.idl's BitsetStruct, written here (no independent encoder writes
    bitsets): each bitset is one holder of the bits its bitfields add up to,
    the first bitfield in the least significant bits."""
    codec = tarnwell.CdrCodec("omgidl", dds_text("bitsets.idl").encode(), "BitsetStruct")
    # InnerBitsetHelper: a:3, b:1, 4 unnamed, c:10, 3 unnamed, d:12 (short) = 33 bits -> 8 bytes
    helper = 5 | 1 << 3 | 700 << 8 | (0x800 << 21)                      # a=5 b=1 c=700 d=-2048
    # InnerTypedBitsetHelper: boolean:1, octet:8, int8:8, uint8:8, short:16, ushort:16 = 57 bits
    typed = 1 | 200 << 1 | 0x80 << 9 | 7 << 17 | 0xFFFF << 25 | 65535 << 41
    # InnerTypedBitsetHelper2: long:32, unsigned long:32
    typed2 = 0x80000000 | 0xFFFFFFFF << 32
    body = struct.pack("<QQQqQ", helper, typed, typed2, -5, 2**64 - 1)  # 8-byte aligned either way
    payload = bytes([0, 7 if xcdr2 else 1, 0, 0]) + body
    assert codec.decode(payload) == {
        "var_InnerBitsetHelper": {"a": 5, "b": 1, "c": 700, "d": -2048},
        "var_InnerTypedBitsetHelper": {"boolean_bitfield": True, "byte_bitfield": 200,
                                       "int8_bitfield": -128, "uint8_bitfield": 7,
                                       "short_bitfield": -1, "ushort_bitfield": 65535},
        "var_InnerTypedBitsetHelper2": {"long_bitfield": -2**31, "ulong_bitfield": 2**32 - 1},
        "var_InnerTypedBitsetHelper3": {"long_long_bitfield": -5},
        "var_InnerTypedBitsetHelper4": {"ulong_long_bitfield": 2**64 - 1},
    }


# ------------------------------------------------------------ ros2idl

# tf2_msgs/msg/TFMessage as a ROS 2 recorder stores its "ros2idl" schema: the
# root's IDL as rosidl generates it, then each type it uses after a separator
# line and a header naming it.
TF_MESSAGE_IDL = """\
// generated from rosidl_adapter/resource/msg.idl.em
// with input from tf2_msgs/msg/TFMessage.msg
// generated code does not contain a copyright notice

#include "geometry_msgs/msg/TransformStamped.idl"

module tf2_msgs {
  module msg {
    struct TFMessage {
      sequence<geometry_msgs::msg::TransformStamped> transforms;
    };
  };
};

================================================================================
IDL: geometry_msgs/msg/TransformStamped
// generated from rosidl_adapter/resource/msg.idl.em
// with input from geometry_msgs/msg/TransformStamped.msg
// generated code does not contain a copyright notice

#include "geometry_msgs/msg/Transform.idl"
#include "std_msgs/msg/Header.idl"

module geometry_msgs {
  module msg {
    @verbatim (language="comment", text=
      "This expresses a transform from coordinate frame header.frame_id" "\\n"
      "to the coordinate frame child_frame_id at the time of header.stamp")
    struct TransformStamped {
      @verbatim (language="comment", text=
        "The frame id in the header is used as the reference frame of this transform.")
      std_msgs::msg::Header header;

      @verbatim (language="comment", text=
        "The frame id of the child frame to which this transform points.")
      string child_frame_id;

      @verbatim (language="comment", text=
        "Translation and rotation in 3-dimensions of child_frame_id from header.frame_id.")
      geometry_msgs::msg::Transform transform;
    };
  };
};

================================================================================
IDL: geometry_msgs/msg/Transform
module geometry_msgs {
  module msg {
    struct Transform {
      geometry_msgs::msg::Vector3 translation;
      geometry_msgs::msg::Quaternion rotation;
    };
  };
};

================================================================================
IDL: geometry_msgs/msg/Vector3
module geometry_msgs {
  module msg {
    struct Vector3 {
      double x;
      double y;
      double z;
    };
  };
};

================================================================================
IDL: geometry_msgs/msg/Quaternion
module geometry_msgs {
  module msg {
    struct Quaternion {
      @default (value=0.0)
      double x;
      @default (value=0.0)
      double y;
      @default (value=0.0)
      double z;
      @default (value=1.0)
      double w;
    };
  };
};

================================================================================
IDL: std_msgs/msg/Header
#include "builtin_interfaces/msg/Time.idl"

module std_msgs {
  module msg {
    struct Header {
      builtin_interfaces::msg::Time stamp;
      string frame_id;
    };
  };
};

================================================================================
IDL: builtin_interfaces/msg/Time
module builtin_interfaces {
  module msg {
    module Time_Constants {
      const string NOTE = "seconds // and nanoseconds";
    };
    struct Time {
      int32 sec;
      uint32 nanosec;
    };
  };
};
"""

try:
    from support import RECORDINGS, mcap_messages  # noqa: E402
except Exception:  # noqa: BLE001 - support needs rosbags and numpy
    RECORDINGS = None
MANY_TYPES = RECORDINGS / "many_types.mcap" if RECORDINGS else None
needs_many_types = pytest.mark.skipif(
    MANY_TYPES is None or not MANY_TYPES.is_file(), reason="no shared recordings folder")


def _many_types():
    return list(mcap_messages(MANY_TYPES)) if MANY_TYPES is not None and MANY_TYPES.is_file() else []


@needs_many_types
def test_ros2idl_written_by_hand_reads_recorded_transforms():
    idl = tarnwell.CdrCodec("ros2idl", TF_MESSAGE_IDL.encode(), "tf2_msgs/msg/TFMessage")
    seen = 0
    for schema, _channel, message in _many_types():
        if schema.name == "tf2_msgs/msg/TFMessage":
            msg = tarnwell.CdrCodec("ros2msg", schema.data, schema.name)
            assert_same(idl.decode(message.data), msg.decode(message.data))
            seen += 1
    assert seen > 0


def _without_placeholders(value):
    """The value with the one-byte member of types without fields left out:
    their IDL declares it (it is on the wire), their "ros2msg" text does not."""
    if isinstance(value, dict):
        if list(value) == ["structure_needs_at_least_one_member"]:
            return {}
        return {k: _without_placeholders(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_without_placeholders(v) for v in value]
    return value


@needs_many_types
def test_ros2idl_schemas_of_every_recorded_type_read_as_their_ros2msg(caplog):
    """Each of the recording's types, its "ros2msg" text rewritten into the
    "ros2idl" text a recorder stores, decodes every message the same way."""
    from idl_support import ros2idl_schema

    codecs = {}
    for schema, _channel, message in _many_types():
        if schema.id not in codecs:
            idl_text = ros2idl_schema(schema.data.decode(), schema.name)
            codecs[schema.id] = (tarnwell.CdrCodec("ros2msg", schema.data, schema.name),
                                 tarnwell.CdrCodec("ros2idl", idl_text.encode(), schema.name))
        msg, idl = codecs[schema.id]
        assert_same(_without_placeholders(idl.decode(message.data)), msg.decode(message.data), schema.name)
    assert len(codecs) == 94
    assert not [r for r in caplog.records if r.name.startswith("brindle")]  # every member resolved
