"""Recordings to Parquet: one file per topic, or a dataset folder per
topic with one file per recording.

    from tarnwell_mcap.parquet import export_parquet

    report = export_parquet(["a.mcap", "b.mcap"], "out", topics=["/imu", "/odom"])
    # out/imu.parquet, out/odom.parquet
    export_parquet(paths, "out", partition=True)
    # out/imu/a.parquet, out/imu/b.parquet, ... (read with pyarrow.dataset or
    # dask.dataframe.read_parquet("out/imu"))

Topic names become file names with the leading slash dropped and the other
slashes written as dots ("/camera/image_raw" -> "camera.image_raw"). Every
batch of columns becomes one row group (at most about 64 MiB of message
data or 1,048,576 rows by default), written on worker threads as soon as it
is full while the next batches are read, so an export holds about one
batch's worth in memory, plus the few being written. The columns are those
of `tarnwell_mcap.tables`. A topic without messages still gets a file with its
columns and no rows.

Needs `pyarrow` (`pip install 'tarnwell[arrow]'`).
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import threading
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq

from tarnwell_mcap.definitions import DefinitionFolders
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

COMPRESSION = "snappy"


@dataclass
class ExportReport:
    """What an export wrote: rows and failures per topic, the files per
    topic, the topics that gave no table with the reason, and the parts of
    recordings that could not be read."""

    topics: dict[str, TopicStats] = field(default_factory=dict)
    files: dict[str, list[str]] = field(default_factory=dict)
    skipped: dict[str, str] = field(default_factory=dict)
    # One line per part of a recording that could not be read.
    problems: list[str] = field(default_factory=list)

    def merge(self, topic_stats: dict[str, TopicStats], files: dict[str, list[str]]) -> None:
        for topic, found in topic_stats.items():
            self.topics.setdefault(topic, TopicStats()).merge(found)
        self.problems.extend(getattr(topic_stats, "problems", ()))
        for topic, paths in files.items():
            self.files.setdefault(topic, []).extend(paths)

    @property
    def failures(self) -> dict[str, dict[str, int]]:
        return {topic: dict(s.failures) for topic, s in self.topics.items() if s.failures}


def topic_filename(topic: str) -> str:
    """A file name for a topic: no leading slash, slashes as dots, other
    characters outside [A-Za-z0-9._-] as underscores."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", topic.strip("/").replace("/", "."))
    return name if name not in ("", ".", "..") else "_" + name


def topic_names(topics: Iterable[str]) -> dict[str, str]:
    """File names for `topics`, made distinct where two map to one."""
    names: dict[str, str] = {}
    used: set[str] = set()
    for topic in sorted(topics):
        base = name = topic_filename(topic)
        n = 1
        while name in used:
            n += 1
            name = f"{base}-{n}"
        used.add(name)
        names[topic] = name
    return names


def recording_stems(urls: Sequence[str]) -> list[str]:
    """A distinct file stem per recording, from its file name."""
    stems: list[str] = []
    used: set[str] = set()
    for url in urls:
        base = os.path.splitext(os.path.basename(url.rstrip("/")))[0] or "recording"
        stem, n = base, 1
        while stem in used:
            n += 1
            stem = f"{base}-{n}"
        used.add(stem)
        stems.append(stem)
    return stems


def _storable(type_: pa.DataType) -> pa.DataType:
    """`type_` as Parquet can store it: a structure without members (a
    message type that only declares constants) becomes the null type, which
    keeps the element counts of lists around it."""
    if pa.types.is_struct(type_):
        if type_.num_fields == 0:
            return pa.null()
        return pa.struct([f.with_type(_storable(f.type)) for f in type_])
    if pa.types.is_list(type_):
        return pa.list_(type_.value_field.with_type(_storable(type_.value_type)))
    return type_


def _to_storable(array: pa.Array, type_: pa.DataType) -> pa.Array:
    """`array` converted to `type_`, the `_storable` form of its type."""
    if array.type.equals(type_):
        return array
    if pa.types.is_null(type_):
        return pa.nulls(len(array))
    if pa.types.is_struct(type_):
        children = [_to_storable(array.field(i), f.type) for i, f in enumerate(type_)]
        return pa.StructArray.from_arrays(children, fields=list(type_), mask=array.is_null() if array.null_count else None)
    # A list: the same offsets and validity over converted elements.
    values = _to_storable(array.values, type_.value_type)
    offsets = array.offsets
    if array.offset or len(array.values) != offsets[-1].as_py() - offsets[0].as_py():
        array = pa.concat_arrays([array])  # a slice: start from its own buffers
        offsets, values = array.offsets, _to_storable(array.values, type_.value_type)
    return pa.ListArray.from_arrays(offsets, values, type=type_, mask=array.is_null() if array.null_count else None)


def storable_schema(schema: pa.Schema) -> pa.Schema:
    """The schema a Parquet file of `schema`'s batches is written with."""
    return pa.schema([f.with_type(_storable(f.type)) for f in schema], metadata=schema.metadata)


