"""Library log records reach Python logging under the target's dotted name.

The bridge caches each target's logger and level answers for the life of the
process, so every case runs in a fresh interpreter.
"""

import subprocess
import sys
import textwrap

import pytest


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


def _point_descriptor_set():
    """FileDescriptorSet of `message pkg.Point { double x = 1; double y = 2; }`."""
    fields = b"".join(
        _field(2, _field(1, name) + _number(3, i + 1) + _number(4, 1) + _number(5, 1))
        for i, name in enumerate(["x", "y"])
    )
    message = _field(1, "Point") + fields
    file = _field(1, "point.proto") + _field(2, "pkg") + _field(4, message) + _field(12, "proto3")
    return _field(1, file)


SCRIPT = """
import logging, sys
import tarnwell

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage()))

logger = logging.getLogger("brindle")
logger.addHandler(Keep())
logger.setLevel({first_level})
tarnwell.CdrCodec("protobuf", {schema!r}, "pkg.Point")
logger.setLevel({second_level})
tarnwell.CdrCodec("protobuf", {schema!r}, "pkg.Point")
print(records)
"""

RESOLVED = "Protobuf decoder: schema 'pkg.Point' resolved to 'pkg.Point' (2 fields)"
RECORD = ("brindle.decode.protobuf", 10, RESOLVED)


@pytest.mark.parametrize(
    "first_level, second_level, expected",
    [
        # enabled: both records arrive, at debug level, under the dotted name
        ("logging.DEBUG", "logging.DEBUG", [RECORD, RECORD]),
        # disabled: nothing arrives
        ("logging.INFO", "logging.INFO", []),
        # the first answer is kept: later level changes are not seen
        ("logging.INFO", "logging.DEBUG", []),
        ("logging.DEBUG", "logging.ERROR", [RECORD, RECORD]),
    ],
)
def test_records_are_forwarded_by_the_cached_level(first_level, second_level, expected):
    script = SCRIPT.format(
        first_level=first_level, second_level=second_level, schema=_point_descriptor_set()
    )
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(expected)
