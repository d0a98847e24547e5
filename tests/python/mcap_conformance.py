"""MCAP files rebuilt from the public conformance suite's record lists, and
variants of them that the suite lacks.

Each `.json` of ../shared/data/mcap-conformance/ lists the records a reader
finds in one file (the records inside chunks in place of the chunks; no
message indexes), with every field. `rebuild(path)` writes that file again
with `mcap_writer` from the records before DataEnd and the layout its name
encodes; every offset, length and CRC the writer computes must then equal
the listed ones, which `listed_records` / `read_back` let a test compare.

`cdr_variant(path)` is the same layout with a ros2msg schema, the "cdr"
message encoding and a CDR payload in place of the opaque ones, with what
shifts recomputed. `shuffled(features)` holds 20 messages on 3 channels with
log times out of order, in the same layouts (chunked ones with overlapping
chunk time ranges and every compression).
"""

from __future__ import annotations

import io
import json
import random
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from mcap_writer import PAD, Attachment, Built, Channel, Layout, Message, Metadata, Schema, build, chunked

CONFORMANCE = Path(__file__).resolve().parents[3] / "shared" / "data" / "mcap-conformance"

# File-name feature -> what it asks of the layout.
FEATURES = {
    "ch": "chunked",
    "mx": "message_indexes",
    "chx": "chunk_indexes",
    "pad": "pad",
    "rch": "repeat_channels",
    "rsh": "repeat_schemas",
    "st": "statistics",
    "sum": "summary_offsets",
    "ax": "attachment_indexes",
    "mdx": "metadata_indexes",
}


def variant_paths() -> list[Path]:
    """Every .json variant, none without the shared folder."""
    return sorted(CONFORMANCE.glob("*/*.json")) if CONFORMANCE.is_dir() else []


def features_of(name: str) -> frozenset[str]:
    """The layout features a variant's file name lists ("OneMessage-ch-mx")."""
    found = frozenset(name.split("-")[1:])
    unknown = found - FEATURES.keys()
    if unknown:
        raise ValueError(f"{name}: unknown features {sorted(unknown)}")
    return found


def layout_for(features: frozenset[str], profile: str = "", library: str = "") -> Layout:
    return Layout(
        profile=profile,
        library=library,
        message_indexes="mx" in features,
        chunk_indexes="chx" in features,
        statistics="st" in features,
        summary_offsets="sum" in features,
        repeat_schemas="rsh" in features,
        repeat_channels="rch" in features,
        attachment_indexes="ax" in features,
        metadata_indexes="mdx" in features,
        pad=PAD if "pad" in features else b"",
    )


# ---------------------------------------------------------------- the JSON records


def _value(raw: Any) -> Any:
    """A JSON field value as Python: integers are strings, bytes lists of
    decimal strings, maps dicts of strings."""
    if isinstance(raw, list):
        return bytes(int(v) for v in raw)
    return raw


def listed_records(path: Path) -> list[dict[str, Any]]:
    """The records of a variant: {"type": ..., "fields": {name: value}} with
    the JSON's own value forms."""
    return [{"type": r["type"], "fields": dict(r["fields"])} for r in json.loads(path.read_text())["records"]]


def _item(rec: dict[str, Any]) -> Any:
    f = {k: _value(v) for k, v in rec["fields"].items()}
    kind = rec["type"]
    if kind == "Schema":
        return Schema(int(f["id"]), f["name"], f["encoding"], f["data"])
    if kind == "Channel":
        return Channel(int(f["id"]), int(f["schema_id"]), f["topic"], f["message_encoding"], dict(f["metadata"]))
    if kind == "Message":
        return Message(int(f["channel_id"]), int(f["sequence"]), int(f["log_time"]), int(f["publish_time"]), f["data"])
    if kind == "Attachment":
        return Attachment(int(f["log_time"]), int(f["create_time"]), f["name"], f["media_type"], f["data"])
    if kind == "Metadata":
        return Metadata(f["name"], dict(f["metadata"]))
    raise ValueError(f"no data-section item for a {kind} record")


@dataclass(frozen=True)
class Variant:
    name: str
    features: frozenset[str]
    header: dict[str, str]
    items: tuple[Any, ...]  # the data-section records, before chunking


