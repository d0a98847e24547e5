"""Protocol Buffers message types defined at run time from descriptor
protos (no protoc), MCAP recordings of them written with the `mcap`
package's Writer, and the protobuf package's own conversion of a message
to a dict, turned into the values tarnwell gives (enums and 64-bit integers
as ints, bytes as bytes, repeated numbers as array.array, floats widened)."""

from __future__ import annotations

import array
import base64
import math
import struct
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

F = descriptor_pb2.FieldDescriptorProto

# The array typecodes of repeated numeric fields (enums are their int32s).
TYPECODES = {
    F.TYPE_DOUBLE: "d",
    F.TYPE_FLOAT: "f",
    F.TYPE_INT64: "q",
    F.TYPE_SINT64: "q",
    F.TYPE_SFIXED64: "q",
    F.TYPE_UINT64: "Q",
    F.TYPE_FIXED64: "Q",
    F.TYPE_INT32: "i",
    F.TYPE_SINT32: "i",
    F.TYPE_SFIXED32: "i",
    F.TYPE_ENUM: "i",
    F.TYPE_UINT32: "I",
    F.TYPE_FIXED32: "I",
}
INTEGER_TYPES = {t for t, code in TYPECODES.items() if code not in "fd"}


def field(message, name, number, type_, label=F.LABEL_OPTIONAL, type_name=None, oneof=None, proto3_optional=False):
    f = message.field.add(name=name, number=number, type=type_, label=label)
    if type_name:
        f.type_name = type_name
    if oneof is not None:
        f.oneof_index = oneof
    if proto3_optional:
        f.proto3_optional = True
    return f


def map_field(message, full_name, name, number, key_type, value_type, value_type_name=None):
    """A map field and its entry type nested in `message` (named `full_name`)."""
    entry_name = "".join(part.capitalize() for part in name.split("_")) + "Entry"
    entry = message.nested_type.add(name=entry_name)
    entry.options.map_entry = True
    field(entry, "key", 1, key_type)
    field(entry, "value", 2, value_type, type_name=value_type_name)
    return field(message, name, number, F.TYPE_MESSAGE, F.LABEL_REPEATED, f".{full_name}.{entry_name}")


def proto3_file():
    """pkg.Sample (proto3) and what it uses: every scalar type singular and
    repeated, nested and repeated messages, maps, an enum, a oneof, proto3
    optional, bytes."""
    fdp = descriptor_pb2.FileDescriptorProto(name="pkg/sample.proto", package="pkg", syntax="proto3")
    color = fdp.enum_type.add(name="Color")
    for name, number in [("RED", 0), ("GREEN", 1), ("BLUE", 2)]:
        color.value.add(name=name, number=number)
    point = fdp.message_type.add(name="Point")
    for i, name in enumerate("xyz"):
        field(point, name, i + 1, F.TYPE_DOUBLE)
    s = fdp.message_type.add(name="Sample")
    numbers = [
        ("f_double", F.TYPE_DOUBLE), ("f_float", F.TYPE_FLOAT), ("f_int32", F.TYPE_INT32),
        ("f_int64", F.TYPE_INT64), ("f_uint32", F.TYPE_UINT32), ("f_uint64", F.TYPE_UINT64),
        ("f_sint32", F.TYPE_SINT32), ("f_sint64", F.TYPE_SINT64), ("f_fixed32", F.TYPE_FIXED32),
        ("f_fixed64", F.TYPE_FIXED64), ("f_sfixed32", F.TYPE_SFIXED32), ("f_sfixed64", F.TYPE_SFIXED64),
    ]
    number = 1
    for name, type_ in numbers:
        field(s, name, number, type_)
        field(s, "r" + name[1:], number + 1, type_, F.LABEL_REPEATED)
        number += 2
    field(s, "flag", 30, F.TYPE_BOOL)
    field(s, "flags", 31, F.TYPE_BOOL, F.LABEL_REPEATED)
    field(s, "text", 32, F.TYPE_STRING)
    field(s, "texts", 33, F.TYPE_STRING, F.LABEL_REPEATED)
    field(s, "blob", 34, F.TYPE_BYTES)
    field(s, "blobs", 35, F.TYPE_BYTES, F.LABEL_REPEATED)
    field(s, "color", 36, F.TYPE_ENUM, type_name=".pkg.Color")
    field(s, "colors", 37, F.TYPE_ENUM, F.LABEL_REPEATED, ".pkg.Color")
    field(s, "origin", 38, F.TYPE_MESSAGE, type_name=".pkg.Point")
    field(s, "path", 39, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".pkg.Point")
    s.oneof_decl.add(name="choice")
    field(s, "as_text", 40, F.TYPE_STRING, oneof=0)
    field(s, "as_point", 41, F.TYPE_MESSAGE, type_name=".pkg.Point", oneof=0)
    s.oneof_decl.add(name="_maybe")
    field(s, "maybe", 42, F.TYPE_INT32, oneof=1, proto3_optional=True)
    map_field(s, "pkg.Sample", "named", 43, F.TYPE_STRING, F.TYPE_MESSAGE, ".pkg.Point")
    map_field(s, "pkg.Sample", "labels", 44, F.TYPE_INT32, F.TYPE_STRING)
    map_field(s, "pkg.Sample", "switches", 45, F.TYPE_BOOL, F.TYPE_DOUBLE)
    inner = s.nested_type.add(name="Inner")
    field(inner, "depth", 1, F.TYPE_UINT64)
    field(inner, "deeper", 2, F.TYPE_MESSAGE, type_name=".pkg.Point")
    field(s, "inner", 46, F.TYPE_MESSAGE, type_name=".pkg.Sample.Inner")
    return fdp


