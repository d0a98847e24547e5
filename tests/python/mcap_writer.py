"""A small MCAP writer for test fixtures, written from the record layouts.

Every record is an opcode byte, a uint64 little-endian length and its
fields. The writer lays out a whole file from a list of data-section items
(schemas, channels, messages, attachments, metadata, chunks of those, raw
bytes) and a `Layout` that says which optional parts it has: chunks and
their compression, message indexes, chunk indexes, statistics, summary
offsets, schemas and channels repeated in the summary, padding after
records. It computes every offset, length and CRC, and remembers where each
record lies (`Built.spans`), so that damaged files can be made by patching
fields of a valid one, with the section CRCs recomputed or not.

Field values are written as given: ids, times and sizes may be out of range
for the reader on purpose, and every computed value can be overridden.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from enum import IntEnum

MAGIC = b"\x89MCAP0\r\n"


class Op(IntEnum):
    HEADER = 0x01
    FOOTER = 0x02
    SCHEMA = 0x03
    CHANNEL = 0x04
    MESSAGE = 0x05
    CHUNK = 0x06
    MESSAGE_INDEX = 0x07
    CHUNK_INDEX = 0x08
    ATTACHMENT = 0x09
    ATTACHMENT_INDEX = 0x0A
    STATISTICS = 0x0B
    METADATA = 0x0C
    METADATA_INDEX = 0x0D
    SUMMARY_OFFSET = 0x0E
    DATA_END = 0x0F


# Padding stands for fields a later writer may append: a reader must skip
# bytes it does not know at the end of a record. A message's data runs to
# the record's end and the footer sits at a fixed place before the closing
# magic, so neither can take any; the conformance files leave chunks, DataEnd
# and the records inside chunks unpadded too (their offsets and CRCs agree
# with exactly this set, padded with the bytes of PAD).
UNPADDED = frozenset({Op.MESSAGE, Op.CHUNK, Op.DATA_END, Op.FOOTER})
PAD = b"\x01\xff\xff"

# ---------------------------------------------------------------- fields


def u8(value: int) -> bytes:
    return struct.pack("<B", value)


def u16(value: int) -> bytes:
    return struct.pack("<H", value)


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def u64(value: int) -> bytes:
    return struct.pack("<Q", value)


def text(value: str | bytes) -> bytes:
    """A String: uint32 byte length, then UTF-8 bytes."""
    data = value.encode() if isinstance(value, str) else value
    return u32(len(data)) + data


def bytes32(data: bytes) -> bytes:
    return u32(len(data)) + data


def bytes64(data: bytes) -> bytes:
    return u64(len(data)) + data


def string_map(pairs: Mapping[str, str]) -> bytes:
    """Map<String, String>: uint32 byte length of the entries, then them."""
    body = b"".join(text(k) + text(v) for k, v in pairs.items())
    return u32(len(body)) + body


def id_map(pairs: Mapping[int, int]) -> bytes:
    """Map<uint16, uint64> (channel id -> count or offset)."""
    body = b"".join(u16(k) + u64(v) for k, v in pairs.items())
    return u32(len(body)) + body


def record(op: int, body: bytes, pad: bytes = b"", length: int | None = None) -> bytes:
    """One record; `length` overrides the length the record states."""
    body += pad
    return u8(op) + u64(len(body) if length is None else length) + body


# ---------------------------------------------------------------- record bodies


def header_body(profile: str = "", library: str = "") -> bytes:
    return text(profile) + text(library)


def footer_body(summary_start: int, summary_offset_start: int, summary_crc: int) -> bytes:
    return u64(summary_start) + u64(summary_offset_start) + u32(summary_crc)


def chunk_body(
    start_time: int, end_time: int, uncompressed_size: int, uncompressed_crc: int, compression: str, data: bytes
) -> bytes:
    return u64(start_time) + u64(end_time) + u64(uncompressed_size) + u32(uncompressed_crc) + text(compression) + bytes64(data)


def message_index_body(channel_id: int, entries: Iterable[tuple[int, int]]) -> bytes:
    body = b"".join(u64(t) + u64(offset) for t, offset in entries)
    return u16(channel_id) + u32(len(body)) + body


def chunk_index_body(
    start_time: int,
    end_time: int,
    chunk_start_offset: int,
    chunk_length: int,
    message_index_offsets: Mapping[int, int],
    message_index_length: int,
    compression: str,
    compressed_size: int,
    uncompressed_size: int,
) -> bytes:
    return (
        u64(start_time)
        + u64(end_time)
        + u64(chunk_start_offset)
        + u64(chunk_length)
        + id_map(message_index_offsets)
        + u64(message_index_length)
        + text(compression)
        + u64(compressed_size)
        + u64(uncompressed_size)
    )


def attachment_index_body(
    offset: int, length: int, log_time: int, create_time: int, data_size: int, name: str, media_type: str
) -> bytes:
    return u64(offset) + u64(length) + u64(log_time) + u64(create_time) + u64(data_size) + text(name) + text(media_type)


def statistics_body(
    message_count: int,
    schema_count: int,
    channel_count: int,
    attachment_count: int,
    metadata_count: int,
    chunk_count: int,
    message_start_time: int,
    message_end_time: int,
    channel_message_counts: Mapping[int, int],
) -> bytes:
    return (
        u64(message_count)
        + u16(schema_count)
        + u32(channel_count)
        + u32(attachment_count)
        + u32(metadata_count)
        + u32(chunk_count)
        + u64(message_start_time)
        + u64(message_end_time)
        + id_map(channel_message_counts)
    )


def metadata_index_body(offset: int, length: int, name: str) -> bytes:
    return u64(offset) + u64(length) + text(name)


def summary_offset_body(group_opcode: int, group_start: int, group_length: int) -> bytes:
    return u8(group_opcode) + u64(group_start) + u64(group_length)


def data_end_body(data_section_crc: int) -> bytes:
    return u32(data_section_crc)


# ---------------------------------------------------------------- data-section items


@dataclass(frozen=True)
class Schema:
    id: int
    name: str
    encoding: str
    data: bytes
    op = Op.SCHEMA

    def body(self) -> bytes:
        return u16(self.id) + text(self.name) + text(self.encoding) + bytes32(self.data)


@dataclass(frozen=True)
class Channel:
    id: int
    schema_id: int
    topic: str
    message_encoding: str
    metadata: Mapping[str, str] = field(default_factory=dict)
    op = Op.CHANNEL

    def body(self) -> bytes:
        return u16(self.id) + u16(self.schema_id) + text(self.topic) + text(self.message_encoding) + string_map(self.metadata)


@dataclass(frozen=True)
class Message:
    channel_id: int
    sequence: int
    log_time: int
    publish_time: int
    data: bytes
    op = Op.MESSAGE

    def body(self) -> bytes:
        return u16(self.channel_id) + u32(self.sequence) + u64(self.log_time) + u64(self.publish_time) + self.data


@dataclass(frozen=True)
class Attachment:
    log_time: int
    create_time: int
    name: str
    media_type: str
    data: bytes
    crc: int | None = None  # None: the CRC32 of the fields before it
    op = Op.ATTACHMENT

    def body(self) -> bytes:
        head = u64(self.log_time) + u64(self.create_time) + text(self.name) + text(self.media_type) + bytes64(self.data)
        return head + u32(zlib.crc32(head) if self.crc is None else self.crc)


@dataclass(frozen=True)
class Metadata:
    name: str
    metadata: Mapping[str, str]
    op = Op.METADATA

    def body(self) -> bytes:
        return text(self.name) + string_map(self.metadata)


@dataclass(frozen=True)
class Raw:
    """Bytes written as they are, in the data section or inside a chunk."""

    data: bytes


Record = Schema | Channel | Message | Attachment | Metadata


@dataclass(frozen=True)
class Chunk:
    """A chunk of schemas, channels and messages. Each of the computed
    header fields can be overridden; `payload` replaces the compressed
    records as they are written."""

    records: Sequence[Schema | Channel | Message | Raw]
    compression: str = ""
    start_time: int | None = None
    end_time: int | None = None
    uncompressed_size: int | None = None
    crc: int | None = None  # None: CRC32 of the records (0 with Layout.chunk_crc off)
    payload: bytes | None = None
    length: int | None = None  # the record's stated length


def compress(compression: str, data: bytes) -> bytes:
    if compression == "":
        return data
    if compression == "zstd":
        import zstandard

        return zstandard.ZstdCompressor().compress(data)
    if compression == "lz4":
        import lz4.frame

        return lz4.frame.compress(data)
    raise ValueError(f"no compressor for {compression!r}")


# ---------------------------------------------------------------- layout


@dataclass(frozen=True)
class Layout:
    """Which optional parts the file has. `chunk_messages` is used by
    `chunked()` to cut a plain record list into chunks."""

    profile: str = ""
    library: str = ""
    message_indexes: bool = False
    chunk_indexes: bool = False
    statistics: bool = False
    summary_offsets: bool = False
    # True: every schema / channel repeated in the summary; a set of ids:
    # only those (a summary that lacks some).
    repeat_schemas: bool | frozenset[int] = False
    repeat_channels: bool | frozenset[int] = False
    attachment_indexes: bool = False
    metadata_indexes: bool = False
    pad: bytes = b""
    data_crc: bool = True
    summary_crc: bool = True
    chunk_crc: bool = True


@dataclass(frozen=True)
class Span:
    """Where one record of the file lies. `kind` is the opcode's name
    ("CHUNK", "MESSAGE_INDEX", ...); `inner` lists the records of a chunk
    (offsets within its uncompressed records); `payload` is the absolute
    offset of a chunk's compressed records."""

    kind: str
    offset: int
    length: int
    section: str  # "data" or "summary" ("magic" for the two magics)
    chunk: int | None = None  # the chunk number, for chunks and their message indexes
    payload: int | None = None
    inner: tuple[tuple[str, int, int], ...] = ()

    @property
    def end(self) -> int:
        return self.offset + self.length