def load(path: Path) -> Variant:
    records = listed_records(path)
    assert records[0]["type"] == "Header"
    end = next(i for i, r in enumerate(records) if r["type"] == "DataEnd")
    items = tuple(_item(r) for r in records[1:end])
    return Variant(path.stem, features_of(path.stem), records[0]["fields"], items)


def write(items, features: frozenset[str], header: dict[str, str] | None = None, per_chunk=None, compressions=("",)) -> Built:
    header = header or {"profile": "", "library": ""}
    layout = layout_for(features, header["profile"], header["library"])
    if "ch" in features:
        inner = [r for r in items if isinstance(r, (Schema, Channel, Message))]
        outer = [r for r in items if not isinstance(r, (Schema, Channel, Message))]
        return build([*chunked(inner, per_chunk, compressions), *outer], layout)
    return build(list(items), layout)


def rebuild(path: Path) -> Built:
    """The conformance file `path` describes, byte for byte."""
    variant = load(path)
    return write(variant.items, variant.features, variant.header)


# ---------------------------------------------------------------- CDR payloads

LE = b"\x00\x01\x00\x00"  # CDR little-endian encapsulation header

SAMPLE = ("test_msgs/msg/Sample", "int32 n\nstring s\n")
READING = ("test_msgs/msg/Reading", "uint16 k\nfloat64 x\n")


def sample(n: int, s: str) -> bytes:
    data = s.encode() + b"\x00"
    return LE + struct.pack("<iI", n, len(data)) + data


def reading(k: int, x: float) -> bytes:
    # uint16 at 0, then float64 aligned to 8 (the header does not count)
    return LE + struct.pack("<H6xd", k, x)


SAMPLE_VALUE = {"n": 7, "s": "seven"}


def cdr_variant(path: Path) -> Built:
    """The variant with a ros2msg schema, the "cdr" message encoding and a
    CDR payload of SAMPLE ({"n": 7, "s": "seven"}) in place of the opaque
    ones; ids, times, metadata and layout unchanged."""
    variant = load(path)
    items = []
    for item in variant.items:
        if isinstance(item, Schema):
            item = Schema(item.id, SAMPLE[0], "ros2msg", SAMPLE[1].encode())
        elif isinstance(item, Channel):
            item = Channel(item.id, item.schema_id, item.topic, "cdr", item.metadata)
        elif isinstance(item, Message):
            item = Message(item.channel_id, item.sequence, item.log_time, item.publish_time, sample(**SAMPLE_VALUE))
        items.append(item)
    return write(items, variant.features, variant.header)


# ---------------------------------------------------------------- many messages, out of order

T0 = 1_700_000_000 * 1_000_000_000
STEP = 10_000_000  # 10 ms between log times

# Channel ids, schema ids and topics deliberately unlike 1, 2, 3 and unlike
# each other, so that a mix-up of ids shows.
SHUFFLED_SCHEMAS = (
    Schema(4, SAMPLE[0], "ros2msg", SAMPLE[1].encode()),
    Schema(2, READING[0], "ros2msg", READING[1].encode()),
)
SHUFFLED_CHANNELS = (
    Channel(3, 4, "/alpha", "cdr", {"role": "first"}),
    Channel(1, 2, "/beta", "cdr", {}),
    Channel(7, 4, "/gamma", "cdr", {"qos": "reliable", "depth": "10"}),
)
TOPICS = {c.id: c.topic for c in SHUFFLED_CHANNELS}


def _shuffled_messages() -> list[Message]:
    order = list(range(20))
    random.Random(20).shuffle(order)
    sequences: dict[int, int] = {}
    messages = []
    for i, rank in enumerate(order):
        channel = SHUFFLED_CHANNELS[i % 3]
        sequence = sequences[channel.id] = sequences.get(channel.id, 0) + 1
        t = T0 + rank * STEP
        payload = reading(rank, rank + 0.5) if channel.schema_id == 2 else sample(rank, f"m{rank}")
        messages.append(Message(channel.id, sequence, t, t - 1, payload))
    return messages


SHUFFLED_MESSAGES = tuple(_shuffled_messages())


def shuffled_value(message: Message) -> dict[str, Any]:
    rank = (message.log_time - T0) // STEP
    return {"k": rank, "x": rank + 0.5} if message.channel_id == 1 else {"n": rank, "s": f"m{rank}"}


