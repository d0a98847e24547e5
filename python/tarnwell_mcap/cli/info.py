"""`tarnwell info`: what a recording holds and how well tarnwell decodes it."""

from __future__ import annotations

import argparse
import array
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, TextIO

import tarnwell
from tarnwell_mcap.cli import CliError
from tarnwell_mcap.cli.common import (
    READ_ERRORS,
    Progress,
    add_definitions_argument,
    definition_folders,
    expected_messages,
    open_recording,
)
from tarnwell_mcap.codecs import CodecCache
from tarnwell_mcap.recording import Channel, Recording, Schema



def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recording",
        metavar="RECORDING",
        help="an MCAP file, a ROS 1 bag, a rosbag2 .db3 file or a rosbag2 folder",
    )
    add_definitions_argument(parser)
    parser.add_argument(
        "--no-decode",
        dest="decode",
        action="store_false",
        help="only count messages, without decoding them",
    )
    parser.add_argument(
        "--no-samples", dest="samples", action="store_false", help="leave out one decoded message per channel"
    )


@dataclass
class ChannelReport:
    topic: str
    schema: str  # the schema's name, "" without one
    encoding: str  # "schema encoding / message encoding"
    messages: int = 0
    bytes: int | None = 0  # None: not read (only the summary was)
    first_time: int | None = None
    last_time: int | None = None
    decoded: int = 0
    seconds: float = 0.0  # spent decoding this channel's messages
    declined: str = ""  # why the channel is not decoded, "" if it is
    compression: str = ""  # of the chunks holding it, "" when not known
    sample: Any = None

    @property
    def rate(self) -> float | None:
        """Messages per second over the channel's span."""
        if self.messages < 2 or self.first_time is None or self.last_time is None or self.last_time <= self.first_time:
            return None
        return (self.messages - 1) / ((self.last_time - self.first_time) / 1e9)

    def saw(self, log_time: int) -> None:
        if self.first_time is None or log_time < self.first_time:
            self.first_time = log_time
        if self.last_time is None or log_time > self.last_time:
            self.last_time = log_time


@dataclass
class Report:
    path: str
    channels: dict[int, ChannelReport] = field(default_factory=dict)  # by channel id
    failures: Counter[tuple[str, str]] = field(default_factory=Counter)  # (kind, text) -> messages
    first_time: int | None = None
    last_time: int | None = None
    profile: str = ""
    library: str = ""
    indexed: bool = False
    summary_problem: str = ""
    format: str = "mcap"
    chunks: int = 0
    compression: str = ""  # the chunks' compressions, e.g. "zstd" or "lz4, none"
    compressed: int = 0  # bytes of chunk data as stored
    uncompressed: int = 0  # bytes of chunk records
    read_error: str = ""  # where reading stopped early, "" if it read to the end

    @property
    def messages(self) -> int:
        return sum(c.messages for c in self.channels.values())


def summarize(recording: Recording, path: str, decode: bool = True, progress: Progress | None = None) -> Report:
    """What `recording` holds. With `decode`, or for a recording without
    chunk indexes, every message is read (and decoded with `decode`); an
    indexed recording read without decoding costs only its summary and
    message indexes. A recording cut short is reported up to the cut."""
    report = Report(path)
    report.profile, report.library = recording.header()
    report.format = recording.format
    codecs = CodecCache()
    try:
        recording.discover()
    except READ_ERRORS as error:
        report.read_error = str(error)
    report.indexed = recording.indexed
    report.summary_problem = recording.summary_problem
    try:
        chunks = recording.chunks()
    except READ_ERRORS:
        chunks = []
    report.chunks = len(chunks)
    report.compression = ", ".join(sorted({c[4] or "none" for c in chunks}))
    report.compressed = sum(c[5] for c in chunks)
    report.uncompressed = sum(c[6] for c in chunks)
    schemas = recording.schemas
    for channel_id, channel in recording.channels.items():
        report.channels[channel_id] = _channel_report(recording, channel, schemas.get(channel.schema_id), codecs)
    # Each channel's compression: that of the chunks whose index lists it.
    held: dict[int, set[str]] = {}
    for chunk in chunks:
        for channel_id in chunk[7]:
            held.setdefault(channel_id, set()).add(chunk[4] or "none")
    for channel_id, found in held.items():
        if channel_id in report.channels:
            report.channels[channel_id].compression = ", ".join(sorted(found))
    if recording.indexed and not decode:
        _from_summary(recording, report)
        return report

    decoders: dict[int, Any] = {}  # channel id -> codec's decode, None: declined
    clock = time.perf_counter
    try:
        for schema, channel, message in recording.messages(log_time_order=False):
            stats = report.channels.get(channel.id)
            if stats is None:
                stats = report.channels[channel.id] = _channel_report(recording, channel, schema, codecs)
            stats.messages += 1
            stats.bytes = (stats.bytes or 0) + len(message.data)
            stats.saw(message.log_time)
            if progress is not None:
                progress.step()
            if not decode:
                continue
            try:
                decoder = decoders[channel.id]
            except KeyError:
                codec = recording.definition_problem(schema) or codecs.get(*_codec_args(schema, channel))
                decoder = None if isinstance(codec, str) else codec.decode
                decoders[channel.id] = decoder
            if decoder is None:
                report.failures[("not decoded", f"{channel.topic}: {stats.declined}")] += 1
                continue
            start = clock()
            try:
                value = decoder(message.data)
            except tarnwell.UnsupportedMessage as error:
                report.failures[("unsupported", f"{channel.topic}: {error}")] += 1
                continue
            except ValueError as error:
                report.failures[("decode", f"{channel.topic}: {error}")] += 1
                continue
            finally:
                stats.seconds += clock() - start
            stats.decoded += 1
            if stats.sample is None:
                stats.sample = value
    except READ_ERRORS as error:
        report.read_error = f"{error} (after {report.messages:,} messages)"
    _span(report)
    return report


