"""A small ROS 1 bag (format 2.0) writer for test fixtures and benchmarks,
written from the record layouts.

Every record is a uint32 header length, a header of fields (each a uint32
length, then "name=value"), a uint32 data length and the data. A bag is laid
out as a recorder lays it out: the magic line, the bag header record padded
to 4096 bytes, chunks (each holding the connection records of connections
first used in it and the message data records) each followed by one index
data record per connection, and, once closed, the index: every connection
record, then one chunk info record per chunk, with the bag header rewritten
to say where the index lies.

`build` lays out a whole bag in memory and remembers where each record and
each of its header fields lies (`Built.spans`), so that damaged bags can be
made by patching a field of a valid one. `BagFile` streams a large bag to a
file, closing a chunk whenever it holds a threshold of bytes, as recorders do.
"""

from __future__ import annotations

import bz2
import struct
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, replace
from enum import IntEnum
from typing import BinaryIO

MAGIC = b"#ROSBAG V2.0\n"
HEADER_SIZE = 4096  # the bag header record and its padding, from byte 0


class Op(IntEnum):
    MESSAGE_DATA = 0x02
    BAG_HEADER = 0x03
    INDEX_DATA = 0x04
    CHUNK = 0x05
    CHUNK_INFO = 0x06
    CONNECTION = 0x07


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def u64(value: int) -> bytes:
    return struct.pack("<Q", value)