# Layouts of the shuffled recording, named like the conformance variants.
SHUFFLED_LAYOUTS = (
    "Shuffled",
    "Shuffled-rch-rsh-st-sum",
    "Shuffled-ch",
    "Shuffled-ch-mx",
    "Shuffled-ch-chx-mx",  # indexed, but the summary lacks the channels and schemas
    "Shuffled-ch-chx-mx-rch-rsh-st-sum",
    "Shuffled-ch-chx-mx-pad-rch-rsh-st-sum",
)


def shuffled(name: str) -> Built:
    """The 20 shuffled messages: schemas and channels first, then the
    messages in an order unlike their log times. Chunked layouts put 6
    messages in each chunk, compressed with zstd, lz4, nothing, zstd in turn,
    so that chunk time ranges overlap."""
    items = [*SHUFFLED_SCHEMAS, *SHUFFLED_CHANNELS, *SHUFFLED_MESSAGES]
    return write(items, features_of(name), per_chunk=6, compressions=("zstd", "lz4", "", "zstd"))


# ---------------------------------------------------------------- reading back with the mcap package


def _json_form(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return [str(b) for b in bytes(value)]
    if isinstance(value, dict):
        return {str(k): _json_form(v) for k, v in value.items()}
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return str(value)
    return value


def read_back(data: bytes) -> list[dict[str, Any]]:
    """The records the `mcap` package's stream reader finds in `data`, in
    the JSON's form: records inside chunks in place of the chunks, message
    indexes left out (the conformance lists omit them)."""
    from mcap.records import MessageIndex
    from mcap.stream_reader import StreamReader

    found = []
    for rec in StreamReader(io.BytesIO(data), skip_magic=False, emit_chunks=False).records:
        if isinstance(rec, MessageIndex):
            continue
        fields = {k: _json_form(v) for k, v in vars(rec).items()}
        found.append({"type": type(rec).__name__, "fields": fields})
    return found


# ---------------------------------------------------------------- pointers and CRCs, checked


def layout_problems(data: bytes) -> list[str]:
    """What is inconsistent in a file's layout: every record boundary, every
    offset and length the summary gives (chunk and message indexes, summary
    offsets, attachment and metadata indexes, footer), each chunk's size and
    CRC, and the section CRCs. Empty for a sound file; used to check the
    fixtures whose numbers no JSON lists."""
    from mcap_writer import MAGIC, Op
    import zlib

    problems: list[str] = []
    if not (data.startswith(MAGIC) and data.endswith(MAGIC)):
        return ["no magic at both ends"]
    records: dict[int, tuple[int, int, bytes]] = {}  # offset -> (opcode, total length, body)
    at = len(MAGIC)
    while at < len(data) - len(MAGIC):
        op, length = struct.unpack_from("<BQ", data, at)
        records[at] = (op, 9 + length, data[at + 9 : at + 9 + length])
        at += 9 + length
    if at != len(data) - len(MAGIC):
        return [f"records run past the closing magic ({at})"]
    order = sorted(records)
    kinds = [records[o][0] for o in order]
    if kinds[0] != Op.HEADER or kinds[-1] != Op.FOOTER or kinds.count(Op.DATA_END) != 1:
        return [f"header, data end or footer missing: {kinds}"]
    data_end = order[kinds.index(Op.DATA_END)]
    crc = struct.unpack_from("<I", records[data_end][2])[0]
    if crc and crc != zlib.crc32(data[:data_end]):
        problems.append("data section CRC")
    footer = order[-1]
    summary_start, offset_start, summary_crc = struct.unpack_from("<QQI", records[footer][2])
    if summary_start and summary_start != data_end + records[data_end][1]:
        problems.append(f"summary start {summary_start}")
    if summary_crc and summary_crc != zlib.crc32(data[summary_start or footer : footer + 25]):
        problems.append("summary CRC")

    def at_record(offset: int, op: int, what: str, length: int | None = None) -> bytes | None:
        found = records.get(offset)
        if found is None or found[0] != op or (length is not None and found[1] != length):
            problems.append(f"{what} points at {offset}, not at a {Op(op).name} record" + (f" of {length} bytes" if length else ""))
            return None
        return found[2]

    def string(body: bytes, at: int) -> tuple[str, int]:
        (n,) = struct.unpack_from("<I", body, at)
        return body[at + 4 : at + 4 + n].decode(), at + 4 + n

    if offset_start:
        at = offset_start
        while records[at][0] == Op.SUMMARY_OFFSET:
            op, start, length = struct.unpack_from("<BQQ", records[at][2])
            group = [o for o in order if start <= o < start + length]
            if not group or group[0] != start or sum(records[o][1] for o in group) != length or any(records[o][0] != op for o in group):
                problems.append(f"summary offset group {Op(op).name} at {start}+{length}")
            at += records[at][1]
    for offset in order:
        op, total, body = records[offset]
        if op == Op.CHUNK_INDEX:
            start, end, chunk_at, chunk_length = struct.unpack_from("<QQQQ", body)
            (map_length,) = struct.unpack_from("<I", body, 32)
            index = {k: v for k, v in (struct.unpack_from("<HQ", body, 36 + i) for i in range(0, map_length, 10))}
            at = 36 + map_length
            (index_length,) = struct.unpack_from("<Q", body, at)
            compression, at = string(body, at + 8)
            compressed, uncompressed = struct.unpack_from("<QQ", body, at)
            chunk = at_record(chunk_at, Op.CHUNK, "chunk index", chunk_length)
            if chunk is None:
                continue
            c_start, c_end, c_size, c_crc = struct.unpack_from("<QQQI", chunk)
            c_compression, at = string(chunk, 28)
            (stored,) = struct.unpack_from("<Q", chunk, at)
            plain = _decompress(c_compression, chunk[at + 8 : at + 8 + stored])
            if (start, end, compression, compressed, uncompressed) != (c_start, c_end, c_compression, stored, c_size):
                problems.append(f"chunk index of the chunk at {chunk_at} disagrees with it")
            if len(plain) != c_size or (c_crc and c_crc != zlib.crc32(plain)):
                problems.append(f"chunk at {chunk_at}: size or CRC")
            after = chunk_at + chunk_length
            following = []
            while records[after][0] == Op.MESSAGE_INDEX:
                following.append(after)
                after += records[after][1]
            if index_length != after - (chunk_at + chunk_length) or sorted(index.values()) != following:
                problems.append(f"message indexes of the chunk at {chunk_at}")
            inner: dict[int, tuple[int, int]] = {}  # offset in chunk -> (channel, log time)
            i = 0
            while i < len(plain):
                r_op, r_length = struct.unpack_from("<BQ", plain, i)
                if r_op == Op.MESSAGE:
                    channel, _, log_time = struct.unpack_from("<HIQ", plain, i + 9)
                    inner[i] = (channel, log_time)
                i += 9 + r_length
            times = [t for _, t in inner.values()]
            if times and (min(times), max(times)) != (start, end):
                problems.append(f"chunk at {chunk_at}: time range")
            for channel, index_at in index.items():
                entries = at_record(index_at, Op.MESSAGE_INDEX, f"message index of channel {channel}")
                if entries is None:
                    continue
                (count,) = struct.unpack_from("<I", entries, 2)
                pairs = [struct.unpack_from("<QQ", entries, 6 + j) for j in range(0, count, 16)]
                if struct.unpack_from("<H", entries)[0] != channel or any(inner.get(o) != (channel, t) for t, o in pairs):
                    problems.append(f"message index of channel {channel} at {index_at}")
                if len(pairs) != sum(1 for c, _ in inner.values() if c == channel):
                    problems.append(f"message index of channel {channel} at {index_at} misses messages")
        elif op == Op.ATTACHMENT_INDEX:
            offset_, length_ = struct.unpack_from("<QQ", body)
            at_record(offset_, Op.ATTACHMENT, "attachment index", length_)
        elif op == Op.METADATA_INDEX:
            offset_, length_ = struct.unpack_from("<QQ", body)
            at_record(offset_, Op.METADATA, "metadata index", length_)
    return problems


def _decompress(compression: str, data: bytes) -> bytes:
    if compression == "zstd":
        import zstandard

        return zstandard.ZstdDecompressor().decompress(data)
    if compression == "lz4":
        import lz4.frame

        return lz4.frame.decompress(data)
    return data
