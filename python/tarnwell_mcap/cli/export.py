"""`tarnwell export`: recordings to Parquet, one file or dataset per topic."""

from __future__ import annotations

import argparse
import glob
import os
import sys
import time
from typing import IO, Any

from tarnwell_mcap.cli import CliError
from tarnwell_mcap.cli.common import (
    add_definitions_argument,
    add_time_arguments,
    definition_folders,
    open_recording,
    split_list,
    time_bounds,
)



def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recordings",
        nargs="+",
        metavar="RECORDING",
        help="MCAP files, ROS 1 bags, rosbag2 .db3 files and folders, folders of recordings, or fsspec URLs "
        "(s3://..., gcs://...)",
    )
    add_definitions_argument(parser)
    parser.add_argument("--out", required=True, metavar="DIR", help="the folder to write to")
    parser.add_argument(
        "--topics", action="append", metavar="TOPIC[,TOPIC...]", help="only these topics (repeatable)"
    )
    parser.add_argument(
        "--fields",
        action="append",
        metavar="PATH[,PATH...]",
        help="only the columns below these dotted member paths, e.g. header.stamp,pose.position (repeatable)",
    )
    add_time_arguments(parser)
    parser.add_argument(
        "--partition",
        action="store_true",
        help="a folder per topic with one file per recording, instead of one file per topic",
    )
    parser.add_argument(
        "--timestamps", action="store_true", help="times as timestamp columns instead of sec and nanosec integers"
    )
    parser.add_argument(
        "--compression",
        default="snappy",
        choices=("snappy", "zstd", "gzip", "lz4", "brotli", "none"),
        help="Parquet compression (default: snappy)",
    )
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace the output of an earlier export in --out (refused without it)",
    )
    parser.add_argument(
        "--dask",
        metavar="SCHEDULER",
        help="write in parallel on a Dask cluster: a scheduler address (tcp://host:8786), "
        "or 'local' for a cluster of this machine's cores; writes a folder per topic, as --partition",
    )


def run(args: argparse.Namespace) -> int:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise CliError("export writes Parquet with pyarrow; install it with: pip install 'tarnwell[arrow]'") from None
    recordings = expand_recordings(args.recordings)
    topics = split_list(args.topics)
    fields = split_list(args.fields)
    definitions = definition_folders(args)
    local = [r for r in recordings if "://" not in r]
    start = end = None
    for path in local:
        with open_recording(path, definitions) as recording:  # a clear error for a missing or foreign file
            if path == local[0] and (args.start is not None or args.end is not None):
                start, end = time_bounds(args, recording)
    compression = "none" if args.compression == "none" else args.compression

    from tarnwell_mcap.fields import UnmatchedFieldError
    from tarnwell_mcap.tables import Options, read_index, topic_schemas

    try:
        indexes = [read_index(r, None, definitions) for r in recordings]
    except (OSError, ValueError) as error:
        raise CliError(str(error)) from None
    except ImportError as error:
        # fsspec, or the file system of a URL (s3fs for s3://), is missing.
        raise CliError(f"cannot read {', '.join(r for r in recordings if '://' in r)}: {error}") from None
    if topics is not None:
        known = {c.topic for index in indexes for c in index.channels.values()}
        unknown = [t for t in topics if t not in known]
        if unknown:
            names = ", ".join(repr(t) for t in unknown)
            raise CliError(f"no topic {names} in the recordings (their topics: {', '.join(sorted(known)) or 'none'})")
    try:
        topic_schemas(indexes, Options.make(topics, fields, start, end, args.timestamps, definitions=definitions))
    except UnmatchedFieldError as error:
        raise CliError(f"--fields: {error}") from None
    except ValueError as error:
        raise CliError(str(error)) from None
    from tarnwell_mcap.parquet import earlier_output

    if earlier_output(args.out) and not args.overwrite:
        raise CliError(f"{args.out} holds the output of an earlier export; choose another folder, or add --overwrite")

    options: dict[str, Any] = dict(
        topics=topics,
        fields=fields,
        start=start,
        end=end,
        timestamps=args.timestamps,
        partition=args.partition,
        compression=compression,
        overwrite=args.overwrite,
        definitions=definitions,
    )
    began = time.monotonic()
    if args.dask:
        report = _export_on_dask(recordings, args.out, args.dask, options)
    else:
        from tarnwell_mcap.parquet import export_parquet

        with ByteProgress("export") as progress:
            report = export_parquet(recordings, args.out, progress=progress.update, **options)
    print_report(report, time.monotonic() - began, sys.stdout)
    # Anything lost (a message that did not decode, a damaged chunk, a cut)
    # makes the export incomplete, and the status says so.
    if report.problems or report.failures:
        failed = sum(sum(found.values()) for found in report.failures.values())
        parts = len(report.problems)
        what = [f"{failed:,} message{'s' if failed != 1 else ''} failed"] if failed else []
        what += [f"{parts:,} part{'s' if parts != 1 else ''} of the recordings could not be read"] if parts else []
        first = report.problems[0] if report.problems else _first_failure(report)
        raise CliError(f"the export is incomplete: {', '.join(what)}; first: {first}")
    return 0