def proto2_file():
    """pkg2.Legacy (proto2): optional fields with presence and defaults, a
    required field, a repeated field."""
    fdp = descriptor_pb2.FileDescriptorProto(name="pkg2/legacy.proto", package="pkg2", syntax="proto2")
    m = fdp.message_type.add(name="Legacy")
    field(m, "id", 1, F.TYPE_INT32, F.LABEL_REQUIRED)
    f = field(m, "gain", 2, F.TYPE_DOUBLE)
    f.default_value = "2.5"
    field(m, "name", 3, F.TYPE_STRING)
    field(m, "count", 4, F.TYPE_UINT64)
    field(m, "values", 5, F.TYPE_SINT32, F.LABEL_REPEATED)
    return fdp


class Types:
    """The message classes of some files, and their FileDescriptorSet."""

    def __init__(self, *files):
        self.pool = descriptor_pool.DescriptorPool()
        for fdp in files:
            self.pool.Add(fdp)
        self.descriptor_set = descriptor_pb2.FileDescriptorSet(file=list(files)).SerializeToString()

    def cls(self, name):
        return message_factory.GetMessageClass(self.pool.FindMessageTypeByName(name))


def expected(message) -> dict:
    """The protobuf package's dict of `message` (proto field names, fields
    without presence at their defaults), as tarnwell gives it."""
    as_dict = json_format.MessageToDict(
        message,
        preserving_proto_field_name=True,
        always_print_fields_with_no_presence=True,
        use_integers_for_enums=True,
    )
    return _convert_message(as_dict, message.DESCRIPTOR)


def _convert_message(value: dict, descriptor) -> dict:
    out = {}
    for name, item in value.items():
        fd = descriptor.fields_by_name[name]
        if fd.message_type is not None and fd.message_type.GetOptions().map_entry:
            key_fd = fd.message_type.fields_by_name["key"]
            value_fd = fd.message_type.fields_by_name["value"]
            out[name] = {_map_key(k, key_fd): _convert_single(v, value_fd) for k, v in item.items()}
        elif fd.is_repeated:
            converted = [_convert_single(v, fd) for v in item]
            code = TYPECODES.get(fd.type)
            out[name] = array.array(code, converted) if code else converted
        else:
            out[name] = _convert_single(item, fd)
    return out


def _map_key(key: str, fd):
    if fd.type == F.TYPE_BOOL:
        return key == "true"
    if fd.type in INTEGER_TYPES:
        return int(key)
    return key


def _convert_single(value, fd):
    if fd.type in (F.TYPE_MESSAGE, F.TYPE_GROUP):
        return _convert_message(value, fd.message_type)
    if fd.type == F.TYPE_BYTES:
        return base64.b64decode(value)
    if fd.type in INTEGER_TYPES:
        return int(value)  # 64-bit integers are JSON strings
    if fd.type in (F.TYPE_DOUBLE, F.TYPE_FLOAT):
        number = float(value)  # "NaN", "Infinity" too
        if fd.type == F.TYPE_FLOAT and math.isfinite(number):
            # The shortest text of a float32, widened exactly as the decoder does.
            number = struct.unpack("<f", struct.pack("<f", number))[0]
        return number
    return value


def write_protobuf_recording(path: Path, channels, chunked: bool = True) -> Path:
    """`channels`: (topic, Types, message type name, [(log time, message), ...]).
    Without chunks, a test can damage a payload in place (no CRC covers it)."""
    from mcap.writer import CompressionType, Writer

    with open(path, "wb") as stream:
        writer = Writer(stream, chunk_size=4096, compression=CompressionType.NONE, use_chunking=chunked)
        writer.start(profile="", library="tarnwell tests")
        events = []
        for topic, types, name, messages in channels:
            schema_id = writer.register_schema(name, "protobuf", types.descriptor_set)
            channel_id = writer.register_channel(topic, "protobuf", schema_id)
            events += [(t, channel_id, m.SerializeToString()) for t, m in messages]
        for sequence, (t, channel_id, data) in enumerate(sorted(events, key=lambda e: (e[0], e[1]))):
            writer.add_message(channel_id, log_time=t, data=data, publish_time=t, sequence=sequence)
        writer.finish()
    return path


def write_json_recording(path: Path, channels) -> Path:
    """`channels`: (topic, jsonschema text or None for no schema, [(log time, payload bytes), ...])."""
    from mcap.writer import Writer

    with open(path, "wb") as stream:
        writer = Writer(stream, chunk_size=4096)
        writer.start(profile="", library="tarnwell tests")
        events = []
        for topic, schema, messages in channels:
            schema_id = 0 if schema is None else writer.register_schema(topic.strip("/"), "jsonschema", schema.encode())
            channel_id = writer.register_channel(topic, "json", schema_id)
            events += [(t, channel_id, data) for t, data in messages]
        for sequence, (t, channel_id, data) in enumerate(sorted(events, key=lambda e: (e[0], e[1]))):
            writer.add_message(channel_id, log_time=t, data=data, publish_time=t, sequence=sequence)
        writer.finish()
    return path
