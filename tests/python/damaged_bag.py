"""Damaged ROS 1 bags made from one small valid bag, for the table of
`test_bags.py`, which reads each through every entry point in a child
process (the child of `damaged_mcap`, which reads any recording).

The bag: 3 connections, 18 messages in 6 chunks (bz2, lz4, uncompressed,
twice over), each chunk followed by its index data records; CLOSED, with
its index of connection and chunk info records at the end, or OPEN, as a
recorder that stopped leaves it (no index, the bag header's index_pos 0).
Chunks lie in log-time order, so "the messages before the damage" are the
same in file order and in log-time order.

Each case says what a reader must do with its file, as in `damaged_mcap`:
REPORT (an error after at least `lower`), FINE (every message of
`allowed`, no error) or EITHER (the damage lies where a reader may not need
to look, or costs nothing but the index: what it yields must still be
right, complete up to `lower`, and in order unless it says the order broke).
"""

from __future__ import annotations

import bz2
import struct
from functools import cache

from bag_writer import Built, Chunk, Connection, Message, Raw, build, record, u32
from damaged_mcap import EITHER, FINE, REPORT, Case, message_key

T0 = 1_700_000_000 * 1_000_000_000
STEP = 10_000_000
SAMPLE = "int32 n\nstring s\n"
READING = "uint16 k\nfloat64 x\n"
CONNECTIONS = (
    Connection(0, "/alpha", "test_msgs/Sample", SAMPLE),
    Connection(1, "/beta", "test_msgs/Reading", READING),
    Connection(2, "/gamma", "test_msgs/Sample", SAMPLE),
)
TOPICS = {c.id: c.topic for c in CONNECTIONS}
COMPRESSIONS = ("bz2", "lz4", "none", "bz2", "lz4", "none")


def value(i: int, conn: int) -> dict:
    return {"k": i, "x": i + 0.5} if conn == 1 else {"n": i, "s": f"m{i}"}


def payload(i: int, conn: int) -> bytes:
    if conn == 1:
        return struct.pack("<Hd", i, i + 0.5)
    s = f"m{i}".encode()
    return struct.pack("<iI", i, len(s)) + s


MESSAGES = tuple(Message(i % 3, T0 + i * STEP, payload(i, i % 3)) for i in range(18))


def index_of(m: Message) -> int:
    return (m.time - T0) // STEP


def key(m: Message) -> list:
    return message_key(m.conn, 0, m.time, m.time, m.data)


def base_chunks() -> list[Chunk]:
    return [Chunk(MESSAGES[3 * k : 3 * k + 3], COMPRESSIONS[k]) for k in range(6)]


@cache
def base(closed: bool = True) -> Built:
    return build(CONNECTIONS, base_chunks(), closed)


def chunk_span(b: Built, k: int):
    return next(s for s in b.find("CHUNK") if s.chunk == k)


def chunks_before(b: Built, k: int) -> tuple[Message, ...]:
    return tuple(m for chunk in b.chunk_messages[:k] for m in chunk)


def complete_before(b: Built, offset: int) -> tuple[Message, ...]:
    """The messages of the chunks whose record ends at or before `offset`."""
    return tuple(m for s in b.find("CHUNK") if s.end <= offset for m in b.chunk_messages[s.chunk])


def case(name: str, b: Built, outcome: str, lower=(), allowed=None, **extra) -> Case:
    return Case(name, b.data, outcome, tuple(lower), tuple(b.messages if allowed is None else allowed), **extra)


# ---------------------------------------------------------------- cases


def short_cases() -> list[Case]:
    """Files of 0 to 40 bytes (the magic alone at 13), and other versions."""
    data = base().data
    cases = [Case(f"first-{n}-bytes", data[:n], REPORT) for n in range(41)]
    foreign = {
        "version-1.2": b"#ROSBAG V1.2\n" + data[13:200],
        "version-3.0": b"#ROSBAG V3.0\n" + data[13:200],
        "magic-then-zeros": b"#ROSBAG V2.0\n" + bytes(64),
        "magic-then-ones": b"#ROSBAG V2.0\n" + b"\xff" * 64,
    }
    return cases + [Case(f"foreign-{name}", d, REPORT) for name, d in foreign.items()]


