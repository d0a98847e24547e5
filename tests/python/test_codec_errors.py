"""How schema and decode failures reach Python, and that a codec survives them."""

import os
import subprocess
import sys

import pytest

import tarnwell
from protobuf_bytes import point_descriptor_set


@pytest.mark.parametrize(
    "encoding, message",
    [
        ("nope", "schema parse failed: Unsupported schema encoding: nope"),
        ("xyz", "schema parse failed: Unsupported schema encoding: xyz"),
        ("ROS2MSG", "schema parse failed: Unsupported schema encoding: ROS2MSG"),
        (" ros2msg", "schema parse failed: Unsupported schema encoding:  ros2msg"),
        ("", "schema parse failed: Unsupported schema encoding: "),
        ("r\u00e9s", "schema parse failed: Unsupported schema encoding: r\u00e9s"),
    ],
)
def test_unknown_encodings_are_refused(encoding, message):
    with pytest.raises(ValueError) as info:
        tarnwell.CdrCodec(encoding, b"int32 a", "pkg/msg/T")
    assert str(info.value) == message
    assert type(info.value) is ValueError


def test_schema_errors_carry_the_parser_message():
    # A protobuf schema that is no FileDescriptorSet fails in the parser,
    # not as an unknown encoding.
    with pytest.raises(ValueError) as info:
        tarnwell.CdrCodec("protobuf", b"\xff\xff\xff", "pkg.T")
    assert str(info.value).startswith("schema parse failed: Decode error: ")


NOT_MATERIALISED = "decode failed: Decode error: full materialization is not supported for this decoder"


@pytest.mark.parametrize("encoding", ["json", "jsonschema"])
@pytest.mark.parametrize("schema", [b"", b"{}", b"\xff not json"])
def test_json_codecs_construct_and_refuse_to_decode(encoding, schema):
    codec = tarnwell.CdrCodec(encoding, schema, "anything")
    for call in (lambda: codec.decode(b'{"a": 1}'), lambda: codec.decode_fields(b"{}", ["a"])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NOT_MATERIALISED


def test_codec_keeps_working_after_failures():
    codec = tarnwell.CdrCodec("json", b"", "x")
    for _ in range(3):
        with pytest.raises(TypeError):
            codec.decode(bytearray())
        with pytest.raises(ValueError, match="^decode failed: "):
            codec.decode(b"{}")


def test_protobuf_codecs_construct_and_refuse_to_decode():
    codec = tarnwell.CdrCodec("protobuf", point_descriptor_set(), "pkg.Point")
    with pytest.raises(ValueError) as info:
        codec.decode(b"\x09" + bytes(8))
    assert str(info.value) == NOT_MATERIALISED


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs more address space than the limit")
def test_memory_running_out_while_building_a_codec_raises_memory_error():
    # A schema whose compiled form does not fit the address space: the
    # process must live on with MemoryError, not abort on a C++ exception.
    # In a child process, so that the limit binds only there.
    script = (
        "import resource, tarnwell\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "text = b'struct S { long x; };' + b';' * (40 << 20)\n"
        "try:\n"
        "    tarnwell.CdrCodec('omgidl', text, 'S')\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr
