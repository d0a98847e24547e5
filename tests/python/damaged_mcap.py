"""Damaged MCAP files made from one small valid recording, and the runner
that reads each through every entry point in a child process.

The recording: 2 schemas, 3 channels, 18 messages in 6 chunks (zstd, lz4,
uncompressed, twice over) with message indexes, a metadata record and an
attachment between the chunks, and a full summary (INDEXED); or the same
without a summary (STREAMED), so that a reader must walk it front to back.
Chunks lie in log-time order, so "the messages before the damage" are the
same in file order and in log-time order.

Each `Case` says what a reader must do with its file:
  REPORT  raise RecordingError (or list the loss in Tables.failures or
          Tables.problems, or exit
          non-zero), after yielding at least `lower`;
  FINE    read every message of `allowed`, with no error;
  EITHER  one of the two: the damage lies where a reader may not need to
          look (a message index, a summary it can do without), but whatever
          it yields must still be right, complete up to `lower`, and in order.
In every outcome a message that is yielded is one of `allowed`, none twice.

Run as a script, this module is the child: `python damaged_mcap.py
MANIFEST RESULTS` reads each case file listed in MANIFEST under a 1 GiB
address-space limit through `open_recording(...).messages()`,
`read_messages`, `read_tables` and the `cat`, `info` and `export`
commands, and writes one JSON line per case to RESULTS (a "begin" line
first, so that the parent can tell which case hung or crashed).
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass, replace
from functools import cache

from mcap_writer import (
    Attachment,
    Built,
    Channel,
    Chunk,
    Layout,
    Message,
    Metadata,
    Op,
    Raw,
    Schema,
    build,
    record,
    u16,
    text,
    u32,
)

REPORT, FINE, EITHER = "report", "fine", "either"

# ---------------------------------------------------------------- the valid recording

LE = b"\x00\x01\x00\x00"
T0 = 1_700_000_000 * 1_000_000_000
STEP = 10_000_000

SCHEMAS = (
    Schema(1, "test_msgs/msg/Sample", "ros2msg", b"int32 n\nstring s\n"),
    Schema(2, "test_msgs/msg/Reading", "ros2msg", b"uint16 k\nfloat64 x\n"),
)
CHANNELS = (
    Channel(1, 1, "/alpha", "cdr"),
    Channel(2, 2, "/beta", "cdr", {"unit": "m"}),
    Channel(3, 1, "/gamma", "cdr"),
)
TOPICS = {c.id: c.topic for c in CHANNELS}


def value(i: int, channel_id: int) -> dict:
    return {"k": i, "x": i + 0.5} if channel_id == 2 else {"n": i, "s": f"m{i}"}


def payload(i: int, channel_id: int) -> bytes:
    if channel_id == 2:
        return LE + struct.pack("<H6xd", i, i + 0.5)
    s = f"m{i}".encode() + b"\x00"
    return LE + struct.pack("<iI", i, len(s)) + s


MESSAGES = tuple(Message(1 + i % 3, 1 + i // 3, T0 + i * STEP, T0 + i * STEP - 1, payload(i, 1 + i % 3)) for i in range(18))
COMPRESSIONS = ("zstd", "lz4", "", "zstd", "lz4", "")
METADATA = Metadata("calibration", {"camera": "front", "k": "1.5"})
ATTACHMENT = Attachment(T0, T0, "notes.txt", "text/plain", b"taken on a dry day\n")

INDEXED = Layout(
    profile="ros2",
    library="tarnwell tests",
    message_indexes=True,
    chunk_indexes=True,
    statistics=True,
    summary_offsets=True,
    repeat_schemas=True,
    repeat_channels=True,
    attachment_indexes=True,
    metadata_indexes=True,
)
STREAMED = Layout(profile="ros2", library="tarnwell tests", message_indexes=True)


def base_chunks() -> list[Chunk]:
    chunks = []
    for k in range(6):
        records: list = [*SCHEMAS, *CHANNELS] if k == 0 else []
        chunks.append(Chunk(records + list(MESSAGES[3 * k : 3 * k + 3]), COMPRESSIONS[k]))
    return chunks


def recording(layout: Layout = INDEXED, chunks: list[Chunk] | None = None) -> Built:
    c = base_chunks() if chunks is None else chunks
    return build([c[0], c[1], METADATA, c[2], c[3], ATTACHMENT, c[4], c[5]], layout)


@cache
def base(layout: Layout = INDEXED) -> Built:
    return recording(layout)


# ---------------------------------------------------------------- cases


@dataclass(frozen=True)
class Case:
    name: str
    data: bytes
    outcome: str
    lower: tuple[Message, ...] = ()  # must be yielded before any error
    allowed: tuple[Message, ...] = ()  # may be yielded
    mention: tuple[str, ...] = ()  # regexes the error text must each match
    budget: float | None = None  # seconds for all entry points; None: by size

    @property
    def seconds(self) -> float:
        # A few seconds for the six entry points, more for a bigger file.
        return self.budget if self.budget is not None else 3.0 + 2.0 * len(self.data) / 1e6


def chunk_span(b: Built, k: int):
    return b.find("CHUNK")[k]


def chunks_before(b: Built, k: int) -> tuple[Message, ...]:
    return tuple(m for chunk in b.chunk_messages[:k] for m in chunk)


def complete_before(b: Built, offset: int) -> tuple[Message, ...]:
    """The messages of the chunks that end at or before `offset`."""
    return tuple(m for span in b.find("CHUNK") if span.end <= offset for m in b.chunk_messages[span.chunk])


def case(name: str, b: Built, outcome: str, lower=(), **extra) -> Case:
    return Case(name, b.data, outcome, tuple(lower), b.messages, **extra)


def cut_cases() -> list[Case]:
    """The indexed recording cut at every record boundary and in the middle
    of every record, past its first 40 bytes (the short files cover those)."""
    b = base()
    points: dict[int, str] = {}
    for span in b.spans:
        if span.kind == "MAGIC" and span.offset == 0:
            continue
        points.setdefault(span.offset, f"before-{span.kind}")
        points.setdefault(span.offset + span.length // 2, f"inside-{span.kind}")
    points[len(b.data) - 1] = "inside-MAGIC"
    # A cut after the data section's end loses the summary only: every
    # message can still be read, and a reader may say the file is cut or not.
    data_end = next(s.offset for s in b.spans if s.kind == "DATA_END")
    return [
        Case(f"cut-{at}-{where}", b.data[:at], EITHER if at >= data_end else REPORT, complete_before(b, at), b.messages)
        for at, where in sorted(points.items())
        if at > 40
    ]


FOREIGN = {
    "empty": b"",
    "text": b"robot log, 40 bytes of plain text......\n",
    "png": b"\x89PNG\r\n\x1a\n" + bytes(24),
    "rosbag": b"#ROSBAG V2.0\n" + bytes(20),
    "sqlite": b"SQLite format 3\x00" + bytes(24),
    "magic-twice": b"\x89MCAP0\r\n" * 2,
    "magic-then-zeros": b"\x89MCAP0\r\n" + bytes(32),
    "magic-then-ones": b"\x89MCAP0\r\n" + b"\xff" * 32,
    "wrong-version": b"\x89MCAP1\r\n" + base().data[8:40],
}


def short_cases() -> list[Case]:
    """Files of 0 to 40 bytes: the recording's first bytes (the magic alone
    at 8), and files of other kinds."""
    data = base().data
    cases = [Case(f"first-{n}-bytes", data[:n], REPORT) for n in range(41)]
    return cases + [Case(f"foreign-{name}", d, REPORT) for name, d in FOREIGN.items()]


HUGE = 2**64 - 1
LENGTHS = {"huge": lambda n: HUGE, "flipped": lambda n: n ^ (1 << 40), "zero": lambda n: 0}

# The record of each kind whose length is damaged: the middle chunk and its
# message indexes, the first of the others.
_DATA_KINDS = ("HEADER", "CHUNK", "MESSAGE_INDEX", "METADATA", "ATTACHMENT", "DATA_END")
_SUMMARY_KINDS = (
    "SCHEMA",
    "CHANNEL",
    "STATISTICS",
    "CHUNK_INDEX",
    "ATTACHMENT_INDEX",
    "METADATA_INDEX",
    "SUMMARY_OFFSET",
)


def _target(b: Built, kind: str):
    if kind == "CHUNK_INDEX":
        return b.find(kind)[2]
    if kind in ("CHUNK", "MESSAGE_INDEX"):
        return next(s for s in b.find(kind) if s.chunk == 2)
    if kind in ("SCHEMA", "CHANNEL"):
        return b.find(kind, "summary")[0]
    return b.find(kind)[0]


def length_cases() -> list[Case]:
    """Huge, flipped and zero lengths in one record of each kind. Streamed,
    every damage is in the reader's way; indexed, the data section's may be
    passed over, and a summary the reader cannot use leaves it the data
    section to read whole."""
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        b = base(layout)
        kinds = _DATA_KINDS + ("FOOTER",) + (_SUMMARY_KINDS if layout is INDEXED else ())
        for kind in kinds:
            span = _target(b, kind)
            (length,) = struct.unpack_from("<Q", b.data, span.offset + 1)
            for how, change in LENGTHS.items():
                damaged = b.patched_field(span.offset + 1, "Q", change(length))
                if span.section == "summary":
                    outcome, lower = EITHER, b.messages
                elif layout is STREAMED:
                    outcome, lower = REPORT, complete_before(b, span.offset)
                elif kind == "HEADER":
                    outcome, lower = EITHER, ()
                elif kind in ("CHUNK", "MESSAGE_INDEX"):  # a reader by index may stop at the chunk
                    outcome, lower = EITHER, chunks_before(b, 2)
                else:
                    outcome, lower = EITHER, complete_before(b, span.offset)
                cases.append(case(f"{base_name}-{how}-length-{kind}", damaged, outcome, lower))
    return cases


def _chunk_fields(b: Built, k: int) -> dict[str, tuple[int, str]]:
    """Offsets and formats of the header fields of chunk `k`."""
    span = chunk_span(b, k)
    at = span.offset + 9
    (name_length,) = struct.unpack_from("<I", b.data, at + 28)
    return {
        "uncompressed_size": (at + 16, "Q"),
        "crc": (at + 24, "I"),
        "compression_length": (at + 28, "I"),
        "compression": (at + 32, f"{name_length}s"),
        "records_length": (at + 32 + name_length, "Q"),
    }


def chunk_cases() -> list[Case]:
    """A chunk's own header fields wrong, and chunk contents that do not
    match their CRC: every reader reads the chunk, so every reader must
    find out (a reader that did not check the CRC would yield a message
    whose payload is not the one written). In the indexed file the chunk
    index says the same as the chunk, so that the chunk is wrong, not the
    two at odds (the chunk index cases are that)."""
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        b = base(layout)
        for k in (2, 3, 4):  # uncompressed, zstd, lz4
            kind = COMPRESSIONS[k] or "plain"
            fields = _chunk_fields(b, k)
            index = _chunk_index_fields(b, k) if layout is INDEXED else {}
            (size,) = struct.unpack_from("<Q", b.data, fields["uncompressed_size"][0])
            (stored,) = struct.unpack_from("<Q", b.data, fields["records_length"][0])
            changes = {
                "uncompressed-size-huge": ("uncompressed_size", HUGE),
                "uncompressed-size-flipped": ("uncompressed_size", size ^ (1 << 40)),
                "uncompressed-size-short": ("uncompressed_size", size - 1),
                "uncompressed-size-long": ("uncompressed_size", size + 1),
                "records-length-huge": ("records_length", HUGE),
                "records-length-flipped": ("records_length", stored ^ (1 << 33)),
                "compression-length-huge": ("compression_length", 0xFFFFFFFF),
            }
            if k != 2:
                changes["unknown-compression"] = ("compression", {"zstd": b"zst9", "lz4": b"lz9"}[COMPRESSIONS[k]])
            for how, (name, new) in changes.items():
                damaged = b
                for where in (fields, index):
                    if name in where:
                        offset, fmt = where[name]
                        damaged = damaged.patched(offset, new) if isinstance(new, bytes) else damaged.patched_field(offset, fmt, new)
                cases.append(case(f"{base_name}-chunk-{kind}-{how}", damaged, REPORT, chunks_before(b, k)))
            # One byte of the stored records changed: the last byte of the
            # last message's payload when uncompressed, inside the
            # compressed frame otherwise.
            span = chunk_span(b, k)
            at = span.end - 1 if k == 2 else span.payload + stored // 2
            damaged = b.patched(at, bytes([b.data[at] ^ 0x5A]))
            cases.append(case(f"{base_name}-chunk-{kind}-crc-mismatch", damaged, REPORT, chunks_before(b, k)))
    return cases


def _chunk_index_fields(b: Built, k: int) -> dict[str, tuple[int, str]]:
    span = b.find("CHUNK_INDEX")[k]
    at = span.offset + 9
    (map_length,) = struct.unpack_from("<I", b.data, at + 32)
    end = span.end - len(b.layout.pad)
    return {
        "start_time": (at, "Q"),
        "end_time": (at + 8, "Q"),
        "chunk_start_offset": (at + 16, "Q"),
        "chunk_length": (at + 24, "Q"),
        "map_length": (at + 32, "I"),
        "first_map_key": (at + 36, "H"),
        "first_map_offset": (at + 38, "Q"),
        "message_index_length": (at + 36 + map_length, "Q"),
        "compression": (at + 36 + map_length + 12, f"{struct.unpack_from('<I', b.data, at + 36 + map_length + 8)[0]}s"),
        "records_length": (end - 16, "Q"),  # the chunk's compressed size
        "compressed_size": (end - 16, "Q"),
        "uncompressed_size": (end - 8, "Q"),
    }


def chunk_index_cases() -> list[Case]:
    """The third chunk index wrong, with the summary CRC recomputed so that
    only the field lies: a reader that follows it must notice where it
    leads (or read the data section instead), never yield another chunk's
    messages twice, never allocate what the index claims, never yield out
    of log-time order."""
    b = base()
    f = _chunk_index_fields(b, 2)
    chunk = chunk_span(b, 2)
    changes = {
        "offset-huge": ("chunk_start_offset", HUGE),
        "offset-past-end": ("chunk_start_offset", len(b.data) + 100),
        "offset-at-message-index": ("chunk_start_offset", b.find("MESSAGE_INDEX")[0].offset),
        "offset-inside-chunk": ("chunk_start_offset", chunk.offset + 1),
        "offset-of-first-chunk": ("chunk_start_offset", chunk_span(b, 0).offset),
        "length-huge": ("chunk_length", HUGE),
        "length-zero": ("chunk_length", 0),
        "compressed-size-huge": ("compressed_size", HUGE),
        "uncompressed-size-huge": ("uncompressed_size", 1 << 40),
        "message-index-offset-huge": ("first_map_offset", HUGE),
        "message-index-offset-at-chunk": ("first_map_offset", chunk.offset),
        "message-index-length-huge": ("message_index_length", HUGE),
        "map-length-huge": ("map_length", 0xFFFFFFFF),
        "times-later-than-messages": ("start_time", T0 + 1000 * STEP),
        "times-earlier-than-messages": ("end_time", T0),
    }
    cases = []
    for how, (name, new) in changes.items():
        offset, fmt = f[name]
        damaged = b.patched_field(offset, fmt, new)
        if name == "start_time":  # a range that holds no message of the chunk
            damaged = damaged.patched_field(f["end_time"][0], "Q", new + STEP)
        lower = b.messages if name == "map_length" else chunks_before(b, 2)
        cases.append(case(f"indexed-chunk-index-{how}", damaged, EITHER, lower))
    return cases


def message_index_cases() -> list[Case]:
    """A message index of the third chunk wrong (the record itself sound):
    a reader may not use message indexes at all, but one that does must not
    be misled."""
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        b = base(layout)
        span = [s for s in b.find("MESSAGE_INDEX") if s.chunk == 2][0]
        at = span.offset + 9
        changes = {
            "entries-length-huge": (at + 2, "I", 0xFFFFFFFF),
            "entries-length-odd": (at + 2, "I", 15),
            "entry-offset-huge": (at + 14, "Q", HUGE),
            "entry-offset-inside-record": (at + 14, "Q", 1),
            "entry-time-later": (at + 6, "Q", T0 + 1000 * STEP),
            "channel-unknown": (at, "H", 99),
        }
        lower = chunks_before(b, 2)
        for how, (offset, fmt, new) in changes.items():
            cases.append(case(f"{base_name}-message-index-{how}", b.patched_field(offset, fmt, new), EITHER, lower))
    return cases


def footer_cases() -> list[Case]:
    """A footer that points nowhere useful: the summary cannot be used, the
    data section is whole, so every message can still be read."""
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        b = base(layout)
        at = b.footer.offset + 9
        changes = {
            "summary-start-huge": (at, HUGE),
            "summary-start-in-data": (at, chunk_span(b, 1).offset),
            "summary-start-at-footer": (at, b.footer.offset),
            "summary-offset-start-huge": (at + 8, HUGE),
            "summary-offset-start-in-data": (at + 8, chunk_span(b, 1).offset),
        }
        for how, (offset, new) in changes.items():
            cases.append(case(f"{base_name}-footer-{how}", b.patched_field(offset, "Q", new), EITHER, b.messages))
    return cases


def crc_cases() -> list[Case]:
    """Section CRCs that do not match: the data is whole (a data-section
    CRC says nothing a reader by index must check), so a reader either
    reads it all or reports."""
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        b = base(layout)
        end = b.data_end.offset + 9
        wrong = b.patched_field(end, "I", struct.unpack_from("<I", b.data, end)[0] ^ 1, fix_crcs=False)
        cases.append(case(f"{base_name}-data-section-crc-mismatch", wrong, EITHER, b.messages))
    b = base()
    stats = b.one("STATISTICS").offset + 9
    wrong = b.patched_field(stats, "Q", 17, fix_crcs=False)  # message count, CRC left as it was
    cases.append(case("indexed-summary-crc-mismatch", wrong, EITHER, b.messages))
    return cases


def _inner(op: Op, body: bytes, length: int | None = None) -> Raw:
    return Raw(record(op, body, length=length))


def inner_cases() -> list[Case]:
    """Records inside a chunk that do not hold together, their chunk's CRC
    computed over them as they are (so only their structure is wrong)."""
    m = MESSAGES[10]  # the second message of chunk 3
    short_topic = u16(3) + u16(1) + u32(0xFFFFFFFF) + b"/gamma" + text("cdr") + u32(0)
    huge_map = u16(3) + u16(1) + text("/gamma") + text("cdr") + u32(0xFFFFFFFF)
    huge_schema = u16(2) + text(SCHEMAS[1].name) + text("ros2msg") + u32(0xFFFFFFF0) + SCHEMAS[1].data
    damages = {
        # (chunk, index of the record replaced in that chunk, the replacement)
        "message-length-huge": (3, 1, _inner(Op.MESSAGE, m.body(), HUGE)),
        "message-length-flipped": (3, 1, _inner(Op.MESSAGE, m.body(), len(m.body()) ^ (1 << 40))),
        "message-shorter-than-its-fields": (3, 1, _inner(Op.MESSAGE, m.body()[:4])),
        "record-cut-at-chunk-end": (3, 2, Raw(record(Op.MESSAGE, MESSAGES[11].body())[:-3])),
        "channel-topic-length-huge": (0, 4, _inner(Op.CHANNEL, short_topic)),
        "channel-metadata-length-huge": (0, 4, _inner(Op.CHANNEL, huge_map)),
        "schema-data-length-huge": (0, 1, _inner(Op.SCHEMA, huge_schema)),
    }
    cases = []
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        for how, (k, i, replacement) in damages.items():
            chunks = base_chunks()
            records = list(chunks[k].records)
            records[i] = replacement
            chunks[k] = replace(chunks[k], records=records)
            b = recording(layout, chunks)
            # The summary of the indexed file lists the channels and schemas,
            # so a reader may pass over a damaged copy in the data section.
            outcome = EITHER if layout is INDEXED and k == 0 else REPORT
            cases.append(case(f"{base_name}-inner-{how}", b, outcome, chunks_before(b, k)))
    return cases


def unknown_channel_cases() -> list[Case]:
    """Chunk 3 also holds a message on channel 99, which no channel record
    defines; its message index and chunk index name the channel. A reader
    cannot give that message a channel, and must say so rather than drop it."""
    cases = []
    stray = Message(99, 1, T0 + 10 * STEP + 1, T0, payload(0, 1))
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        chunks = base_chunks()
        chunks[3] = replace(chunks[3], records=[*chunks[3].records[:2], stray, *chunks[3].records[2:]])
        b = recording(layout, chunks)
        known = tuple(m for m in b.messages if m.channel_id != 99)
        cases.append(Case(f"{base_name}-message-on-unknown-channel", b.data, REPORT, chunks_before(b, 3), known))
    # Only the chunk index names an unknown channel (its map key changed).
    b = base()
    f = _chunk_index_fields(b, 3)
    damaged = b.patched_field(f["first_map_key"][0], "H", 99)
    cases.append(case("indexed-chunk-index-names-unknown-channel", damaged, EITHER, chunks_before(b, 3)))
    return cases


def sound_cases() -> list[Case]:
    """Files that look odd but are sound: a summary that lacks channels or
    schemas its chunk indexes need (their records are in the data section),
    channel and schema records repeated identically in every chunk."""
    cases = []
    for how, schemas, channels in (
        ("no-channels-no-schemas", False, False),
        ("no-schemas", False, True),
        ("lacks-one-channel-and-one-schema", frozenset({1}), frozenset({1, 2})),
    ):
        b = recording(replace(INDEXED, repeat_schemas=schemas, repeat_channels=channels))
        cases.append(case(f"summary-{how}", b, FINE, b.messages))
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        chunks = [replace(c, records=[*SCHEMAS, *CHANNELS, *c.records[5 if k == 0 else 0 :]]) for k, c in enumerate(base_chunks())]
        b = recording(layout, chunks)
        cases.append(case(f"{base_name}-channels-repeated-in-every-chunk", b, FINE, b.messages))
    return cases


def redefinition_cases() -> list[Case]:
    """Channel 1 (/alpha, schema 1 test_msgs/msg/Sample) defined again in
    chunk 4 with schema 2 (test_msgs/msg/Reading): its messages cannot be
    both, and the error must name both schemas. Also schema 1 defined again
    with another text."""
    cases = []
    mention = (r"Sample|schema\D{0,12}\b1\b", r"Reading|schema\D{0,12}\b2\b")
    other_schema = Schema(1, "test_msgs/msg/Other", "ros2msg", b"int64 q\n")
    for base_name, layout in (("streamed", STREAMED), ("indexed", INDEXED)):
        for how, extra, words in (
            ("channel-redefined-with-another-schema", Channel(1, 2, "/alpha", "cdr"), mention),
            ("schema-redefined", other_schema, ()),
        ):
            chunks = base_chunks()
            chunks[4] = replace(chunks[4], records=[extra, *chunks[4].records])
            b = recording(layout, chunks)
            cases.append(case(f"{base_name}-{how}", b, REPORT, chunks_before(b, 4), mention=words))
    return cases


# ---------------------------------------------------------------- decompression bombs

BOMB = 512 << 20  # what every bomb inflates to: 512 MiB of zeros
_ZEROS = bytes(1 << 20)


@cache
def zstd_bomb(content_size: bool) -> bytes:
    """512 MiB of zeros as one zstd frame of about 16 KB, with or without
    the frame's own content size."""
    import zstandard

    compressor = zstandard.ZstdCompressor(level=1, write_content_size=content_size)
    stream = compressor.compressobj(size=BOMB if content_size else -1)
    return b"".join(stream.compress(_ZEROS) for _ in range(BOMB // len(_ZEROS))) + stream.flush()


@cache
def lz4_bomb(content_size: bool) -> bytes:
    """512 MiB of zeros as one lz4 frame of about 2 MB."""
    import lz4.frame

    compressor = lz4.frame.LZ4FrameCompressor(block_size=lz4.frame.BLOCKSIZE_MAX4MB)
    head = compressor.begin(BOMB if content_size else 0)
    return head + b"".join(compressor.compress(_ZEROS) for _ in range(BOMB // len(_ZEROS))) + compressor.flush()


def bomb_cases() -> list[Case]:
    """Chunk 3's records replaced by a frame that inflates to 512 MiB, the
    chunk declaring a small size, the frame's size, or sizes no memory
    holds. Only a chunk whose declared size matches may be inflated (its
    zero bytes are then no records a reader must accept); the others must be
    refused without inflating them whole."""
    cases = []
    small = 16 << 10
    table = [
        ("zstd", False, small, REPORT),
        ("zstd", True, small, REPORT),  # the frame's own content size exceeds the chunk's
        ("zstd", True, 1 << 40, REPORT),
        ("zstd", False, HUGE, REPORT),
        ("zstd", True, BOMB, EITHER),
        ("lz4", False, small, REPORT),
        ("lz4", True, small, REPORT),
        ("lz4", False, 1 << 40, REPORT),
        ("lz4", True, BOMB, EITHER),
    ]
    for layout_name, layout in (("indexed", INDEXED), ("streamed", STREAMED)):
        for compression, sized, declared, outcome in table:
            if layout is STREAMED and declared != small:
                continue
            frame = zstd_bomb(sized) if compression == "zstd" else lz4_bomb(sized)
            chunks = base_chunks()
            original = chunks[2]
            times = [m.log_time for m in original.records]
            chunks[2] = Chunk([], compression, min(times), max(times), declared, 0, frame)
            b = recording(layout, chunks)
            frame_size = "framed-size" if sized else "unsized"
            size = {small: "small", BOMB: "exact", 1 << 40: "1TiB", HUGE: "max"}[declared]
            # A reader may inflate a chunk whose declared size is the true one.
            budget = 12.0 if outcome == EITHER else None
            cases.append(
                case(f"{layout_name}-bomb-{compression}-{frame_size}-declared-{size}", b, outcome, chunks_before(b, 2), budget=budget)
            )
    return cases


def all_cases() -> list[Case]:
    return [
        *short_cases(),
        *cut_cases(),
        *length_cases(),
        *chunk_cases(),
        *chunk_index_cases(),
        *message_index_cases(),
        *footer_cases(),
        *crc_cases(),
        *inner_cases(),
        *unknown_channel_cases(),
        *sound_cases(),
        *redefinition_cases(),
        *bomb_cases(),
    ]


def message_key(channel_id: int, sequence: int, log_time: int, publish_time: int, data: bytes) -> list:
    return [channel_id, sequence, log_time, publish_time, zlib.crc32(bytes(data))]


# ---------------------------------------------------------------- the child


ADDRESS_SPACE = 1 << 30


def _failure(error: BaseException) -> dict:
    import traceback

    from tarnwell_mcap import recording

    recording_error = getattr(recording, "RecordingError", None)
    return {
        "raised": type(error).__module__ + "." + type(error).__qualname__,
        "recording_error": recording_error is not None and isinstance(error, recording_error),
        "text": str(error),
        "traceback": "".join(traceback.format_exception(error))[-3000:],
    }


def _entry_messages(path: str) -> dict:
    got: list = []
    try:
        from tarnwell_mcap.recording import open_recording

        with open_recording(path) as rec:
            for schema, channel, message in rec.messages():
                key = message_key(message.channel_id, message.sequence, message.log_time, message.publish_time, message.data)
                got.append([*key, channel.id, channel.topic, schema.id if schema is not None else None, channel.schema_id])
        return {"messages": got}
    except BaseException as error:  # noqa: BLE001 - every kind is reported to the parent
        return {"messages": got, **_failure(error)}


def _entry_read_messages(path: str) -> dict:
    got: list = []
    try:
        from tarnwell_mcap import read_messages

        for d in read_messages(path):
            m = d.message
            key = message_key(m.channel_id, m.sequence, m.log_time, m.publish_time, m.data)
            got.append([*key, d.channel.topic, d.decoded_message])
        return {"messages": got}
    except BaseException as error:  # noqa: BLE001
        return {"messages": got, **_failure(error)}


def _entry_command(argv: list[str]) -> dict:
    import contextlib
    import io

    out, err = io.StringIO(), io.StringIO()
    try:
        from tarnwell_mcap.cli import main

        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(argv)
        return {"status": status, "stdout": out.getvalue()[-200_000:], "stderr": err.getvalue()[-5000:]}
    except BaseException as error:  # noqa: BLE001
        return {"stdout": out.getvalue()[-200_000:], "stderr": err.getvalue()[-5000:], **_failure(error)}


def _entry_tables(path: str) -> dict:
    try:
        from tarnwell_mcap.tables import read_tables

        tables = read_tables(path)
        rows = {topic: table.to_pylist() for topic, table in tables.items()}
        # A part no topic owns (a cut before the first channel) is a problem.
        lost = dict(tables.failures) or ({"": {"problems": len(tables.problems)}} if tables.problems else {})
        return {"rows": rows, "failures": lost, "errors": tables.errors}
    except BaseException as error:  # noqa: BLE001
        return _failure(error)


def run_child(manifest_path: str, results_path: str) -> None:
    import json
    import resource
    import time

    # Under the limit from the start, imports included: a reader that
    # believes a declared size fails here as it would on a small machine.
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, resource.getrlimit(resource.RLIMIT_AS)[1]))
    manifest = json.loads(open(manifest_path).read())
    with open(results_path, "a") as results:

        def say(line: dict) -> None:
            results.write(json.dumps(line, default=repr) + "\n")
            results.flush()

        for item in manifest:
            name, path, out = item["name"], item["path"], item["out"]
            say({"begin": name})
            start = time.monotonic()
            entries = {
                "messages": _entry_messages(path),
                "read_messages": _entry_read_messages(path),
                "cat": _entry_command(["cat", path]),
                "info": _entry_command(["info", path]),
                "export": _entry_command(["export", path, "--out", out]),
                "tables": _entry_tables(path),
            }
            say({"case": name, "seconds": time.monotonic() - start, "entries": entries})


if __name__ == "__main__":
    import sys

    run_child(sys.argv[1], sys.argv[2])
