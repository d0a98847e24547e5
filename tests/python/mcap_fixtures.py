"""Small MCAP recordings written for the plug-in and command-line tests.

Every recording is a list of channels; each channel has a schema (encoding,
name, text) and a list of (log time, payload) messages. Payloads are
written by hand as CDR words so that the expected values are plain to see.
"""

from __future__ import annotations

import struct
from pathlib import Path

import pytest

pytest.importorskip("mcap")
from mcap.writer import Writer  # noqa: E402

LE = b"\x00\x01\x00\x00"  # CDR little-endian encapsulation header

POINT = "float64 x\nfloat64 y\nfloat32[] samples\nuint8[] blob\n"


def point(x: float, y: float, samples=(), blob=b"") -> bytes:
    body = struct.pack("<dd", x, y)
    body += struct.pack(f"<I{len(samples)}f", len(samples), *samples)
    body += struct.pack("<I", len(blob)) + blob
    return LE + body


def count(n: int) -> bytes:
    return LE + struct.pack("<i", n)


def write_recording(path: Path, channels, chunk_size: int = 1 << 20, chunked: bool = True) -> Path:
    """`channels`: (topic, schema encoding, schema name, schema text,
    message encoding, [(log time, payload), ...]); channels with the same
    schema name share one schema record."""
    with open(path, "wb") as stream:
        writer = Writer(stream, chunk_size=chunk_size, use_chunking=chunked)
        writer.start(profile="ros2", library="tarnwell tests")
        schemas: dict[str, int] = {}
        events = []
        for topic, schema_encoding, schema_name, text, message_encoding, messages in channels:
            if schema_name not in schemas:
                data = text if isinstance(text, bytes) else text.encode()
                schemas[schema_name] = writer.register_schema(schema_name, schema_encoding, data)
            channel_id = writer.register_channel(topic, message_encoding, schemas[schema_name])
            events += [(t, channel_id, payload) for t, payload in messages]
        for sequence, (t, channel_id, payload) in enumerate(sorted(events, key=lambda e: (e[0], e[1]))):
            writer.add_message(channel_id, log_time=t, data=payload, publish_time=t, sequence=sequence)
        writer.finish()
    return path


SECOND = 1_000_000_000


def mixed_recording(path: Path) -> Path:
    """Two CDR topics sharing one schema, a counter, a channel whose schema
    does not parse, a FlatBuffers channel (an encoding tarnwell does not decode) and
    one payload that does not decode. Times are whole seconds."""
    nan, inf = float("nan"), float("inf")
    return write_recording(
        path,
        [
            ("/a", "ros2msg", "test/msg/Point", POINT, "cdr",
             [(1 * SECOND, point(1.0, 2.0, (0.5, nan), b"\x00\xffab")), (3 * SECOND, point(3.0, -inf))]),
            ("/b", "ros2msg", "test/msg/Point", POINT, "cdr", [(2 * SECOND, point(inf, nan, (inf, -inf)))]),
            ("/count", "ros2msg", "test/msg/Count", "int32 n\n", "cdr",
             [(t * SECOND, count(t)) for t in range(1, 6)] + [(6 * SECOND, LE + b"\x01")]),
            ("/broken", "omgidl", "test::Broken", "struct Broken { long", "cdr", [(2 * SECOND, count(1))]),
            ("/flat", "flatbuffer", "Thing", b"\x00\x01", "flatbuffer", [(4 * SECOND, b"\x04\x00\x00\x00")]),
        ],
    )


def truncated(source: Path, target: Path, keep: float = 0.6) -> Path:
    data = source.read_bytes()
    target.write_bytes(data[: int(len(data) * keep)])
    return target
