"""IDL-specific values: union members and the refusal of wide strings."""

import struct

import pytest

import tarnwell

LE = b"\x00\x01\x00\x00"  # CDR (XCDR1) little-endian


# Final types: the XCDR1 layout is then the plain positional one.
UNION_IDL = b"""
@final
union U switch (long) {
  case 1: long a;
  case 2: double b;
  case 3: wstring w;
};
@final
struct T {
  U u;
  long discriminator;
};
"""


def _le(fmt, *values):
    return struct.pack("<" + fmt, *values)


@pytest.mark.parametrize(
    "body, expected",
    [
        # discriminator 1: the long arm; the struct's own member named
        # "discriminator" keeps its name
        (_le("iii", 1, 7, 9), {"u": {"discriminator": 1, "a": 7}, "discriminator": 9}),
        # discriminator 2: the double arm, aligned to 8
        (_le("i", 2) + bytes(4) + _le("di", 2.5, 9), {"u": {"discriminator": 2, "b": 2.5}, "discriminator": 9}),
        # no matching label and no default: only the discriminator
        (_le("ii", 5, 9), {"u": {"discriminator": 5}, "discriminator": 9}),
    ],
)
def test_union_values(body, expected):
    codec = tarnwell.CdrCodec("omgidl", UNION_IDL, "T")
    assert codec.decode(LE + body) == expected


def test_wide_string_raises_unsupported_message_and_the_codec_goes_on():
    codec = tarnwell.CdrCodec("omgidl", UNION_IDL, "T")
    with pytest.raises(tarnwell.UnsupportedMessage) as info:
        codec.decode(LE + _le("iii", 3, 1, 65))
    assert info.value.args == ("wstring",)
    assert str(info.value) == "wstring"
    assert not isinstance(info.value, ValueError)
    assert codec.decode(LE + _le("iii", 1, 7, 9)) == {"u": {"discriminator": 1, "a": 7}, "discriminator": 9}


def test_wide_string_member_of_a_struct():
    codec = tarnwell.CdrCodec("omgidl", b"@final struct W { long x; wstring w; };", "W")
    with pytest.raises(tarnwell.UnsupportedMessage, match="^wstring$"):
        codec.decode(LE + _le("ii", 1, 0))


def test_a_declared_placeholder_member_is_a_real_member():
    # The member ROS 2 generates for a type without fields, declared in IDL:
    # there it is a member like any other and is reported.
    idl = b"""
    module pkg { module msg {
      struct Empty { uint8 structure_needs_at_least_one_member; };
      struct T { pkg::msg::Empty e; int32 b; };
    }; };
    """
    codec = tarnwell.CdrCodec("ros2idl", idl, "pkg/msg/T")
    assert codec.decode(LE + b"\x05" + bytes(3) + _le("i", 7)) == {
        "e": {"structure_needs_at_least_one_member": 5},
        "b": 7,
    }
