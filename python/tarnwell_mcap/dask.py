"""Recordings to tables across a Dask cluster (dask.distributed).

    from distributed import Client
    from tarnwell_mcap.dask import read_dataframes, export_parquet

    client = Client()                              # a LocalCluster of this machine,
    # client = Client("tcp://scheduler:8786")      # or any existing cluster
    frames = read_dataframes(["s3://bucket/run1.mcap", "run2.mcap"], topics=["/imu"])
    frames["/imu"]["linear_acceleration.z"].mean().compute()

    export_parquet(paths, "out", topics=["/imu", "/odom"])   # out/imu/run1.parquet, ...

The work is split into parts: one per recording, or per run of chunks of a
large recording (about `partition_bytes` of chunk data each, found through
the recording's chunk index). A part travels to a worker as plain data (the
recording's path or fsspec URL and the offsets of its chunks); the worker
opens the recording, reads its channels and schemas itself, builds the
column builders from them and reads only its chunks. Nothing unpicklable
crosses the wire, so the same calls run on a LocalCluster and on any
existing cluster whose workers have tarnwell installed and can reach the
recordings.

Columns and types are those of `tarnwell_mcap.tables`; DataFrame columns use
pandas' Arrow-backed dtypes, so they keep them exactly.

Needs `dask[dataframe,distributed]` and `pyarrow` (`pip install 'tarnwell[dask]'`).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import pyarrow as pa

from tarnwell_mcap.definitions import DefinitionFolders
from tarnwell_mcap.parquet import ExportReport, TopicWriters, prepare_output, recording_stems, topic_names, write_recording
from tarnwell_mcap.tables import (
    BATCH_BYTES,
    BATCH_ROWS,
    ChunkRef,
    Options,
    RecordingIndex,
    TopicStats,
    as_list,
    conform,
    read_index,
    read_recording,
    topic_schemas,
)

PARTITION_BYTES = 256 << 20

log = logging.getLogger("tarnwell_mcap.dask")


@dataclass(frozen=True)
class Part:
    """One unit of work: a recording, or some of its chunks (by offset)."""

    url: str
    chunk_offsets: tuple[int, ...] | None  # None: the whole recording
    number: int  # position among the parts of its recording
    parts: int  # how many parts its recording has


def plan_parts(index: RecordingIndex, options: Options, partition_bytes: int = PARTITION_BYTES) -> list[Part]:
    """The parts of one recording: its wanted chunks in file order, cut into
    runs of about `partition_bytes`; the whole recording when it has no
    chunk index or fits in one part."""
    if index.chunks is None:
        return [Part(index.url, None, 0, 1)]
    wanted = {cid for cid, c in index.channels.items() if options.wants(c)}
    runs: list[list[ChunkRef]] = [[]]
    size = 0
    for chunk in index.chunks:
        if not wanted & chunk.channels:
            continue
        if runs[-1] and size + chunk.length > partition_bytes:
            runs.append([])
            size = 0
        runs[-1].append(chunk)
        size += chunk.length
    if len(runs) == 1:
        return [Part(index.url, None, 0, 1)]
    return [Part(index.url, tuple(c.offset for c in run), i, len(runs)) for i, run in enumerate(runs)]


def _chunks_of(part: Part, index: RecordingIndex) -> list[ChunkRef] | None:
    if part.chunk_offsets is None or index.chunks is None:
        return None
    offsets = set(part.chunk_offsets)
    return [c for c in index.chunks if c.offset in offsets]


def _plan(
    recordings: Any, options: Options, storage_options: dict[str, Any] | None, partition_bytes: int
) -> tuple[list[RecordingIndex], dict[str, pa.Schema], dict[str, str], list[Part]]:
    indexes = [read_index(url, storage_options, options.definitions) for url in as_list(recordings)]
    schemas, skipped = topic_schemas(indexes, options)
    parts = [part for index in indexes for part in plan_parts(index, options, partition_bytes)]
    return indexes, schemas, skipped, parts


# ---------------------------------------------------------------- DataFrames


def _read_part_table(
    part: Part, topic: str, options: Options, schema: pa.Schema, storage_options: dict[str, Any] | None
) -> Any:
    """On a worker: one topic of one part as a pandas DataFrame."""
    import pandas as pd

    index = read_index(part.url, storage_options, options.definitions)
    topic_options = Options(
        frozenset([topic]), options.fields, options.start, options.end, options.timestamps,
        options.batch_rows, options.batch_bytes, options.definitions,
    )
    batches: list[pa.RecordBatch] = []
    stats = read_recording(
        index,
        topic_options,
        lambda _, batch: batches.append(conform(batch, schema)),
        _chunks_of(part, index),
        storage_options=storage_options,
    )
    for found in stats.values():
        for kind, count in found.failures.items():
            log.warning("%s: %s: %d messages failed (%s): %s", part.url, topic, count, kind, found.errors.get(kind))
    return pa.Table.from_batches(batches, schema=schema).to_pandas(types_mapper=pd.ArrowDtype)


def read_dataframes(
    recordings: Any,
    topics: Iterable[str] | str | None = None,
    fields: Iterable[str] | str | None = None,
    *,
    start: int | None = None,
    end: int | None = None,
    timestamps: bool = False,
    storage_options: dict[str, Any] | None = None,
    partition_bytes: int = PARTITION_BYTES,
    definitions: DefinitionFolders = None,
) -> dict[str, Any]:
    """A lazy dask DataFrame per topic of `recordings` (paths or fsspec
    URLs): one partition per recording, or per run of about
    `partition_bytes` of chunks of a large one, in recording order. The
    arguments are those of `tarnwell_mcap.tables.read_tables`. Messages that
    fail to decode are logged on the worker (logger "tarnwell_mcap.dask");
    `export_parquet` reports them. `definitions` are folders of .msg/.idl
    files for types a recording stores no definition for."""
    import dask.dataframe as dd
    import pandas as pd

    options = Options.make(topics, fields, start, end, timestamps, definitions=definitions)
    _, schemas, _, parts = _plan(recordings, options, storage_options, partition_bytes)
    frames: dict[str, Any] = {}
    for topic, schema in sorted(schemas.items()):
        meta = schema.empty_table().to_pandas(types_mapper=pd.ArrowDtype)
        frames[topic] = dd.from_map(  # type: ignore[no-untyped-call]
            _read_part_table,
            parts,
            topic=topic,
            options=options,
            schema=schema,
            storage_options=storage_options,
            meta=meta,
            label=f"tarnwell-{topic.strip('/').replace('/', '.') or 'topic'}",
            enforce_metadata=False,
        )
    return frames


# ---------------------------------------------------------------- Parquet


def _write_part(
    part: Part,
    options: Options,
    schemas: dict[str, pa.Schema],
    paths: dict[str, str],
    compression: str,
    empty_files: bool,
    storage_options: dict[str, Any] | None,
) -> tuple[dict[str, TopicStats], dict[str, list[str]]]:
    """On a worker: one part's topics to one Parquet file each."""
    index = read_index(part.url, storage_options, options.definitions)
    return write_recording(
        index, options, schemas, paths, compression, _chunks_of(part, index), empty_files, storage_options
    )