def cut_cases() -> list[Case]:
    """Both bags cut at every record boundary and in the middle of every
    record, past their first 40 bytes; and the open bag whole. A cut inside
    the closed bag's index loses nothing but the index."""
    cases = []
    for name, b in (("closed", base(True)), ("open", base(False))):
        points: dict[int, str] = {}
        for span in b.spans:
            points.setdefault(span.offset, f"before-{span.kind}")
            points.setdefault(span.offset + span.length // 2, f"inside-{span.kind}")
        for at, where in sorted(points.items()):
            if at <= 40:
                continue
            in_index = b.index_pos and at > b.index_pos
            outcome = EITHER if in_index else REPORT
            lower = b.messages if in_index else complete_before(b, at)
            cases.append(Case(f"{name}-cut-{at}-{where}", b.data[:at], outcome, lower, b.messages))
    b = base(False)
    cases.append(case("open-whole", b, REPORT, b.messages))
    return cases


HUGE = 0xFFFFFFFF
LENGTHS = {"huge": lambda n: HUGE, "flipped": lambda n: n ^ (1 << 20), "zero": lambda n: 0}


def _target(b: Built, kind: str):
    if kind in ("CHUNK", "INDEX_DATA", "CHUNK_INFO"):
        return next(s for s in b.find(kind) if s.chunk == 2)
    return b.find(kind)[0]


def length_cases() -> list[Case]:
    """Huge, flipped and zero header and data lengths in one record of each
    kind: the bag header, the third chunk and its first index data record,
    and (closed) the first connection and the third chunk info of the index."""
    cases = []
    for name, closed in (("closed", True), ("open", False)):
        b = base(closed)
        kinds = ("BAG_HEADER", "CHUNK", "INDEX_DATA") + (("CONNECTION", "CHUNK_INFO") if closed else ())
        for kind in kinds:
            span = _target(b, kind)
            for part, at in (("header", span.offset), ("data", span.data_length_at)):
                (length,) = struct.unpack_from("<I", b.data, at)
                for how, change in LENGTHS.items():
                    damaged = b.patched_field(at, "I", change(length))
                    if kind == "BAG_HEADER":
                        # A zero data length leaves the records where the
                        # index says they are.
                        either = closed and part == "data" and how == "zero"
                        outcome, lower = (EITHER if either else REPORT), ()
                    elif kind in ("CONNECTION", "CHUNK_INFO"):
                        outcome, lower = EITHER, b.messages  # the data section is whole
                    elif kind == "INDEX_DATA" and closed:
                        outcome, lower = EITHER, b.messages  # reading by the index needs it not
                    else:
                        outcome, lower = REPORT, complete_before(b, span.offset)
                    cases.append(case(f"{name}-{how}-{part}-length-{kind}", damaged, outcome, lower))
    return cases


def chunk_cases() -> list[Case]:
    """A chunk's own fields wrong: its declared size, its compression's
    name, its stored bytes (where the compression can tell). Every reader
    reads the chunk, so every reader must find out."""
    cases = []
    for name, closed in (("closed", True), ("open", False)):
        b = base(closed)
        for k in (2, 3, 4):  # uncompressed, bz2, lz4
            span = chunk_span(b, k)
            kind = COMPRESSIONS[k]
            size_at = span.fields["size"]
            (size,) = struct.unpack_from("<I", b.data, size_at)
            damaged = {
                "size-huge": b.patched_field(size_at, "I", HUGE),
                "size-flipped": b.patched_field(size_at, "I", size ^ (1 << 20)),
                "size-short": b.patched_field(size_at, "I", size - 1),
                "size-long": b.patched_field(size_at, "I", size + 1),
                "unknown-compression": b.patched(span.fields["compression"], {"none": b"nonf", "bz2": b"bz3", "lz4": b"lz5"}[kind]),
            }
            if kind != "none":  # the stream's magic: an uncompressed chunk keeps no check
                at = span.data_length_at + 4 + 1
                damaged["stream-damaged"] = b.patched(at, bytes([b.data[at] ^ 0x5A]))
            for how, d in damaged.items():
                cases.append(case(f"{name}-chunk-{kind}-{how}", d, REPORT, chunks_before(b, k)))
    return cases


def index_cases() -> list[Case]:
    """The closed bag's index wrong in one field: a reader must notice where
    it leads (or read the bag front to back instead), never yield a message
    twice, never allocate what the index claims; an index that lies about
    times may break the order only if the reader says so."""
    b = base(True)
    head = b.find("BAG_HEADER")[0]
    info = next(s for s in b.find("CHUNK_INFO") if s.chunk == 2)
    first_index_data = b.find("INDEX_DATA")[0]
    changes = {
        "index-pos-huge": (head.fields["index_pos"], "Q", 2**64 - 1),
        "index-pos-zero": (head.fields["index_pos"], "Q", 0),
        "index-pos-in-header": (head.fields["index_pos"], "Q", 20),
        "index-pos-at-chunk": (head.fields["index_pos"], "Q", chunk_span(b, 1).offset),
        "conn-count-more": (head.fields["conn_count"], "I", 4),
        "chunk-count-fewer": (head.fields["chunk_count"], "I", 5),
        "chunk-pos-huge": (info.fields["chunk_pos"], "Q", 2**64 - 1),
        "chunk-pos-past-end": (info.fields["chunk_pos"], "Q", len(b.data) + 100),
        "chunk-pos-at-first-chunk": (info.fields["chunk_pos"], "Q", chunk_span(b, 0).offset),
        "chunk-pos-inside-chunk": (info.fields["chunk_pos"], "Q", chunk_span(b, 2).offset + 1),
        "chunk-pos-at-index-data": (info.fields["chunk_pos"], "Q", first_index_data.offset),
        "chunk-info-version": (info.fields["ver"], "I", 2),
        "chunk-info-count-huge": (info.fields["count"], "I", HUGE),
        "chunk-info-unknown-connection": (info.data_length_at + 4, "I", 99),
        "chunk-info-messages-huge": (info.data_length_at + 8, "I", HUGE),
        "chunk-info-times-later": (info.fields["start_time"], "I", (T0 + 1000 * STEP) // 10**9),
        "chunk-info-times-earlier": (info.fields["end_time"], "I", T0 // 10**9 - 5),
    }
    cases = []
    for how, (at, fmt, new) in changes.items():
        damaged = b.patched_field(at, fmt, new)
        lower = b.messages
        if how == "chunk-info-times-later":
            # A range that holds no message of the chunk: it is opened last,
            # and the order it breaks is said before its messages come.
            damaged = damaged.patched_field(info.fields["end_time"], "I", (T0 + 1001 * STEP) // 10**9)
            lower = tuple(m for m in b.messages if m not in b.chunk_messages[2])
        cases.append(case(f"closed-index-{how}", damaged, EITHER, lower))
    return cases


def inner_cases() -> list[Case]:
    """Records inside a chunk that do not hold together: the fourth chunk
    (bz2) and the third (uncompressed)."""
    cases = []
    for k in (2, 3):
        m = MESSAGES[3 * k + 1]
        whole = record(*m.record())
        long_data = bytearray(whole)
        at = 4 + struct.unpack_from("<I", whole, 0)[0]
        long_data[at : at + 4] = u32(10_000)
        stray = Message(99, m.time + 1, payload(0, 0))
        damages = {
            "message-without-time": Raw(record([("op", b"\x02"), ("conn", u32(m.conn))], m.data)),
            "message-data-length-past-records": Raw(bytes(long_data)),
            "message-header-length-huge": Raw(u32(HUGE) + whole[4:]),
            "record-without-op": Raw(record([("conn", u32(m.conn))], m.data)),
            "message-on-unknown-connection": stray,
        }
        for how, replacement in damages.items():
            chunks = base_chunks()
            records = list(chunks[k].messages)
            if isinstance(replacement, Message):
                records.insert(1, replacement)
            else:
                records[1] = replacement
            chunks[k] = Chunk(tuple(records), chunks[k].compression)
            for name, closed in (("closed", True), ("open", False)):
                b = build(CONNECTIONS, chunks, closed)
                allowed = tuple(x for x in b.messages if x.conn != 99)
                cases.append(case(f"{name}-inner-{COMPRESSIONS[k]}-{how}", b, REPORT, chunks_before(b, k), allowed))
        # The chunk's last record cut short.
        chunks = base_chunks()
        records = list(chunks[k].messages)
        records[-1] = Raw(record(*records[-1].record())[:-3])
        chunks[k] = Chunk(tuple(records), chunks[k].compression)
        for name, closed in (("closed", True), ("open", False)):
            b = build(CONNECTIONS, chunks, closed)
            cases.append(case(f"{name}-inner-{COMPRESSIONS[k]}-record-cut-at-chunk-end", b, REPORT, chunks_before(b, k)))
    return cases


def redefinition_cases() -> list[Case]:
    """Connection 0 (/alpha, test_msgs/Sample) defined again in the fifth
    chunk with another type: its messages cannot be both, and the error must
    name both."""
    cases = []
    other = Connection(0, "/alpha", "test_msgs/Reading", READING)
    for name, closed in (("closed", True), ("open", False)):
        chunks = base_chunks()
        chunks[4] = Chunk((Raw(record(*other.record())), *chunks[4].messages), chunks[4].compression)
        b = build(CONNECTIONS, chunks, closed)
        cases.append(case(f"{name}-connection-redefined-with-another-type", b, REPORT, chunks_before(b, 4),
                          mention=("Sample", "Reading")))
    return cases


# ---------------------------------------------------------------- decompression bombs

BOMB = 256 << 20  # what every bomb inflates to: 256 MiB of zeros
_ZEROS = bytes(1 << 20)


@cache
def bz2_bomb() -> bytes:
    """256 MiB of zeros as one bz2 stream of a few hundred bytes."""
    compressor = bz2.BZ2Compressor(9)
    return b"".join(compressor.compress(_ZEROS) for _ in range(BOMB // len(_ZEROS))) + compressor.flush()


@cache
def lz4_bomb() -> bytes:
    """256 MiB of zeros as one lz4 frame of about 1 MB."""
    import lz4.frame

    compressor = lz4.frame.LZ4FrameCompressor(block_size=lz4.frame.BLOCKSIZE_MAX4MB)
    head = compressor.begin(0)
    return head + b"".join(compressor.compress(_ZEROS) for _ in range(BOMB // len(_ZEROS))) + compressor.flush()


def bomb_cases() -> list[Case]:
    """The third chunk's data replaced by a stream that inflates to 256 MiB,
    the chunk declaring a small size, the stream's size, or the largest size
    a bag can declare. Zeros cannot start a record: each is refused after its
    first bytes, in the few seconds every case has."""
    cases = []
    small = 16 << 10
    for compression in ("bz2", "lz4"):
        stream = bz2_bomb() if compression == "bz2" else lz4_bomb()
        for size_name, declared in (("small", small), ("exact", BOMB), ("max", HUGE)):
            for name, closed in (("closed", True), ("open", False)):
                if not closed and declared != small:
                    continue
                chunks = base_chunks()
                chunks[2] = Chunk(chunks[2].messages, compression, stored=stream, size=declared)
                b = build(CONNECTIONS, chunks, closed)
                allowed = tuple(m for m in b.messages if m not in chunks[2].messages)
                cases.append(case(f"{name}-bomb-{compression}-declared-{size_name}", b, REPORT, chunks_before(b, 2),
                                  allowed))
    return cases


def all_cases() -> list[Case]:
    return [
        *short_cases(),
        *cut_cases(),
        *length_cases(),
        *chunk_cases(),
        *index_cases(),
        *inner_cases(),
        *redefinition_cases(),
        *bomb_cases(),
    ]