def bag_time(ns: int) -> bytes:
    """A time as bags keep it: seconds, then nanoseconds."""
    return struct.pack("<II", ns // 1_000_000_000, ns % 1_000_000_000)


Fields = Sequence[tuple[str, bytes]]


def header(fields: Fields) -> bytes:
    out = bytearray()
    for name, value in fields:
        out += u32(len(name) + 1 + len(value)) + name.encode() + b"=" + value
    return bytes(out)


def record(fields: Fields, data: bytes) -> bytes:
    h = header(fields)
    return u32(len(h)) + h + u32(len(data)) + data


def field_offsets(fields: Fields) -> dict[str, int]:
    """Where each field's value lies, from the record's start."""
    at, out = 4, {}
    for name, value in fields:
        out[name] = at + 4 + len(name) + 1
        at += 4 + len(name) + 1 + len(value)
    return out


# ---------------------------------------------------------------- records


@dataclass(frozen=True)
class Connection:
    id: int
    topic: str
    type: str
    definition: str
    md5sum: str = "0" * 32
    callerid: str | None = "/recorder"

    def record(self) -> tuple[Fields, bytes]:
        data = [("topic", self.topic.encode()), ("type", self.type.encode()), ("md5sum", self.md5sum.encode()),
                ("message_definition", self.definition.encode())]
        if self.callerid is not None:
            data.append(("callerid", self.callerid.encode()))
        return [("op", bytes([Op.CONNECTION])), ("conn", u32(self.id)), ("topic", self.topic.encode())], header(data)


@dataclass(frozen=True)
class Message:
    conn: int
    time: int  # nanoseconds
    data: bytes

    def record(self) -> tuple[Fields, bytes]:
        return [("op", bytes([Op.MESSAGE_DATA])), ("conn", u32(self.conn)), ("time", bag_time(self.time))], self.data


def compress(compression: str, data: bytes) -> bytes:
    if compression == "bz2":
        return bz2.compress(data)
    if compression == "lz4":
        import lz4.frame

        return lz4.frame.compress(data)
    if compression == "none":
        return data
    raise ValueError(f"no compression {compression!r}")


@dataclass(frozen=True)
class Raw:
    """Bytes written into a chunk as they are (a damaged record)."""

    data: bytes


@dataclass(frozen=True)
class Chunk:
    messages: tuple[Message | Raw, ...]
    compression: str = "none"
    stored: bytes | None = None  # the chunk's data as stored, instead of its records compressed
    size: int | None = None  # the declared size, instead of its records' size


# ---------------------------------------------------------------- a whole bag in memory


@dataclass(frozen=True)
class Span:
    kind: str  # an Op name, or "MAGIC"
    offset: int
    length: int
    fields: dict[str, int] = field(default_factory=dict, compare=False)  # name -> offset of the value
    chunk: int | None = None  # the chunk it belongs to (a chunk, its index data, its chunk info)
    section: str = "data"  # "data", or "index" for the records at index_pos

    data_length_at: int = 0  # where its data length lies

    @property
    def end(self) -> int:
        return self.offset + self.length


@dataclass(frozen=True)
class Built:
    data: bytes
    spans: tuple[Span, ...]
    messages: tuple[Message, ...]  # in file order
    chunk_messages: tuple[tuple[Message, ...], ...]
    index_pos: int  # 0 when not closed

    def find(self, kind: str, section: str | None = None) -> list[Span]:
        return [s for s in self.spans if s.kind == kind and (section is None or s.section == section)]

    def patched(self, offset: int, new: bytes) -> Built:
        data = bytearray(self.data)
        data[offset : offset + len(new)] = new
        return replace(self, data=bytes(data))

    def patched_field(self, offset: int, fmt: str, value: int) -> Built:
        return self.patched(offset, struct.pack("<" + fmt, value))


def bag_header(index_pos: int, conns: int, chunks: int) -> bytes:
    fields = [("index_pos", u64(index_pos)), ("conn_count", u32(conns)), ("chunk_count", u32(chunks)),
              ("op", bytes([Op.BAG_HEADER]))]
    h = header(fields)
    padding = HEADER_SIZE - len(MAGIC) - 4 - len(h) - 4
    return record(fields, b" " * padding)


def build(connections: Sequence[Connection], chunks: Sequence[Chunk], closed: bool = True) -> Built:
    """A bag of `chunks`, closed (with its index) or as a recorder that
    stopped leaves it (no index, the bag header's index_pos 0)."""
    out = bytearray(MAGIC)
    spans: list[Span] = [Span("MAGIC", 0, len(MAGIC))]
    by_id = {c.id: c for c in connections}

    def add(kind: str, fields: Fields, data: bytes, chunk: int | None = None, section: str = "data") -> None:
        at = len(out)
        h = header(fields)
        out.extend(record(fields, data))
        offsets = {name: at + o for name, o in field_offsets(fields).items()}
        spans.append(Span(kind, at, len(out) - at, offsets, chunk, section, at + 4 + len(h)))

    head_fields = [("index_pos", u64(0)), ("conn_count", u32(0)), ("chunk_count", u32(0)), ("op", bytes([Op.BAG_HEADER]))]
    add("BAG_HEADER", head_fields, b" " * (HEADER_SIZE - len(MAGIC) - 8 - len(header(head_fields))))
    written: set[int] = set()
    infos = []
    for k, chunk in enumerate(chunks):
        records = bytearray()
        index: dict[int, list[tuple[int, int]]] = {}
        for m in chunk.messages:
            if isinstance(m, Raw):
                records += m.data
                continue
            if m.conn not in written and m.conn in by_id:
                written.add(m.conn)
                records += record(*by_id[m.conn].record())
            index.setdefault(m.conn, []).append((m.time, len(records)))
            records += record(*m.record())
        pos = len(out)
        stored = compress(chunk.compression, bytes(records)) if chunk.stored is None else chunk.stored
        size = len(records) if chunk.size is None else chunk.size
        add("CHUNK", [("op", bytes([Op.CHUNK])), ("compression", chunk.compression.encode()), ("size", u32(size))],
            stored, chunk=k)
        for conn in sorted(index):
            entries = b"".join(bag_time(t) + u32(o) for t, o in index[conn])
            add("INDEX_DATA", [("op", bytes([Op.INDEX_DATA])), ("ver", u32(1)), ("conn", u32(conn)),
                               ("count", u32(len(index[conn])))], entries, chunk=k)
        times = [m.time for m in chunk.messages if isinstance(m, Message)] or [0]
        infos.append((pos, min(times), max(times), {c: len(v) for c, v in index.items()}))
    index_pos = 0
    if closed:
        index_pos = len(out)
        for c in connections:
            add("CONNECTION", *c.record(), section="index")
        for k, (pos, start, end, counts) in enumerate(infos):
            data = b"".join(u32(c) + u32(n) for c, n in sorted(counts.items()))
            add("CHUNK_INFO", [("op", bytes([Op.CHUNK_INFO])), ("ver", u32(1)), ("chunk_pos", u64(pos)),
                               ("start_time", bag_time(start)), ("end_time", bag_time(end)),
                               ("count", u32(len(counts)))], data, chunk=k, section="index")
        head = spans[1]
        out[head.offset : head.end] = bag_header(index_pos, len(connections), len(chunks))
    kept = [tuple(m for m in c.messages if isinstance(m, Message)) for c in chunks]
    return Built(bytes(out), tuple(spans), tuple(m for c in kept for m in c), tuple(kept), index_pos)


# ---------------------------------------------------------------- a large bag streamed to a file


class BagFile:
    """Writes a bag to `stream` as a recorder does: messages gathered into
    chunks of about `chunk_size` bytes, each chunk written when full, the
    index when closed."""

    def __init__(self, stream: BinaryIO, compression: str = "none", chunk_size: int = 768 * 1024) -> None:
        self.stream = stream
        self.compression = compression
        self.chunk_size = chunk_size
        self.connections: list[Connection] = []
        self._written: set[int] = set()
        self._records = bytearray()
        self._index: dict[int, list[tuple[int, int]]] = {}
        self._infos: list[tuple[int, int, int, dict[int, int]]] = []
        stream.write(MAGIC + bag_header(0, 0, 0))

    def add_connection(self, connection: Connection) -> None:
        self.connections.append(connection)

    def write(self, conn: int, time: int, data: bytes) -> None:
        if conn not in self._written:
            self._written.add(conn)
            self._records += record(*next(c for c in self.connections if c.id == conn).record())
        self._index.setdefault(conn, []).append((time, len(self._records)))
        self._records += record(*Message(conn, time, data).record())
        if len(self._records) >= self.chunk_size:
            self._close_chunk()

    def _close_chunk(self) -> None:
        if not self._index:
            return
        pos = self.stream.tell()
        self.stream.write(record([("op", bytes([Op.CHUNK])), ("compression", self.compression.encode()),
                                  ("size", u32(len(self._records)))], compress(self.compression, bytes(self._records))))
        times = []
        for conn in sorted(self._index):
            entries = self._index[conn]
            times += [t for t, _ in entries]
            self.stream.write(record([("op", bytes([Op.INDEX_DATA])), ("ver", u32(1)), ("conn", u32(conn)),
                                      ("count", u32(len(entries)))], b"".join(bag_time(t) + u32(o) for t, o in entries)))
        self._infos.append((pos, min(times), max(times), {c: len(v) for c, v in self._index.items()}))
        self._records = bytearray()
        self._index = {}

    def close(self) -> None:
        self._close_chunk()
        index_pos = self.stream.tell()
        for c in self.connections:
            self.stream.write(record(*c.record()))
        for pos, start, end, counts in self._infos:
            data = b"".join(u32(c) + u32(n) for c, n in sorted(counts.items()))
            self.stream.write(record([("op", bytes([Op.CHUNK_INFO])), ("ver", u32(1)), ("chunk_pos", u64(pos)),
                                      ("start_time", bag_time(start)), ("end_time", bag_time(end)),
                                      ("count", u32(len(counts)))], data))
        self.stream.seek(len(MAGIC))
        self.stream.write(bag_header(index_pos, len(self.connections), len(self._infos)))
        self.stream.seek(0, 2)


def messages_of(built: Built, chunks: Iterable[int]) -> tuple[Message, ...]:
    return tuple(m for k in chunks for m in built.chunk_messages[k])