def _from_summary(recording: Recording, report: Report) -> None:
    """Counts and times from the summary's statistics and the chunks' message
    indexes, without reading a message."""
    statistics = recording.statistics()
    counts = statistics["channel_message_counts"] if statistics else {}
    try:
        times = recording.native.channel_times()
    except READ_ERRORS:
        times = {}
    for channel_id, stats in report.channels.items():
        first, last, indexed = times.get(channel_id, (None, None, 0))
        stats.messages = counts.get(channel_id, indexed)
        stats.first_time, stats.last_time = first, last
        stats.bytes = None
    _span(report)
    if statistics is not None and statistics["message_count"]:
        report.first_time = statistics["message_start_time"]
        report.last_time = statistics["message_end_time"]


def _span(report: Report) -> None:
    firsts = [c.first_time for c in report.channels.values() if c.first_time is not None]
    lasts = [c.last_time for c in report.channels.values() if c.last_time is not None]
    report.first_time = min(firsts) if firsts else None
    report.last_time = max(lasts) if lasts else None


def _codec_args(schema: Schema | None, channel: Channel) -> tuple[str | None, bytes, str, str]:
    if schema is None:
        return None, b"", "", channel.message_encoding
    return schema.encoding, schema.data, schema.name, channel.message_encoding


def _channel_report(recording: Recording, channel: Channel, schema: Schema | None, codecs: CodecCache) -> ChannelReport:
    name = schema.name if schema is not None else ""
    schema_encoding = schema.encoding if schema is not None else "no schema"
    report = ChannelReport(channel.topic, name, f"{schema_encoding} / {channel.message_encoding}")
    codec = recording.definition_problem(schema) or codecs.get(*_codec_args(schema, channel))
    if isinstance(codec, str):
        report.declined = codec
    return report


def run(args: argparse.Namespace) -> int:
    with open_recording(args.recording, definition_folders(args)) as recording:
        with Progress(expected_messages(recording, None), "info") as progress:
            report = summarize(recording, args.recording, args.decode, progress)
    print_report(report, args.decode, args.samples)
    if report.read_error:
        raise CliError(f"{args.recording}: {report.read_error}")
    return 0


# ---------------------------------------------------------------- printing