def _first_failure(report: Any) -> str:
    for topic in sorted(report.topics):
        stats = report.topics[topic]
        for kind in sorted(stats.failures):
            return f"{topic}: {stats.errors.get(kind, kind)}"
    return ""


# The first bytes of the files a folder of recordings is searched for.
_MAGICS = (b"\x89MCAP0\r\n", b"#ROSBAG V2.0\n", b"SQLite format 3\x00")


def _is_bag_folder(path: str) -> bool:
    return os.path.isfile(os.path.join(path, "metadata.yaml"))


def _is_recording_file(path: str) -> bool:
    try:
        with open(path, "rb") as stream:
            head = stream.read(16)
    except OSError:
        return False
    return any(head.startswith(magic) for magic in _MAGICS)


def expand_recordings(items: list[str]) -> list[str]:
    """Files as given; a rosbag2 folder (one with metadata.yaml) is one
    recording; another local folder stands for the recordings in it (the
    files told by their first bytes, and the rosbag2 folders)."""
    found: list[str] = []
    for item in items:
        if "://" not in item and os.path.isdir(item) and not _is_bag_folder(item):
            inside = [
                path
                for path in sorted(glob.glob(os.path.join(glob.escape(item), "*")))
                if (os.path.isdir(path) and _is_bag_folder(path)) or (os.path.isfile(path) and _is_recording_file(path))
            ]
            if not inside:
                raise CliError(f"{item}: a folder without recordings (.mcap, .bag or .db3 files, rosbag2 folders)")
            found.extend(inside)
        else:
            found.append(item)
    return found


def _export_on_dask(recordings: list[str], out: str, scheduler: str, options: dict[str, Any]) -> Any:
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise CliError("--dask needs dask.distributed; install it with: pip install 'tarnwell[dask]'") from None
    from tarnwell_mcap.dask import export_parquet

    # A parallel export always writes a dataset folder per topic.
    options = {k: v for k, v in options.items() if k != "partition"}
    if scheduler == "local":
        with LocalCluster(processes=True) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            return export_parquet(recordings, out, client=client, **options)
    with Client(scheduler) as client:  # type: ignore[no-untyped-call]
        return export_parquet(recordings, out, client=client, **options)


def print_report(report: Any, seconds: float, out: IO[str]) -> None:
    rows = sum(s.rows for s in report.topics.values())
    width = max([len("topic"), *(len(topic) for topic in report.topics)])
    header = f"{'topic':<{width}} {'rows':>10} {'failed':>8}  files"
    print(header, file=out)
    print("-" * len(header), file=out)
    for topic in sorted(report.topics):
        stats = report.topics[topic]
        files = report.files.get(topic, [])
        where = files[0] if len(files) == 1 else f"{len(files)} files in {os.path.dirname(files[0])}" if files else "-"
        failed = sum(stats.failures.values())
        print(f"{topic:<{width}} {stats.rows:>10,} {failed:>8,}  {where}", file=out)
    print(f"{rows:,} rows in {seconds:.2f} s", file=out)
    for topic, reason in sorted(report.skipped.items()):
        print(f"skipped {topic}: {reason}", file=out)
    for topic in sorted(report.topics):
        stats = report.topics[topic]
        for kind, count in sorted(stats.failures.items()):
            print(f"failed {topic}: {count:,} {kind}: {stats.errors.get(kind, '')}", file=out)
    for problem in report.problems:
        print(f"not read: {problem}", file=out)


class ByteProgress:
    """A progress bar of bytes read on a terminal, redrawn a few times a
    second; silent elsewhere."""

    def __init__(self, label: str, stream: IO[str] | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = self.stream.isatty()
        self.label = label
        self._next_draw = time.monotonic() + 0.5  # short runs show nothing
        self._drawn = False

    def update(self, done: int, total: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now < self._next_draw and done < total:
            return
        self._next_draw = now + 0.2
        width = 30
        share = min(done / total, 1.0) if total else 1.0
        bar = "#" * int(share * width)
        self.stream.write(f"\r{self.label} [{bar:<{width}}] {share:4.0%} {done / 1e6:,.1f} of {total / 1e6:,.1f} MB")
        self.stream.flush()
        self._drawn = True

    def __enter__(self) -> ByteProgress:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
