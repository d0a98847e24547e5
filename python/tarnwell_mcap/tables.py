"""Recordings (MCAP files, rosbag2 `.db3` files and folders) to Apache Arrow
tables: one table per topic.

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
Protocol Buffers channels give columns typed from their descriptors (maps
as lists of key/value structs, enums as int32); JSON channels columns typed
from their jsonschema where it gives types (integer int64, number double,
string, boolean, arrays of these, nested objects; other members as their
JSON text), else one `json` column of each document's text.

The columns are built in C++ (`tarnwell_mcap._native`) while the native
reader reads each message, with no Python object per message; they reach
pyarrow through the Arrow C data interface. A message that fails to decode
adds no row and is counted per topic and kind in `failures`; so are chunks
that cannot be read ("chunk") and a recording that breaks off
("truncated"): a partial read is never reported as complete.

Needs `pyarrow` (`pip install 'tarnwell[arrow]'`).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import pyarrow as pa

from tarnwell_mcap import _native
from tarnwell_mcap.definitions import DefinitionFolders, as_folders
from tarnwell_mcap.fields import check_fields
from tarnwell_mcap.recording import Channel, Recording, RecordingError, Schema

# Schema encodings whose payloads decode into columns, with the message
# encoding their channels carry. Protocol Buffers columns are typed from the
# descriptors; JSON columns from the jsonschema where it types members, else
# one "json" column of each document's text. "" is a channel without a
# schema, which only JSON channels decode.
DECODABLE = {
    "ros2msg": "cdr",
    "ros2idl": "cdr",
    "omgidl": "cdr",
    "ros1msg": "ros1",
    "protobuf": "protobuf",
    "jsonschema": "json",
    "json": "json",
    "": "json",
}

BATCH_ROWS = 1 << 20
BATCH_BYTES = 64 << 20
# Payload bytes read between two looks for finished batches.
_FILL_BUDGET = 8 << 20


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
    # Why the schema has no definition to decode with ("" when it has one).
    problem: str = ""


@dataclass(frozen=True)
class ChunkRef:
    """Where one chunk lies and what it holds, from its chunk index."""

    offset: int
    length: int
    start_time: int
    end_time: int
    uncompressed_size: int
    channel_ids: tuple[int, ...]  # the channels its message indexes list; empty: unknown

    @property
    def channels(self) -> frozenset[int]:
        return frozenset(self.channel_ids)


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


def open_recording(
    url: str | os.PathLike[str], storage_options: dict[str, Any] | None = None, definitions: DefinitionFolders = None
) -> Recording:
    """The recording at a local path or an fsspec URL ("s3://...",
    "file://...", "memory://..."); `definitions` as for
    `tarnwell_mcap.recording.open_recording`."""
    text = os.fspath(url)
    if "://" in text:
        scheme = text.split("://", 1)[0]
        try:
            import fsspec
        except ImportError:
            raise ImportError(
                f"reading {scheme}:// URLs needs fsspec and the file system of {scheme}:// "
                f"(for example s3fs for s3://): pip install fsspec"
            ) from None
        stream = fsspec.open(text, "rb", **(storage_options or {})).open()
        return Recording(stream, definitions)
    return Recording(text, definitions)


def read_index(
    url: str | os.PathLike[str], storage_options: dict[str, Any] | None = None, definitions: DefinitionFolders = None
) -> RecordingIndex:
    """Reads the channels, schemas and chunk indexes of a recording. A
    recording without usable chunk indexes (cut short, written without them)
    is read front to back once for its channels and chunks; one cut short
    gives what lies before the cut. A rosbag2 recording has no chunks: it is
    read as one part. Schemas without a definition take theirs from the
    `definitions` folders when those have it."""
    text = os.fspath(url)
    try:
        recording = open_recording(text, storage_options, definitions)
    except RecordingError as error:
        raise RecordingError(f"{text}: {error}") from None
    with recording:
        try:
            recording.discover()
        except RecordingError:
            pass  # a cut: what was read before it stands, and reading says where
        statistics = recording.statistics()
        counts = statistics["channel_message_counts"] if statistics else {}
        schemas = recording.schemas
        channels = {
            cid: _channel_info(
                channel,
                schemas.get(channel.schema_id),
                counts.get(cid),
                recording.definition_problem(schemas.get(channel.schema_id)),
            )
            for cid, channel in recording.channels.items()
        }
        chunks = None
        if recording.indexed:
            chunks = tuple(
                ChunkRef(offset, length, start, end, uncompressed, tuple(ids))
                for offset, length, start, end, _, _, uncompressed, ids in recording.chunks()
            )
        return RecordingIndex(text, channels, chunks, recording.size)


def _channel_info(channel: Channel, schema: Schema | None, messages: int | None, problem: str | None) -> ChannelInfo:
    return ChannelInfo(
        id=channel.id,
        topic=channel.topic,
        message_encoding=channel.message_encoding,
        schema_encoding=schema.encoding if schema is not None else "",
        schema_name=schema.name if schema is not None else "",
        schema_data=bytes(schema.data) if schema is not None else b"",
        messages=messages,
        problem=problem or "",
    )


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


class ReadStats(dict[str, TopicStats]):
    """Rows and failures per topic of one reading, and `problems`: one line
    for each part of the recording that could not be read (a damaged chunk,
    where it breaks off), whatever topics it held."""

    def __init__(self) -> None:
        super().__init__()
        self.problems: list[str] = []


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
    # Folders of .msg/.idl files for schemas without a definition.
    definitions: tuple[str, ...] | None = None

    @staticmethod
    def make(
        topics: Iterable[str] | str | None = None,
        fields: Iterable[str] | str | None = None,
        start: int | None = None,
        end: int | None = None,
        timestamps: bool = False,
        batch_rows: int = BATCH_ROWS,
        batch_bytes: int = BATCH_BYTES,
        definitions: DefinitionFolders = None,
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
            definitions=as_folders(definitions),
        )

    def wants(self, channel: ChannelInfo) -> bool:
        return self.topics is None or channel.topic in self.topics


def make_builder(channel: ChannelInfo, options: Options) -> _native.TableBuilder:
    """The column builder of one channel; ValueError when its schema gives
    no columns (an encoding we do not decode, a schema that does not parse)."""
    if DECODABLE.get(channel.schema_encoding) != channel.message_encoding:
        encoding = channel.schema_encoding or "no schema"
        raise ValueError(f"messages of {encoding} / {channel.message_encoding} are not decoded")
    if channel.problem:
        raise ValueError(channel.problem)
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
            if options.wants(c) and DECODABLE.get(c.schema_encoding) == c.message_encoding and not c.problem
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
) -> ReadStats:
    """Reads the wanted messages of one recording (or only of `chunks`, a
    part of its chunks) into columns; `on_batch(topic, batch)` gets every
    finished batch in order. Returns rows and failures per topic: a chunk
    that cannot be read is counted for the wanted topics it holds (kind
    "chunk"), a recording that breaks off for every wanted topic (kind
    "truncated"), and each such part is one line of the result's
    `problems`. `on_progress(n)` is told of every n payload bytes read."""
    stats = ReadStats()
    builders: dict[int, _native.TableBuilder] = {}
    for cid, channel in index.channels.items():
        if not options.wants(channel):
            continue
        topic_stats = stats.setdefault(channel.topic, TopicStats())
        try:
            builders[cid] = make_builder(channel, options)
        except ValueError as error:
            topic_stats.add_failure("schema", channel.messages or 0, str(error))
    topics: dict[int, str] = {cid: c.topic for cid, c in index.channels.items()}


    unlisted: set[int] = set()

    def on_channel(channel: Any, schema: Any) -> _native.TableBuilder | None:
        # Channels the index listed were decided above; one it did not list
        # lies in a chunk that could not be read when the index was made:
        # its messages are counted as lost, never put in a table of no schema.
        cid = channel[0]
        if cid in builders:
            return builders[cid]
        if cid not in index.channels and cid not in unlisted:
            unlisted.add(cid)
            stats.problems.append(f"{index.url}: channel {cid} ({channel[2]!r}) is defined only in a chunk read late; its messages are not read")
        return None

    def drain(final: bool) -> None:
        # Batches close at `batch_bytes` per channel; with many channels the
        # open ones together could hold many times that, so the largest are
        # closed early to keep all of them within one batch's worth.
        if not final:
            pending = sorted(builders.values(), key=lambda b: b.pending_bytes, reverse=True)
            held = sum(b.pending_bytes for b in pending)
            for builder in pending:
                if held <= options.batch_bytes:
                    break
                held -= builder.pending_bytes
                builder.flush()
        for cid, builder in builders.items():
            if final:
                builder.flush()
            for batch in take_batches(builder):
                on_batch(topics[cid], batch)

    if stream is not None:
        recording = Recording(stream)
    else:
        recording = open_recording(index.url, storage_options)
    with recording:
        filler = recording.native.filler(
            on_channel,
            topics=None if options.topics is None else sorted(options.topics),
            start=options.start,
            end=options.end,
            blocks=None if chunks is None else [c.offset for c in chunks],
        )
        done = 0
        while filler.run(_FILL_BUDGET):
            drain(False)
            if on_progress is not None:
                on_progress(filler.bytes - done)
                done = filler.bytes
        drain(True)
        if on_progress is not None:
            on_progress(filler.bytes - done)
        _count_losses(recording, index, options, stats, filler.failures(), filler.tail_error)
    for cid, builder in builders.items():
        topic_stats = stats.setdefault(topics[cid], TopicStats())
        topic_stats.rows += builder.rows
        for kind, (count, text) in builder.failures().items():
            topic_stats.add_failure(kind, count, text)
    return stats


def _count_losses(
    recording: Recording,
    index: RecordingIndex,
    options: Options,
    stats: ReadStats,
    failures: list[tuple[int, int, str]],
    tail: str | None,
) -> None:
    """Counts what could not be read for the topics it held: the messages of
    damaged chunks (as their message indexes count them, else at least one
    for each wanted topic) and a recording that breaks off."""
    wanted = sorted({c.topic for c in index.channels.values() if options.wants(c)})
    for offset, _, text in failures:
        lost: dict[str, int] = {}
        for cid, count in recording.native.indexed_counts(offset, options.start, options.end).items():
            channel = index.channels.get(cid)
            if channel is not None and options.wants(channel) and count:
                lost[channel.topic] = lost.get(channel.topic, 0) + count
        for topic in lost or dict.fromkeys(wanted, 1):
            stats.setdefault(topic, TopicStats()).add_failure("chunk", lost.get(topic, 1), f"{index.url}: {text}")
        stats.problems.append(f"{index.url}: {text}")
    if tail:
        for topic in wanted:
            stats.setdefault(topic, TopicStats()).add_failure("truncated", 1, f"{index.url}: {tail}")
        stats.problems.append(f"{index.url}: {tail}")


# ---------------------------------------------------------------- tables


class Tables(dict[str, pa.Table]):
    """Topic -> pyarrow.Table, with what did not make it into the tables:
    `failures` ({topic: {kind: count}} of messages that failed), `errors`
    ({topic: {kind: first error message}}), `skipped` ({topic: reason}
    for topics that give no table) and `problems` (a line for each part of a
    recording that could not be read: damaged chunks, a cut)."""

    def __init__(self) -> None:
        super().__init__()
        self.failures: dict[str, dict[str, int]] = {}
        self.errors: dict[str, dict[str, str]] = {}
        self.skipped: dict[str, str] = {}
        # One line per part of a recording that could not be read.
        self.problems: list[str] = []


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
    definitions: DefinitionFolders = None,
) -> Tables:
    """The messages of `topics` (all decodable topics if None) in one or
    more recordings (paths or fsspec URLs of MCAP files, rosbag2 `.db3`
    files or rosbag2 folders), as one pyarrow.Table per topic: recordings
    one after another, each in log time order. `fields` keeps only the
    leaves below these dotted paths; `start`/`end` keep messages logged in
    [start, end) nanoseconds; `timestamps` gives times as timestamp columns;
    `definitions` are folders of .msg/.idl files for types a recording
    stores no definition for."""
    options = Options.make(topics, fields, start, end, timestamps, definitions=definitions)
    indexes = [read_index(url, storage_options, options.definitions) for url in as_list(recordings)]
    schemas, skipped = topic_schemas(indexes, options)
    parts: dict[str, list[pa.Table]] = {topic: [] for topic in schemas}
    stats: dict[str, TopicStats] = {}
    problems: list[str] = []
    for index in indexes:
        batches: dict[str, list[pa.RecordBatch]] = {topic: [] for topic in schemas}

        def collect(topic: str, batch: pa.RecordBatch) -> None:
            batches[topic].append(conform(batch, schemas[topic]))

        read = read_recording(index, options, collect, storage_options=storage_options)
        for topic, found in read.items():
            stats.setdefault(topic, TopicStats()).merge(found)
        problems.extend(read.problems)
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
    tables.problems = problems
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
