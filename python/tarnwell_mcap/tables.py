"""MCAP recordings to Apache Arrow tables: one table per topic.

    from tarnwell_mcap.tables import read_tables

    tables = read_tables("run.mcap", topics=["/imu"])
    imu = tables["/imu"]                # a pyarrow.Table
    tables.failures                     # {"/imu": {"decode": 1}} when messages failed

Each message is one row: `log_time` and `publish_time` (uint64 nanoseconds,
or timestamps with `timestamps=True`), then one column per leaf of the
decoded value, members of nested structures joined with dots
(`header.stamp.sec`, `pose.position.x`), or only the leaves below the dotted
`fields` asked for. Types stay exact: integers keep their width, float32
stays float32, strings are `string`, uint8 arrays `binary`, other numeric
arrays lists of their type, sequences of structures lists of structs; times
are two integer columns (`sec`, `nanosec`) unless `timestamps=True` makes
them one timestamp column. Members a message does not carry are null.

The columns are built in C++ (`tarnwell_mcap._native`) while each message
is decoded, from the decompressed chunks of the recording, with no Python
object per message; they reach pyarrow through the Arrow C data interface.
A message that fails to decode adds no row and is counted per topic and
kind in `failures`.

Needs `pyarrow` (`pip install 'tarnwell[arrow]'`).
"""

from __future__ import annotations

import os
import struct
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import pyarrow as pa

from tarnwell_mcap import _native
from tarnwell_mcap.fields import check_fields

# Schema encodings whose payloads decode into columns, with the message
# encoding their channels carry.
DECODABLE = {"ros2msg": "cdr", "ros2idl": "cdr", "omgidl": "cdr", "ros1msg": "ros1"}

MAGIC = b"\x89MCAP0\r\n"
_CHUNK_OPCODE = 0x06
_MESSAGE_INDEX_OPCODE = 0x07

BATCH_ROWS = 1 << 20
BATCH_BYTES = 64 << 20


# ---------------------------------------------------------------- the index


@dataclass(frozen=True)
class ChannelInfo:
    """A channel and its schema, as the recording states them."""

    id: int
    topic: str
    message_encoding: str
    schema_encoding: str
    schema_name: str
    schema_data: bytes
    messages: int | None  # from the summary's statistics, when it has them


@dataclass(frozen=True)
class ChunkRef:
    """Where one chunk lies and what it holds, from its chunk index."""

    offset: int
    length: int
    start_time: int
    end_time: int
    uncompressed_size: int
    message_index: tuple[tuple[int, int], ...]  # (channel id, offset of its message index)

    @property
    def channels(self) -> frozenset[int]:
        return frozenset(channel for channel, _ in self.message_index)


@dataclass(frozen=True)
class RecordingIndex:
    """What a reader needs before reading messages: channels and, for an
    indexed recording, its chunks in file order (None: read front to back).
    Plain data, so it pickles to worker processes."""

    url: str
    channels: dict[int, ChannelInfo]
    chunks: tuple[ChunkRef, ...] | None
    size: int

    def topics(self) -> list[str]:
        return sorted({c.topic for c in self.channels.values()})


def open_recording(url: str | os.PathLike[str], storage_options: dict[str, Any] | None = None) -> IO[bytes]:
    """A binary stream of a local path or an fsspec URL ("s3://...",
    "file://...", "memory://...")."""
    text = os.fspath(url)
    if "://" in text:
        import fsspec

        return fsspec.open(text, "rb", **(storage_options or {})).open()  # type: ignore[no-any-return]
    return open(text, "rb")


def read_index(url: str | os.PathLike[str], storage_options: dict[str, Any] | None = None) -> RecordingIndex:
    """Reads the channels, schemas and chunk indexes of a recording. A
    recording without a usable summary (cut short, written without one) is
    scanned front to back for its channels instead."""
    from mcap.exceptions import McapError
    from mcap.reader import make_reader

    text = os.fspath(url)
    with open_recording(text, storage_options) as stream:
        if stream.read(len(MAGIC)) != MAGIC:
            raise ValueError(f"{text}: not an MCAP file (it does not start with the MCAP magic bytes)")
        size = stream.seek(0, os.SEEK_END)
        stream.seek(0)
        summary = None
        try:
            summary = make_reader(stream).get_summary()
        except (McapError, struct.error, ValueError, EOFError):
            summary = None
        if summary is None or not summary.chunk_indexes:
            stream.seek(0)
            return RecordingIndex(text, _scan_channels(stream), None, size)
        counts = summary.statistics.channel_message_counts if summary.statistics else {}
        channels = {
            cid: _channel_info(channel, summary.schemas.get(channel.schema_id), counts.get(cid))
            for cid, channel in summary.channels.items()
        }
        chunks = tuple(
            ChunkRef(
                offset=ci.chunk_start_offset,
                length=ci.chunk_length,
                start_time=ci.message_start_time,
                end_time=ci.message_end_time,
                uncompressed_size=ci.uncompressed_size,
                message_index=tuple(sorted(ci.message_index_offsets.items())),
            )
            for ci in sorted(summary.chunk_indexes, key=lambda ci: ci.chunk_start_offset)
        )
        return RecordingIndex(text, channels, chunks, size)


