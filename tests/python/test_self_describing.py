"""Protocol Buffers and JSON codecs from Python: they construct, resolve the
schema's type, report schema faults with their exact texts, print nothing,
and refuse full decoding.

Descriptor sets come from protoc (--descriptor_set_out --include_imports), an
independent producer of the schema records found in recordings.
"""

import shutil
import subprocess

import pytest

import tarnwell

NOT_MATERIALISED = "decode failed: Decode error: full materialization is not supported for this decoder"

GEO = """
syntax = "proto3";
package pkg;
message Point {
  double x = 1;
  float f = 2;
  map<string, int32> tags = 3;
}
"""

SHAPES = """
syntax = "proto3";
package pkg.shapes;
import "geo.proto";
message Segment {
  pkg.Point a = 1;
  message Inner { int32 k = 1; }
  Inner inner = 2;
}
"""


def _varint(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def _files(descriptor_set):
    """The serialized FileDescriptorProto entries (field 1) of a set."""
    files, pos = [], 0
    while pos < len(descriptor_set):
        start = pos
        tag, pos = _varint(descriptor_set, pos)
        assert tag == (1 << 3 | 2)
        length, pos = _varint(descriptor_set, pos)
        pos += length
        files.append(descriptor_set[start:pos])
    return files


@pytest.fixture(scope="module")
def descriptor_set(tmp_path_factory):
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc (protobuf-compiler) is not installed")
    root = tmp_path_factory.mktemp("proto")
    (root / "geo.proto").write_text(GEO)
    (root / "shapes.proto").write_text(SHAPES)
    out = root / "set.bin"
    subprocess.run(
        [protoc, f"--proto_path={root}", f"--descriptor_set_out={out}", "--include_imports",
         str(root / "shapes.proto")],
        check=True,
    )
    data = out.read_bytes()
    # protoc lists a file's imports before the file itself.
    assert len(_files(data)) == 2
    return data


@pytest.mark.parametrize("schema_name", ["pkg/shapes/Segment", "pkg.shapes.Segment", "pkg/Point",
                                         "pkg.shapes.Segment.Inner"])
@pytest.mark.parametrize("reversed_files", [False, True])
def test_protobuf_codec_resolves_and_refuses_to_decode(descriptor_set, schema_name,
                                                       reversed_files, capfd):
    data = b"".join(reversed(_files(descriptor_set))) if reversed_files else descriptor_set
    codec = tarnwell.CdrCodec("protobuf", data, schema_name)
    for call in (lambda: codec.decode(b"\x0a\x00"), lambda: codec.decode_fields(b"", ["a.x"])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NOT_MATERIALISED
    assert capfd.readouterr().err == ""


def test_protobuf_schema_faults_have_exact_texts(descriptor_set, capfd):
    geo, shapes = _files(descriptor_set)
    prefix = "schema parse failed: Decode error: "
    cases = [
        (descriptor_set, "Point",
         "Message type 'Point' (normalised: 'Point') not found in FileDescriptorSet. Available: "
         '["pkg.Point", "pkg.Point.TagsEntry", "pkg.shapes.Segment", "pkg.shapes.Segment.Inner"]'),
        (shapes + geo, "pkg/Segment",
         "Message type 'pkg/Segment' (normalised: 'pkg.Segment') not found in FileDescriptorSet. "
         'Available: ["pkg.shapes.Segment", "pkg.shapes.Segment.Inner", "pkg.Point", '
         '"pkg.Point.TagsEntry"]'),
        (b"", "pkg/Point",
         "Message type 'pkg/Point' (normalised: 'pkg.Point') not found in FileDescriptorSet. "
         "Available: []"),
        (b"\xff\xff\xff\xff", "pkg/Point",
         "Failed to build descriptor pool: the schema data is not a serialized FileDescriptorSet"),
    ]
    for data, name, text in cases:
        with pytest.raises(ValueError) as info:
            tarnwell.CdrCodec("protobuf", data, name)
        assert str(info.value) == prefix + text
    # A missing import is named before anything is built.
    with pytest.raises(ValueError) as info:
        tarnwell.CdrCodec("protobuf", shapes, "pkg.shapes.Segment")
    assert str(info.value) == prefix + (
        'Failed to build descriptor pool: file "shapes.proto" imports "geo.proto", which the '
        "FileDescriptorSet does not hold")
    # A fault inside a file comes from the pool builder, returned, not printed.
    with pytest.raises(ValueError) as info:
        tarnwell.CdrCodec("protobuf", shapes.replace(b".pkg.Point", b".pkg.Pxint") + geo,
                          "pkg.shapes.Segment")
    assert str(info.value).startswith(prefix + "Failed to build descriptor pool: shapes.proto: ")
    assert '".pkg.Pxint" is not defined' in str(info.value)
    assert capfd.readouterr().err == ""


def test_protobuf_files_using_each_other_without_imports_do_not_crash():
    # a.proto uses .B from b.proto without importing it, and b.proto imports
    # a.proto: building b.proto in the middle of a.proto crashed the process.
    schema = bytes.fromhex(
        "0a180a07612e70726f746f22080a00120432022e4222030a014f0a270a07622e70726f746f1a07612e70726f"
        "746f22030a0142220e0a014d12090a016f180632022e4f")
    with pytest.raises(ValueError, match=r'a\.proto: "\.B" is not defined'):
        tarnwell.CdrCodec("protobuf", schema, "B")


@pytest.mark.parametrize("encoding", ["json", "jsonschema"])
def test_json_codecs_construct_and_refuse_to_decode(encoding):
    codec = tarnwell.CdrCodec(encoding, b"", "")
    for payload in (b'{"a": 1}', b"not json", b""):
        with pytest.raises(ValueError) as info:
            codec.decode(payload)
        assert str(info.value) == NOT_MATERIALISED
