"""Protobuf schemas written byte by byte, for tests that need a
FileDescriptorSet without protoc."""


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, payload):
    """A length-delimited protobuf field."""
    if isinstance(payload, str):
        payload = payload.encode()
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _number(number, value):
    return _varint(number << 3) + _varint(value)


def point_descriptor_set():
    """FileDescriptorSet of `message pkg.Point { double x = 1; double y = 2; }`."""
    fields = b"".join(
        _field(2, _field(1, name) + _number(3, i + 1) + _number(4, 1) + _number(5, 1))
        for i, name in enumerate(["x", "y"])
    )
    message = _field(1, "Point") + fields
    file = _field(1, "point.proto") + _field(2, "pkg") + _field(4, message) + _field(12, "proto3")
    return _field(1, file)