def _channel_info(channel: Any, schema: Any, messages: int | None) -> ChannelInfo:
    return ChannelInfo(
        id=channel.id,
        topic=channel.topic,
        message_encoding=channel.message_encoding,
        schema_encoding=schema.encoding if schema is not None else "",
        schema_name=schema.name if schema is not None else "",
        schema_data=bytes(schema.data) if schema is not None else b"",
        messages=messages,
    )


def _scan_channels(stream: IO[bytes]) -> dict[int, ChannelInfo]:
    """The channels of a recording read front to back, up to where it ends
    or breaks off."""
    from mcap.exceptions import McapError
    from mcap.records import Channel, Schema
    from mcap.stream_reader import StreamReader

    schemas: dict[int, Any] = {}
    channels: dict[int, ChannelInfo] = {}
    try:
        for record in StreamReader(stream).records:
            if isinstance(record, Schema):
                schemas[record.id] = record
            elif isinstance(record, Channel):
                channels[record.id] = _channel_info(record, schemas.get(record.schema_id), None)
    except (McapError, struct.error, ValueError, EOFError):
        pass  # a cut: what was read before it stands
    return channels


# ---------------------------------------------------------------- columns


class _Capsules:
    """Hands one exported batch to pyarrow (the Arrow PyCapsule protocol)."""

    __slots__ = ("_pair",)

    def __init__(self, pair: tuple[Any, Any]) -> None:
        self._pair = pair

    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[Any, Any]:
        return self._pair


class _SchemaCapsule:
    __slots__ = ("_capsule",)

    def __init__(self, capsule: Any) -> None:
        self._capsule = capsule

    def __arrow_c_schema__(self) -> Any:
        return self._capsule


def builder_schema(builder: _native.TableBuilder) -> pa.Schema:
    return pa.schema(_SchemaCapsule(builder.schema()))


def take_batches(builder: _native.TableBuilder) -> list[pa.RecordBatch]:
    return [pa.record_batch(_Capsules(pair)) for pair in builder.take()]


@dataclass
class TopicStats:
    """Rows and failures of one topic."""

    rows: int = 0
    failures: dict[str, int] = field(default_factory=dict)
    errors: dict[str, str] = field(default_factory=dict)  # kind -> first error message

    def add_failure(self, kind: str, count: int, text: str) -> None:
        if count <= 0:
            return
        self.failures[kind] = self.failures.get(kind, 0) + count
        self.errors.setdefault(kind, text)

    def merge(self, other: TopicStats) -> None:
        self.rows += other.rows
        for kind, count in other.failures.items():
            self.add_failure(kind, count, other.errors.get(kind, ""))


@dataclass(frozen=True)
class Options:
    """What to read, shared by every reader of one export."""

    topics: frozenset[str] | None = None
    fields: tuple[str, ...] | None = None
    start: int | None = None
    end: int | None = None
    timestamps: bool = False
    batch_rows: int = BATCH_ROWS
    batch_bytes: int = BATCH_BYTES

    @staticmethod
    def make(
        topics: Iterable[str] | str | None = None,
        fields: Iterable[str] | str | None = None,
        start: int | None = None,
        end: int | None = None,
        timestamps: bool = False,
        batch_rows: int = BATCH_ROWS,
        batch_bytes: int = BATCH_BYTES,
    ) -> Options:
        if isinstance(topics, str):
            topics = [topics]
        if isinstance(fields, str):
            fields = [fields]
        return Options(
            topics=None if topics is None else frozenset(topics),
            fields=None if fields is None else tuple(fields),
            start=start,
            end=end,
            timestamps=timestamps,
            batch_rows=batch_rows,
            batch_bytes=batch_bytes,
        )

    def wants(self, channel: ChannelInfo) -> bool:
        return self.topics is None or channel.topic in self.topics