@dataclass(frozen=True)
class Built:
    data: bytes
    spans: tuple[Span, ...]
    messages: tuple[Message, ...]  # in file order
    chunk_messages: tuple[tuple[Message, ...], ...]  # messages of each chunk, in file order
    layout: Layout

    def find(self, kind: str, section: str | None = None) -> list[Span]:
        return [s for s in self.spans if s.kind == kind and (section is None or s.section == section)]

    def one(self, kind: str, section: str | None = None) -> Span:
        (span,) = self.find(kind, section)
        return span

    @property
    def data_end(self) -> Span:
        return self.one("DATA_END")

    @property
    def footer(self) -> Span:
        return self.one("FOOTER")

    def patched(self, offset: int, new: bytes, fix_crcs: bool = True) -> Built:
        """The file with `new` written over the bytes at `offset`, and the
        data-section and summary CRCs recomputed (where the layout computes
        them) so that only the patched field is wrong."""
        data = bytearray(self.data)
        data[offset : offset + len(new)] = new
        built = replace(self, data=bytes(data))
        return built.with_crcs() if fix_crcs else built

    def patched_field(self, offset: int, fmt: str, value: int, fix_crcs: bool = True) -> Built:
        return self.patched(offset, struct.pack("<" + fmt, value), fix_crcs)

    def with_crcs(self) -> Built:
        data = bytearray(self.data)
        end = self.data_end
        if self.layout.data_crc:
            data[end.offset + 9 : end.offset + 13] = u32(zlib.crc32(data[: end.offset]))
        footer = self.footer
        summary_start = struct.unpack_from("<Q", data, footer.offset + 9)[0]
        if self.layout.summary_crc:
            start = summary_start or footer.offset
            data[footer.offset + 25 : footer.offset + 29] = u32(zlib.crc32(data[start : footer.offset + 25]))
        return replace(self, data=bytes(data))