def print_report(report: Report, decoded: bool = True, samples: bool = True, out: TextIO | None = None) -> None:
    out = out if out is not None else sys.stdout

    def say(text: str = "") -> None:
        print(text, file=out)

    say(report.path)
    if report.profile or report.library:
        say(f"  profile {report.profile or '-'}, written by {report.library or '-'}")
    span = ""
    if report.first_time is not None and report.last_time is not None:
        seconds = (report.last_time - report.first_time) / 1e9
        span = f", {_time_text(report.first_time)} to {_time_text(report.last_time)} ({seconds:,.3f} s)"
    channels = len(report.channels)
    say(f"  {report.messages:,} messages on {channels} channel{'' if channels == 1 else 's'}{span}")
    if report.chunks:
        say(
            f"  {report.chunks:,} chunk{'' if report.chunks == 1 else 's'} ({report.compression}): "
            f"{report.compressed:,} bytes stored, {report.uncompressed:,} bytes of records"
        )
    if report.format == "rosbag2":
        how = "in timestamp order through its index" if report.indexed else "in timestamp order (no timestamp index)"
    elif report.format == "ros1 bag":
        how = "through its index" if report.indexed else "front to back (no usable index)"
    else:
        how = "through its summary's chunk indexes" if report.indexed else "front to back (no usable chunk index)"
    kept = "index" if report.format == "ros1 bag" else "summary"
    say(f"  read {how}" + (f"; its {kept} is not used: {report.summary_problem}" if report.summary_problem else ""))
    say()

    rows = sorted(report.channels.values(), key=lambda c: c.topic)
    # First and last message of each channel, in seconds after the
    # recording's first.
    header = ["topic", "schema", "encoding", "messages", "Hz", "first s", "last s", "bytes", "compression"]
    header += ["decoded", "us/msg"] if decoded else ["decodable"]
    table = [header]
    origin = report.first_time or 0
    for c in rows:
        rate = c.rate
        row = [
            c.topic,
            c.schema or "-",
            c.encoding,
            f"{c.messages:,}",
            f"{rate:,.1f}" if rate is not None else "-",
            f"{(c.first_time - origin) / 1e9:,.3f}" if c.first_time is not None else "-",
            f"{(c.last_time - origin) / 1e9:,.3f}" if c.last_time is not None else "-",
            f"{c.bytes:,}" if c.bytes is not None else "-",
            c.compression or "-",
        ]
        if decoded:
            if c.declined:
                row += ["no", "-"]
            elif not c.messages:
                row += ["-", "-"]
            else:
                attempts = c.messages
                row += [
                    "yes" if c.decoded == attempts else f"{c.decoded:,} of {attempts:,}",
                    f"{1e6 * c.seconds / attempts:.1f}" if attempts else "-",
                ]
        else:
            row += ["no" if c.declined else "yes"]
        table.append(row)
    _print_table(table, say, right_from=3)

    if not decoded:
        return
    if samples:
        shown = [c for c in rows if c.sample is not None]
        if shown:
            say()
            say("One decoded message per channel:")
            for c in shown:
                say(f"  {c.topic}: {brief(c.sample)!r}")
    say()
    say("Decode failures by kind:")
    if not report.failures:
        say("  none")
    for (kind, text), count in sorted(report.failures.items()):
        say(f"  {kind:<12} {count:>8,}  {text}")


def _time_text(nanoseconds: int) -> str:
    moment = datetime.fromtimestamp(nanoseconds // 1_000_000_000, tz=timezone.utc)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{nanoseconds % 1_000_000_000:09d}Z"


def _print_table(table: list[list[str]], say: Any, right_from: int) -> None:
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for n, row in enumerate(table):
        cells = [cell.rjust(w) if i >= right_from else cell.ljust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        say("  " + "  ".join(cells).rstrip())
        if n == 0:
            say("  " + "  ".join("-" * w for w in widths))


def brief(value: Any, depth: int = 0) -> Any:
    """A short display of a decoded value: arrays and bytes by size, long
    lists and strings cut."""
    if isinstance(value, dict):
        if depth >= 3:
            return _Raw("{...}")
        items = list(value.items())
        shown = {k: brief(v, depth + 1) for k, v in items[:8]}
        if len(items) > 8:
            shown["..."] = _Raw(f"{len(items) - 8} more members")
        return shown
    if isinstance(value, list):
        head = [brief(v, depth + 1) for v in value[:2]]
        return head + [_Raw(f"... ({len(value)} items)")] if len(value) > 2 else head
    if isinstance(value, array.array):
        numbers = ", ".join(f"{v:.6g}" if isinstance(v, float) else str(v) for v in value[:4])
        more = ", ..." if len(value) > 4 else ""
        return _Raw(f"array('{value.typecode}', [{numbers}{more}]) ({len(value)} items)")
    if isinstance(value, bytes):
        return _Raw(f"<{len(value):,} bytes>")
    if isinstance(value, str) and len(value) > 40:
        return value[:37] + "..."
    return value


class _Raw(str):
    def __repr__(self) -> str:
        return str(self)