def make_builder(channel: ChannelInfo, options: Options) -> _native.TableBuilder:
    """The column builder of one channel; ValueError when its schema gives
    no columns (an encoding we do not decode, a schema that does not parse)."""
    if DECODABLE.get(channel.schema_encoding) != channel.message_encoding:
        encoding = channel.schema_encoding or "no schema"
        raise ValueError(f"messages of {encoding} / {channel.message_encoding} are not decoded")
    return _native.TableBuilder(
        channel.schema_encoding,
        channel.schema_data,
        channel.schema_name,
        list(options.fields) if options.fields is not None else None,
        options.timestamps,
        options.batch_rows,
        options.batch_bytes,
    )


def topic_schemas(indexes: Sequence[RecordingIndex], options: Options) -> tuple[dict[str, pa.Schema], dict[str, str]]:
    """The table schema of every wanted topic across `indexes`, and the
    topics that give no table with the reason. Channels of one topic whose
    columns differ are joined when they only add or lack columns; a column
    whose type changes is refused with a ValueError naming both places; a
    field path that names no member of any wanted channel's type raises
    UnmatchedFieldError (a ValueError)."""
    seen: dict[str, list[tuple[pa.Schema, str]]] = {}
    skipped: dict[str, str] = {}
    for index in indexes:
        for channel in index.channels.values():
            if not options.wants(channel):
                continue
            try:
                schema = builder_schema(make_builder(channel, options))
            except ValueError as error:
                skipped.setdefault(channel.topic, str(error))
                continue
            seen.setdefault(channel.topic, []).append((schema, f"{index.url} ({channel.schema_name})"))
    check_fields(
        options.fields,
        (
            (c.schema_encoding, c.schema_data, c.schema_name, c.topic)
            for index in indexes
            for c in index.channels.values()
            if options.wants(c) and DECODABLE.get(c.schema_encoding) == c.message_encoding
        ),
    )
    schemas = {topic: unify(topic, found) for topic, found in seen.items()}
    for topic in schemas:
        skipped.pop(topic, None)
    return schemas, skipped


def unify(topic: str, found: Sequence[tuple[pa.Schema, str]]) -> pa.Schema:
    """One schema for a topic whose channels may differ between recordings."""
    first, first_place = found[0]
    fields = {f.name: (f, first_place) for f in first}
    order = list(first.names)
    for schema, place in found[1:]:
        if schema.equals(first):
            continue
        for f in schema:
            known = fields.get(f.name)
            if known is None:
                fields[f.name] = (f, place)
                order.append(f.name)
            elif not known[0].type.equals(f.type):
                raise ValueError(
                    f"topic {topic!r}: column {f.name!r} is {known[0].type} in {known[1]} "
                    f"but {f.type} in {place}; export these recordings separately, "
                    f"or choose --fields that agree"
                )
    return pa.schema([fields[name][0] for name in order])


def conform(batch: pa.RecordBatch, schema: pa.Schema) -> pa.RecordBatch:
    """`batch` with the columns of `schema`: columns it lacks are null."""
    if batch.schema.equals(schema):
        return batch
    arrays = [
        batch.column(name) if name in batch.schema.names else pa.nulls(batch.num_rows, schema.field(name).type)
        for name in schema.names
    ]
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


# ---------------------------------------------------------------- reading


BatchSink = Callable[[str, pa.RecordBatch], None]


def read_recording(
    index: RecordingIndex,
    options: Options,
    on_batch: BatchSink,
    chunks: Sequence[ChunkRef] | None = None,
    stream: IO[bytes] | None = None,
    storage_options: dict[str, Any] | None = None,
    on_progress: Callable[[int], None] | None = None,
) -> dict[str, TopicStats]:
    """Reads the wanted messages of one recording (or only of `chunks`, a
    part of its chunks) into columns; `on_batch(topic, batch)` gets every
    finished batch in order. Returns rows and failures per topic.
    `on_progress(n)` is told of every n bytes read."""
    stats: dict[str, TopicStats] = {}
    builders: dict[int, _native.TableBuilder] = {}
    for cid, channel in index.channels.items():
        if not options.wants(channel):
            continue
        topic_stats = stats.setdefault(channel.topic, TopicStats())
        try:
            builders[cid] = make_builder(channel, options)
        except ValueError as error:
            topic_stats.add_failure("schema", channel.messages or 0, str(error))

    def drain(final: bool) -> None:
        for cid, builder in builders.items():
            if final:
                builder.flush()
            for batch in take_batches(builder):
                on_batch(index.channels[cid].topic, batch)

    own = stream is None
    if stream is None:
        stream = open_recording(index.url, storage_options)
    try:
        if index.chunks is None:
            _read_streaming(stream, index, builders, options, stats, drain, on_progress)
        else:
            wanted = set(builders)
            for chunk in index.chunks if chunks is None else chunks:
                if not wanted & chunk.channels or not _overlaps(chunk, options):
                    continue
                _read_chunk(stream, index, chunk, builders, options, stats)
                drain(False)
                if on_progress is not None:
                    on_progress(chunk.length)
        drain(True)
    finally:
        if own:
            stream.close()
    for cid, builder in builders.items():
        topic_stats = stats[index.channels[cid].topic]
        topic_stats.rows += builder.rows
        for kind, (count, text) in builder.failures().items():
            topic_stats.add_failure(kind, count, text)
    return stats