def export_parquet(
    recordings: Any,
    out: str | os.PathLike[str],
    topics: Iterable[str] | str | None = None,
    fields: Iterable[str] | str | None = None,
    *,
    start: int | None = None,
    end: int | None = None,
    timestamps: bool = False,
    partition: bool = True,
    compression: str = "snappy",
    row_group_rows: int = BATCH_ROWS,
    row_group_bytes: int = BATCH_BYTES,
    storage_options: dict[str, Any] | None = None,
    partition_bytes: int = PARTITION_BYTES,
    client: Any = None,
    overwrite: bool = False,
    definitions: DefinitionFolders = None,
) -> ExportReport:
    """Writes the Parquet dataset of `tarnwell_mcap.parquet.export_parquet`
    with `partition=True` in parallel: a folder `out/<topic>/` per topic
    with one file per part (`<recording>.parquet`, or
    `<recording>-partNNNN.parquet` for a recording cut into parts). Runs on
    `client` (a `distributed.Client`), else on Dask's current scheduler.
    `out` must be a folder every worker can write to. One file per topic
    cannot be written in parallel: `partition=False` is refused. Earlier
    output in `out` is refused or removed as `overwrite` says (see
    `tarnwell_mcap.parquet.export_parquet`)."""
    if not partition:
        raise ValueError("a parallel export writes a folder per topic; use tarnwell_mcap.parquet for one file per topic")
    from dask.delayed import delayed

    options = Options.make(topics, fields, start, end, timestamps, row_group_rows, row_group_bytes, definitions)
    urls = as_list(recordings)
    indexes, schemas, skipped, parts = _plan(urls, options, storage_options, partition_bytes)
    names = topic_names(schemas)
    stems = dict(zip(urls, recording_stems(urls)))
    folder = os.fspath(out)
    prepare_output(folder, overwrite)
    tasks = []
    for part in parts:
        stem = stems[part.url] if part.parts == 1 else f"{stems[part.url]}-part{part.number:04d}"
        paths = {topic: os.path.join(folder, names[topic], f"{stem}.parquet") for topic in schemas}
        task = delayed(_write_part, pure=False)
        tasks.append(task(part, options, schemas, paths, compression, False, storage_options))
    results = _run(tasks, client)
    report = ExportReport(skipped=skipped)
    for found, files in results:
        report.merge(found, files)
    # A topic that no part had rows for still gets one file without rows,
    # so that its dataset has its columns; a recording that lacks a topic
    # adds no file of it.
    empty = [topic for topic in schemas if topic not in report.files]
    if empty:
        # Named after the first recording that has a channel of the topic.
        carrier = {}
        for index in reversed(indexes):
            carrier.update({c.topic: index.url for c in index.channels.values()})
        paths = {topic: os.path.join(folder, names[topic], f"{stems[carrier[topic]]}.parquet") for topic in empty}
        task = delayed(_write_empty, pure=False)
        for files in _run([task(paths, {t: schemas[t] for t in empty}, compression)], client):
            report.merge({}, files)
    for topic in schemas:
        report.topics.setdefault(topic, TopicStats())
    return report


def _run(tasks: list[Any], client: Any) -> Any:
    from dask.base import compute

    if client is not None:
        return client.gather(client.compute(tasks))
    return compute(*tasks)  # type: ignore[no-untyped-call]


def _write_empty(paths: dict[str, str], schemas: dict[str, pa.Schema], compression: str) -> dict[str, list[str]]:
    """On a worker: a file without rows for each topic of `paths`."""
    return TopicWriters(paths, schemas, compression).close(paths)


def parts_of(recordings: Sequence[str], topics: Iterable[str] | None = None, partition_bytes: int = PARTITION_BYTES) -> list[Part]:
    """The parts the functions above would cut `recordings` into."""
    return _plan(recordings, Options.make(topics), None, partition_bytes)[3]