# Parquet writing (encoding, compression, the file's bytes) is most of an
# export's work and releases the interpreter lock, as does the reader that
# fills the tables: batches are written on worker threads, in order within a
# topic, while the next ones are read. At most this many batches wait or are
# being written at a time, so memory stays within a few batches.
WRITER_THREADS = max(1, min(4, os.cpu_count() or 1))
PENDING_BATCHES = WRITER_THREADS + 1


class TopicWriters:
    """One open Parquet writer per topic, opened with its first batch.

    Each file is written beside its final name (a hidden `.partial` file in
    the same folder) and renamed into place when it is complete, so that an
    export that fails or is stopped never leaves a file that looks whole.
    Batches are written on worker threads; the first failure is raised by
    the next `write` or by `close`."""

    def __init__(self, paths: dict[str, str], schemas: dict[str, pa.Schema], compression: str) -> None:
        self.paths = paths
        self.schemas = schemas
        self.stored = {topic: storable_schema(schema) for topic, schema in schemas.items()}
        self.compression = compression
        self.writers: dict[str, pq.ParquetWriter] = {}
        self._pool: ThreadPoolExecutor | None = None
        self._last: dict[str, Future[None]] = {}  # each topic's latest write
        self._slots = threading.BoundedSemaphore(PENDING_BATCHES)

    def write(self, topic: str, batch: pa.RecordBatch) -> None:
        self._raise_failure()
        if self._pool is None:
            self._pool = ThreadPoolExecutor(WRITER_THREADS, thread_name_prefix="tarnwell-parquet")
        self._slots.acquire()
        try:
            self._last[topic] = self._pool.submit(self._write, topic, batch, self._last.get(topic))
        except BaseException:
            self._slots.release()
            raise

    def _write(self, topic: str, batch: pa.RecordBatch, before: Future[None] | None) -> None:
        try:
            if before is not None:
                # Started earlier (the pool takes work in order), so this
                # waits only for it; its failure ends this topic's writing.
                before.result()
            writer = self.writers.get(topic)
            if writer is None:
                writer = self.writers[topic] = self._open(topic)
            batch = conform(batch, self.schemas[topic])
            stored = self.stored[topic]
            if not stored.equals(batch.schema):
                columns = [_to_storable(column, f.type) for column, f in zip(batch.columns, stored)]
                batch = pa.RecordBatch.from_arrays(columns, schema=stored)
            writer.write_batch(batch)
        finally:
            self._slots.release()

    def _raise_failure(self) -> None:
        for future in self._last.values():
            if future.done() and future.exception() is not None:
                future.result()

    def _finish(self) -> None:
        """Waits for every write; raises the first failure."""
        try:
            for future in list(self._last.values()):
                future.result()
        finally:
            if self._pool is not None:
                self._pool.shutdown(wait=True)
                self._pool = None
            self._last.clear()

    def _open(self, topic: str) -> pq.ParquetWriter:
        path = self.paths[topic]
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        schema = self.stored[topic]
        # Dictionary pages pay off for repeated text (frame ids, names); for
        # numbers, images and point data they cost time for nothing.
        text = [f.name for f in schema if pa.types.is_string(f.type)]
        return pq.ParquetWriter(_partial(path), schema, compression=self.compression, use_dictionary=text)

    def close(self, empty_files_for: Iterable[str] = ()) -> dict[str, list[str]]:
        """Waits for the writes, closes the writers, first opening one for
        each topic of `empty_files_for` that has none, so that it gets a
        file without rows, and moves every file into place. Returns the files
        written per topic. A failed write removes every file, as `abandon`
        does, and is raised."""
        try:
            self._finish()
        except BaseException:
            self.abandon()
            raise
        for topic in empty_files_for:
            if topic not in self.writers:
                self.writers[topic] = self._open(topic)
        for writer in self.writers.values():
            writer.close()
        for topic in self.writers:
            os.replace(_partial(self.paths[topic]), self.paths[topic])
        return {topic: [self.paths[topic]] for topic in self.writers}

    def abandon(self) -> None:
        """Closes the writers of a failed export and removes their files."""
        with contextlib.suppress(BaseException):
            self._finish()
        for topic, writer in self.writers.items():
            try:
                writer.close()
            finally:
                with contextlib.suppress(OSError):
                    os.remove(_partial(self.paths[topic]))
        self.writers.clear()


def _partial(path: str) -> str:
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.partial")


def earlier_output(folder: str) -> list[str]:
    """What an earlier export left in `folder`: Parquet files, the hidden
    partial files of one that stopped, and dataset folders holding only
    those."""
    def is_output(name: str) -> bool:
        return name.endswith(".parquet") or (name.startswith(".") and name.endswith(".parquet.partial"))

    try:
        entries = sorted(os.listdir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    found = []
    for name in entries:
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            inside = os.listdir(path)
            if inside and all(is_output(n) and os.path.isfile(os.path.join(path, n)) for n in inside):
                found.append(path)
        elif is_output(name):
            found.append(path)
    return found


def prepare_output(folder: str, overwrite: bool) -> None:
    """Makes sure an export into `folder` leaves only its own files there:
    earlier output is refused with FileExistsError, or removed with
    `overwrite`. Other files in the folder are left alone."""
    found = earlier_output(folder)
    if not found:
        return
    if not overwrite:
        names = ", ".join(os.path.basename(p) for p in found[:3]) + (", ..." if len(found) > 3 else "")
        raise FileExistsError(
            f"{folder} holds the output of an earlier export ({names}); "
            "choose another folder, or overwrite it (--overwrite, overwrite=True)"
        )
    for path in found:
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def write_recording(
    index: RecordingIndex,
    options: Options,
    schemas: dict[str, pa.Schema],
    paths: dict[str, str],
    compression: str = COMPRESSION,
    chunks: Sequence[ChunkRef] | None = None,
    empty_files: bool = False,
    storage_options: dict[str, Any] | None = None,
    on_progress: Callable[[int], None] | None = None,
) -> tuple[dict[str, TopicStats], dict[str, list[str]]]:
    """Writes the wanted topics of one recording (or of some of its chunks)
    to one Parquet file per topic at `paths`; with `empty_files` a topic
    without rows gets a file too."""
    writers = TopicWriters(paths, schemas, compression)
    try:
        stats = read_recording(index, options, writers.write, chunks, storage_options=storage_options, on_progress=on_progress)
    except BaseException:
        writers.abandon()
        raise
    files = writers.close(paths if empty_files else ())
    return stats, files


def export_parquet(
    recordings: Any,
    out: str | os.PathLike[str],
    topics: Iterable[str] | str | None = None,
    fields: Iterable[str] | str | None = None,
    *,
    start: int | None = None,
    end: int | None = None,
    timestamps: bool = False,
    partition: bool = False,
    compression: str = COMPRESSION,
    row_group_rows: int = BATCH_ROWS,
    row_group_bytes: int = BATCH_BYTES,
    storage_options: dict[str, Any] | None = None,
    progress: Callable[[int, int], None] | None = None,
    overwrite: bool = False,
    definitions: DefinitionFolders = None,
) -> ExportReport:
    """Exports the messages of `topics` (all decodable topics if None) of
    one or more recordings (paths or fsspec URLs) to Parquet under the
    folder `out`: `out/<topic>.parquet` holding every recording in turn, or
    with `partition` a folder `out/<topic>/` with one `<recording>.parquet`
    per recording. `fields`, `start`, `end` and `timestamps` are those of
    `read_tables`. `progress(done, total)` is told of the bytes read.

    A topic whose columns change between recordings is joined when columns
    are only added or dropped (missing ones are null); a column that changes
    its type raises ValueError before anything is written. A folder that
    holds the files of an earlier export raises FileExistsError, unless
    `overwrite` removes them first; files are written beside their names
    and moved into place when complete. `definitions` are folders of
    .msg/.idl files for types a recording stores no definition for."""
    options = Options.make(topics, fields, start, end, timestamps, row_group_rows, row_group_bytes, definitions)
    urls = as_list(recordings)
    indexes = [read_index(url, storage_options, options.definitions) for url in urls]
    schemas, skipped = topic_schemas(indexes, options)
    folder = os.fspath(out)
    prepare_output(folder, overwrite)
    names = topic_names(schemas)
    report = ExportReport(skipped=skipped)

    total = sum(_bytes_to_read(index, options) for index in indexes)
    done = 0

    def advance(n: int) -> None:
        nonlocal done
        done += n
        if progress is not None:
            progress(done, total)

    if partition:
        for index, stem in zip(indexes, recording_stems(urls)):
            paths = {topic: os.path.join(folder, names[topic], f"{stem}.parquet") for topic in schemas}
            found, files = write_recording(
                index, options, schemas, paths, compression, storage_options=storage_options, on_progress=advance
            )
            report.merge(found, files)
        # A topic that no recording had messages for still gets its folder,
        # with one file without rows, so the dataset has its columns.
        for topic in schemas:
            if topic not in report.files:
                paths = {topic: os.path.join(folder, names[topic], f"{recording_stems(urls)[0]}.parquet")}
                report.merge({}, TopicWriters(paths, schemas, compression).close([topic]))
    else:
        paths = {topic: os.path.join(folder, f"{names[topic]}.parquet") for topic in schemas}
        writers = TopicWriters(paths, schemas, compression)
        try:
            for index in indexes:
                found = read_recording(index, options, writers.write, storage_options=storage_options, on_progress=advance)
                report.merge(found, {})
        except BaseException:
            writers.abandon()
            raise
        report.merge({}, writers.close(schemas))
    for topic in schemas:
        report.topics.setdefault(topic, TopicStats())
    return report


def _bytes_to_read(index: RecordingIndex, options: Options) -> int:
    if not index.chunks:
        return index.size
    wanted = {cid for cid, c in index.channels.items() if options.wants(c)}
    return sum(chunk.length for chunk in index.chunks if wanted & chunk.channels)