def _overlaps(chunk: ChunkRef, options: Options) -> bool:
    if options.start is not None and chunk.end_time < options.start:
        return False
    return options.end is None or chunk.start_time < options.end


def _decompress(compression: str, data: bytes, size: int) -> bytes:
    if compression == "":
        return data
    if compression == "zstd":
        import zstandard

        return zstandard.ZstdDecompressor().decompress(data, max_output_size=size)
    if compression == "lz4":
        import lz4.frame

        return lz4.frame.decompress(data)  # type: ignore[no-any-return]
    raise ValueError(f"unsupported chunk compression {compression!r}")


def _chunk_records(raw: bytes) -> bytes:
    """The decompressed records of one chunk record (opcode and length
    included)."""
    if len(raw) < 9 + 32 or raw[0] != _CHUNK_OPCODE:
        raise ValueError("the chunk index does not point at a chunk")
    _, _, uncompressed_size, _ = struct.unpack_from("<QQQI", raw, 9)
    (name_length,) = struct.unpack_from("<I", raw, 9 + 28)
    at = 9 + 32 + name_length
    compression = raw[9 + 32 : at].decode()
    (records_length,) = struct.unpack_from("<Q", raw, at)
    data = raw[at + 8 : at + 8 + records_length]
    if len(data) != records_length:
        raise ValueError("the chunk is cut short")
    records = _decompress(compression, data, uncompressed_size)
    if len(records) != uncompressed_size:
        raise ValueError("the chunk does not decompress to its stated size")
    return records


def _read_chunk(
    stream: IO[bytes],
    index: RecordingIndex,
    chunk: ChunkRef,
    builders: dict[int, _native.TableBuilder],
    options: Options,
    stats: dict[str, TopicStats],
) -> None:
    targets = {cid: builders[cid] for cid in chunk.channels if cid in builders}
    before = {cid: b.rows + b.failed for cid, b in targets.items()}
    try:
        stream.seek(chunk.offset)
        records = _chunk_records(stream.read(chunk.length))
        error = _native.dispatch(records, targets, options.start, options.end)[2]
    except Exception as failure:  # a damaged chunk: count what it held, read on
        error = f"{type(failure).__name__}: {failure}" if not isinstance(failure, ValueError) else str(failure)
    if error is None:
        return
    # The messages of the chunk that never reached a builder are lost: the
    # chunk's message indexes say how many there were.
    for cid, builder in targets.items():
        held = _indexed_messages(stream, chunk, cid, options)
        lost = held - (builder.rows + builder.failed - before[cid])
        stats[index.channels[cid].topic].add_failure("chunk", max(lost, 1), f"chunk at byte {chunk.offset}: {error}")


def _indexed_messages(stream: IO[bytes], chunk: ChunkRef, channel: int, options: Options) -> int:
    """How many messages of `channel` in [start, end) the chunk's message
    index lists; 0 when it cannot be read."""
    offset = dict(chunk.message_index).get(channel)
    if offset is None:
        return 0
    try:
        stream.seek(offset)
        head = stream.read(9 + 2 + 4)
        if len(head) < 15 or head[0] != _MESSAGE_INDEX_OPCODE:
            return 0
        (length,) = struct.unpack_from("<I", head, 11)
        entries = stream.read(length)
        times = [struct.unpack_from("<Q", entries, i)[0] for i in range(0, len(entries) - 15, 16)]
    except (OSError, struct.error, ValueError):
        return 0
    return sum(
        1 for t in times if (options.start is None or t >= options.start) and (options.end is None or t < options.end)
    )


def _read_streaming(
    stream: IO[bytes],
    index: RecordingIndex,
    builders: dict[int, _native.TableBuilder],
    options: Options,
    stats: dict[str, TopicStats],
    drain: Callable[[bool], None],
    on_progress: Callable[[int], None] | None,
) -> None:
    """A recording without chunk indexes, front to back: chunks are
    dispatched whole, loose message records one by one. A cut or damaged
    tail ends the reading; it is counted for every wanted topic."""
    from mcap.exceptions import McapError
    from mcap.records import Chunk, Message
    from mcap.stream_reader import StreamReader

    start, end = options.start, options.end
    try:
        for record in StreamReader(stream, emit_chunks=True).records:
            if isinstance(record, Chunk):
                records = _decompress(record.compression, record.data, record.uncompressed_size)
                error = _native.dispatch(records, builders, start, end)[2]
                if error is not None:
                    raise ValueError(error)
                drain(False)
                if on_progress is not None:
                    on_progress(len(record.data))
            elif isinstance(record, Message):
                builder = builders.get(record.channel_id)
                if builder is not None and (start is None or record.log_time >= start) and (end is None or record.log_time < end):
                    builder.append(record.data, record.log_time, record.publish_time)
    except (McapError, struct.error, ValueError, EOFError) as error:
        for topic in {index.channels[cid].topic for cid in builders}:
            stats[topic].add_failure("truncated", 1, f"the recording breaks off: {error}")


# ---------------------------------------------------------------- tables


class Tables(dict[str, pa.Table]):
    """Topic -> pyarrow.Table, with what did not make it into the tables:
    `failures` ({topic: {kind: count}} of messages that failed), `errors`
    ({topic: {kind: first error message}}) and `skipped` ({topic: reason}
    for topics that give no table)."""

    def __init__(self) -> None:
        super().__init__()
        self.failures: dict[str, dict[str, int]] = {}
        self.errors: dict[str, dict[str, str]] = {}
        self.skipped: dict[str, str] = {}


def as_list(recordings: Any) -> list[str]:
    if isinstance(recordings, (str, os.PathLike)):
        return [os.fspath(recordings)]
    return [os.fspath(r) for r in recordings]


def read_tables(
    recordings: Any,
    topics: Iterable[str] | str | None = None,
    fields: Iterable[str] | str | None = None,
    *,
    start: int | None = None,
    end: int | None = None,
    timestamps: bool = False,
    storage_options: dict[str, Any] | None = None,
) -> Tables:
    """The messages of `topics` (all decodable topics if None) in one or
    more recordings (paths or fsspec URLs), as one pyarrow.Table per topic:
    recordings one after another, each in log time order. `fields` keeps only the leaves below these
    dotted paths; `start`/`end` keep messages logged in [start, end)
    nanoseconds; `timestamps` gives times as timestamp columns."""
    options = Options.make(topics, fields, start, end, timestamps)
    indexes = [read_index(url, storage_options) for url in as_list(recordings)]
    schemas, skipped = topic_schemas(indexes, options)
    parts: dict[str, list[pa.Table]] = {topic: [] for topic in schemas}
    stats: dict[str, TopicStats] = {}
    for index in indexes:
        batches: dict[str, list[pa.RecordBatch]] = {topic: [] for topic in schemas}

        def collect(topic: str, batch: pa.RecordBatch) -> None:
            batches[topic].append(conform(batch, schemas[topic]))

        for topic, found in read_recording(index, options, collect, storage_options=storage_options).items():
            stats.setdefault(topic, TopicStats()).merge(found)
        for topic, found_batches in batches.items():
            if found_batches:
                parts[topic].append(sort_by_log_time(pa.Table.from_batches(found_batches, schema=schemas[topic])))
    tables = Tables()
    for topic in sorted(schemas):
        tables[topic] = pa.concat_tables(parts[topic]) if parts[topic] else schemas[topic].empty_table()
    for topic, found in stats.items():
        if found.failures:
            tables.failures[topic] = dict(found.failures)
            tables.errors[topic] = dict(found.errors)
    tables.skipped = skipped
    return tables


def sort_by_log_time(table: pa.Table) -> pa.Table:
    """Rows in log time order. Recorders write chunks in time order, so this
    is a check that finds nothing to do, except for overlapping chunks."""
    if table.num_rows < 2:
        return table
    import pyarrow.compute as pc

    times = table.column("log_time")
    if pc.all(pc.greater_equal(times.slice(1), times.slice(0, table.num_rows - 1))).as_py():
        return table
    return table.take(pc.sort_indices(table, sort_keys=[("log_time", "ascending")]))
