"""Argument binding: positional or keyword parameters and the TypeError texts."""

import pytest

import tarnwell

C = tarnwell.CdrCodec
JSON = C("json", b"", "x")

NEW = "CdrCodec.__new__()"
DECODE = "CdrCodec.decode()"
FIELDS = "CdrCodec.decode_fields()"

class LyingList(list):
    """A list whose __len__ claims more items than it holds."""

    def __len__(self):
        return super().__len__() + 3


class HugeSequence:
    """A sequence claiming far more items than memory could hold."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index < 2:
            return "a"
        raise IndexError(index)


ERRORS = [
    # missing arguments, with CPython's own way of listing names
    (lambda: C(), f"{NEW} missing 3 required positional arguments: "
     "'schema_encoding', 'schema_data', and 'schema_name'"),
    (lambda: C("json"), f"{NEW} missing 2 required positional arguments: "
     "'schema_data' and 'schema_name'"),
    (lambda: C(schema_data=b""), f"{NEW} missing 2 required positional arguments: "
     "'schema_encoding' and 'schema_name'"),
    (lambda: C("json", b""), f"{NEW} missing 1 required positional argument: 'schema_name'"),
    (lambda: JSON.decode(), f"{DECODE} missing 1 required positional argument: 'payload'"),
    (lambda: JSON.decode_fields(b""), f"{FIELDS} missing 1 required positional argument: 'paths'"),
    (lambda: JSON.decode_fields(), f"{FIELDS} missing 2 required positional arguments: "
     "'payload' and 'paths'"),
    # too many positional arguments
    (lambda: C("json", b"", "x", 1), f"{NEW} takes 3 positional arguments but 4 were given"),
    (lambda: JSON.decode(b"", b""), f"{DECODE} takes 1 positional arguments but 2 were given"),
    (lambda: JSON.decode_fields(b"", [], 1, 2),
     f"{FIELDS} takes 2 positional arguments but 4 were given"),
    # unknown keyword
    (lambda: C("json", b"", "x", schema="y"), f"{NEW} got an unexpected keyword argument 'schema'"),
    (lambda: JSON.decode(data=b""), f"{DECODE} got an unexpected keyword argument 'data'"),
    (lambda: JSON.decode_fields(b"", [], fields=[]),
     f"{FIELDS} got an unexpected keyword argument 'fields'"),
    # one argument given twice
    (lambda: C("json", b"", "x", schema_data=b""),
     f"{NEW} got multiple values for argument 'schema_data'"),
    (lambda: JSON.decode(b"", payload=b""), f"{DECODE} got multiple values for argument 'payload'"),
    (lambda: JSON.decode_fields(b"", [], paths=[]),
     f"{FIELDS} got multiple values for argument 'paths'"),
    # wrong types
    (lambda: C(1, b"", "x"),
     "argument 'schema_encoding': 'int' object cannot be converted to 'str'"),
    (lambda: C("json", bytearray(b""), "x"),
     "argument 'schema_data': 'bytearray' object cannot be converted to 'bytes'"),
    (lambda: C("json", memoryview(b""), "x"),
     "argument 'schema_data': 'memoryview' object cannot be converted to 'bytes'"),
    (lambda: C("json", "text", "x"),
     "argument 'schema_data': 'str' object cannot be converted to 'bytes'"),
    (lambda: C("json", b"", None),
     "argument 'schema_name': 'NoneType' object cannot be converted to 'str'"),
    (lambda: JSON.decode(bytearray(b"\0\1\0\0")),
     "argument 'payload': 'bytearray' object cannot be converted to 'bytes'"),
    (lambda: JSON.decode_fields(memoryview(b""), []),
     "argument 'payload': 'memoryview' object cannot be converted to 'bytes'"),
    (lambda: JSON.decode_fields(b"", 5),
     "argument 'paths': 'int' object cannot be converted to 'Sequence'"),
    (lambda: JSON.decode_fields(b"", {"a"}),
     "argument 'paths': 'set' object cannot be converted to 'Sequence'"),
    (lambda: JSON.decode_fields(b"", ["a", 5]),
     "argument 'paths': 'int' object cannot be converted to 'str'"),
    (lambda: JSON.decode_fields(b"", [b"a"]),
     "argument 'paths': 'bytes' object cannot be converted to 'str'"),
    # a sequence that holds fewer items than its length says
    (lambda: JSON.decode_fields(b"", LyingList(["a", "b"])),
     "argument 'paths': the sequence holds fewer items than its length of 5 says"),
    (lambda: JSON.decode_fields(b"", HugeSequence()),
     f"argument 'paths': the sequence holds fewer items than its length of {2**62} says"),
]


@pytest.mark.parametrize("call, message", ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_str_is_not_taken_as_a_list_of_paths():
    with pytest.raises(TypeError) as info:
        JSON.decode_fields(b"", "pose.position.x")
    assert str(info.value).startswith("argument 'paths': ")
    assert "str" in str(info.value)


# Every accepted spelling reaches the decoder, whose refusal (JSON codecs do
# not materialise) proves the arguments were bound.
ACCEPTED = [
    lambda: C("json", b"{}", "x").decode(b"{}"),
    lambda: C(schema_name="x", schema_data=b"", schema_encoding="json").decode(payload=b""),
    lambda: C("json", schema_name="x", schema_data=b"").decode_fields(b"", paths=["a"]),
    lambda: JSON.decode_fields(paths=("a", "b"), payload=b""),
    lambda: JSON.decode_fields(b"", []),
    lambda: JSON.decode_fields(b"", range(0)),
]


@pytest.mark.parametrize("call", ACCEPTED)
def test_positional_and_keyword_forms_bind(call):
    with pytest.raises(ValueError, match="^decode failed: "):
        call()