def chunk_records(records: Sequence[Schema | Channel | Message | Raw]) -> tuple[bytes, list[tuple[str, int, int]]]:
    out = bytearray()
    inner = []
    for item in records:
        at = len(out)
        if isinstance(item, Raw):
            out += item.data
            inner.append(("RAW", at, len(item.data)))
        else:
            out += record(item.op, item.body())
            inner.append((item.op.name, at, len(out) - at))
    return bytes(out), inner


def build(items: Sequence[Record | Chunk | Raw], layout: Layout = Layout()) -> Built:
    """Writes an MCAP file: magic, header, `items` in order, DataEnd, the
    summary the layout asks for, footer, magic."""
    pad = layout.pad
    out = bytearray(MAGIC)
    spans: list[Span] = [Span("MAGIC", 0, len(MAGIC), "magic")]

    def put(op: Op, body: bytes, section: str, length: int | None = None, **extra) -> Span:
        at = len(out)
        out.extend(record(op, body, b"" if op in UNPADDED else pad, length))
        span = Span(op.name, at, len(out) - at, section, **extra)
        spans.append(span)
        return span

    put(Op.HEADER, header_body(layout.profile, layout.library), "data")

    schemas: dict[int, Schema] = {}
    channels: dict[int, Channel] = {}
    messages: list[Message] = []
    chunk_messages: list[tuple[Message, ...]] = []
    counts: dict[int, int] = {}
    chunk_indexes: list[bytes] = []
    attachment_indexes: list[bytes] = []
    metadata_indexes: list[bytes] = []
    attachments = metadata = 0

    def note(item) -> None:
        if isinstance(item, Schema):
            schemas.setdefault(item.id, item)
        elif isinstance(item, Channel):
            channels.setdefault(item.id, item)
        elif isinstance(item, Message):
            messages.append(item)
            counts[item.channel_id] = counts.get(item.channel_id, 0) + 1

    for item in items:
        if isinstance(item, Raw):
            spans.append(Span("RAW", len(out), len(item.data), "data"))
            out += item.data
        elif isinstance(item, Chunk):
            number = len(chunk_messages)
            plain, inner = chunk_records(item.records)
            inside = [r for r in item.records if isinstance(r, Message)]
            for r in item.records:
                note(r)
            chunk_messages.append(tuple(inside))
            times = [m.log_time for m in inside]
            start = item.start_time if item.start_time is not None else min(times, default=0)
            end = item.end_time if item.end_time is not None else max(times, default=0)
            size = item.uncompressed_size if item.uncompressed_size is not None else len(plain)
            crc = item.crc if item.crc is not None else (zlib.crc32(plain) if layout.chunk_crc else 0)
            payload = item.payload if item.payload is not None else compress(item.compression, plain)
            body = chunk_body(start, end, size, crc, item.compression, payload)
            chunk_at = len(out)
            payload_at = chunk_at + 9 + len(body) - len(payload)
            chunk_span = put(Op.CHUNK, body, "data", item.length, chunk=number, payload=payload_at, inner=tuple(inner))
            index_offsets: dict[int, int] = {}
            index_start = len(out)
            if layout.message_indexes:
                entries: dict[int, list[tuple[int, int]]] = {}
                for r, (_, at, _) in zip(item.records, inner):
                    if isinstance(r, Message):
                        entries.setdefault(r.channel_id, []).append((r.log_time, at))
                for channel_id in sorted(entries):
                    index_offsets[channel_id] = len(out)
                    put(Op.MESSAGE_INDEX, message_index_body(channel_id, entries[channel_id]), "data", chunk=number)
            chunk_indexes.append(
                chunk_index_body(
                    start,
                    end,
                    chunk_at,
                    chunk_span.length,
                    index_offsets,
                    len(out) - index_start,
                    item.compression,
                    len(payload),
                    size,
                )
            )
        else:
            at = len(out)
            span = put(item.op, item.body(), "data")
            note(item)
            if isinstance(item, Attachment):
                attachments += 1
                attachment_indexes.append(
                    attachment_index_body(
                        at, span.length, item.log_time, item.create_time, len(item.data), item.name, item.media_type
                    )
                )
            elif isinstance(item, Metadata):
                metadata += 1
                metadata_indexes.append(metadata_index_body(at, span.length, item.name))

    put(Op.DATA_END, data_end_body(zlib.crc32(out) if layout.data_crc else 0), "data")

    groups: list[tuple[Op, list[bytes]]] = []
    def repeated(wanted: bool | frozenset[int], records: dict) -> list[bytes]:
        return [r.body() for i, r in records.items() if wanted is True or (wanted and i in wanted)]

    groups.append((Op.SCHEMA, repeated(layout.repeat_schemas, schemas)))
    groups.append((Op.CHANNEL, repeated(layout.repeat_channels, channels)))
    if layout.statistics:
        times = [m.log_time for m in messages]
        stats = statistics_body(
            len(messages),
            len(schemas),
            len(channels),
            attachments,
            metadata,
            len(chunk_messages),
            min(times, default=0),
            max(times, default=0),
            dict(sorted(counts.items())),
        )
        groups.append((Op.STATISTICS, [stats]))
    if layout.chunk_indexes:
        groups.append((Op.CHUNK_INDEX, chunk_indexes))
    if layout.attachment_indexes:
        groups.append((Op.ATTACHMENT_INDEX, attachment_indexes))
    if layout.metadata_indexes:
        groups.append((Op.METADATA_INDEX, metadata_indexes))

    summary_start = len(out)
    placed: list[tuple[Op, int, int]] = []
    for op, bodies in groups:
        if not bodies:
            continue
        group_at = len(out)
        for body in bodies:
            put(op, body, "summary")
        placed.append((op, group_at, len(out) - group_at))
    summary_offset_start = len(out)
    if layout.summary_offsets:
        for op, group_at, group_length in placed:
            put(Op.SUMMARY_OFFSET, summary_offset_body(op, group_at, group_length), "summary")
    if summary_offset_start == len(out):
        summary_offset_start = 0
    if summary_start == len(out):
        summary_start = 0
    footer_at = len(out)
    head = record(Op.FOOTER, footer_body(summary_start, summary_offset_start, 0))[:-4]
    crc = zlib.crc32(out[summary_start or footer_at :] + head) if layout.summary_crc else 0
    put(Op.FOOTER, footer_body(summary_start, summary_offset_start, crc), "summary")
    spans.append(Span("MAGIC", len(out), len(MAGIC), "magic"))
    out += MAGIC
    return Built(bytes(out), tuple(spans), tuple(messages), tuple(chunk_messages), layout)


def chunked(
    records: Sequence[Schema | Channel | Message],
    per_chunk: int | None = None,
    compressions: Sequence[str] = ("",),
) -> list[Chunk]:
    """`records` in chunks of `per_chunk` messages (all in one chunk if
    None), the compressions taken in turn. A schema or channel goes into the
    chunk of the message that follows it."""
    chunks: list[Chunk] = []
    current: list[Schema | Channel | Message] = []
    held = 0
    for r in records:
        current.append(r)
        if isinstance(r, Message):
            held += 1
            if per_chunk is not None and held == per_chunk:
                chunks.append(Chunk(current, compressions[len(chunks) % len(compressions)]))
                current, held = [], 0
    if current:
        chunks.append(Chunk(current, compressions[len(chunks) % len(compressions)]))
    return chunks
