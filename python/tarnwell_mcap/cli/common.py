"""What the commands share: opening a recording, choosing topics and times,
progress on a terminal."""

from __future__ import annotations

import argparse
import struct
import sys
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from decimal import Decimal, InvalidOperation
from typing import IO

from mcap.exceptions import McapError
from mcap.records import Channel, Schema

import tarnwell
from tarnwell_mcap.decoder import message_encoding_for, schema_key

from tarnwell_mcap.cli import CliError
from tarnwell_mcap.recording import NotMcapError, Recording


@contextmanager
def open_recording(path: str) -> Iterator[Recording]:
    """The recording at `path`, or a CliError saying why it cannot be read."""
    try:
        stream = open(path, "rb")
    except FileNotFoundError:
        raise CliError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise CliError(f"{path}: is a directory, not an MCAP file") from None
    except OSError as error:
        raise CliError(f"{path}: cannot open: {error.strerror}") from None
    with stream:
        try:
            recording = Recording(stream)
        except NotMcapError as error:
            raise CliError(f"{path}: {error}") from None
        yield recording


def split_list(values: Iterable[str] | None) -> list[str] | None:
    """Options given as repeated and/or comma-separated values, in order."""
    if values is None:
        return None
    return [part for value in values for part in (p.strip() for p in value.split(",")) if part]


def check_topics(recording: Recording, path: str, topics: list[str] | None) -> None:
    """Refuses topics the recording's summary does not know. Without a
    summary (a truncated file) the commands check what they saw instead."""
    if topics is None or recording.summary is None:
        return
    known = {channel.topic for channel in recording.summary.channels.values()}
    raise_unknown_topics(path, [t for t in topics if t not in known], known)


def raise_unknown_topics(path: str, unknown: list[str], known: Iterable[str]) -> None:
    if not unknown:
        return
    names = ", ".join(repr(t) for t in unknown)
    have = ", ".join(sorted(known)) or "none"
    plural = "s" if len(unknown) > 1 else ""
    raise CliError(f"{path}: no topic{plural} {names} (its topics: {have})")


def add_time_arguments(parser: argparse.ArgumentParser) -> None:
    help_text = (
        "log time, in seconds since the epoch (decimals allowed), in nanoseconds "
        "with an 'ns' suffix, or '+SECONDS' after the recording's first message"
    )
    parser.add_argument("--start", metavar="TIME", help=f"first {help_text} (inclusive)")
    parser.add_argument("--end", metavar="TIME", help=f"last {help_text} (exclusive)")


def time_bounds(args: argparse.Namespace, recording: Recording) -> tuple[int | None, int | None]:
    """The --start and --end options as nanoseconds."""
    start = _parse_time(args.start, "--start", recording)
    end = _parse_time(args.end, "--end", recording)
    if start is not None and end is not None and end < start:
        raise CliError(f"--end ({args.end}) comes before --start ({args.start})")
    return start, end


def _parse_time(text: str | None, option: str, recording: Recording) -> int | None:
    if text is None:
        return None
    relative = text.startswith("+")
    body = text[1:] if relative else text
    try:
        if body.endswith("ns"):
            value = int(body[:-2])
        else:
            value = int(Decimal(body) * 1_000_000_000)
    except (ValueError, InvalidOperation):
        raise CliError(f"{option}: {text!r} is not a time (seconds, NANOSECONDSns or +SECONDS)") from None
    if not relative:
        return value
    return _first_log_time(recording) + value


def _first_log_time(recording: Recording) -> int:
    summary = recording.summary
    if summary is not None and summary.statistics is not None and summary.statistics.message_count:
        return summary.statistics.message_start_time
    # No summary: the first message in the file tells.
    for _, _, message in recording.iter_messages(log_time_order=False):
        return message.log_time
    return 0


def expected_messages(recording: Recording, topics: list[str] | None) -> int | None:
    """How many messages the summary counts on `topics`, if it counts them."""
    summary = recording.summary
    if summary is None or summary.statistics is None:
        return None
    counts = summary.statistics.channel_message_counts
    if topics is None:
        return summary.statistics.message_count
    wanted = set(topics)
    return sum(counts.get(cid, 0) for cid, channel in summary.channels.items() if channel.topic in wanted)


class Progress:
    """A progress line on a terminal, redrawn a few times a second.

    `step()` is called once per message and costs one comparison until
    enough messages have passed to look at the clock again. Off unless
    `stream` is a terminal.
    """

    _EVERY = 512  # messages between looks at the clock

    def __init__(
        self,
        total: int | None,
        label: str,
        stream: IO[str] | None = None,
        enabled: bool | None = None,
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = self.stream.isatty() if enabled is None else enabled
        self.total = total
        self.label = label
        self.done = 0
        self._next_look = self._EVERY if self.enabled else -1
        self._next_draw = time.monotonic() + 0.5  # short runs show nothing
        self._drawn = False

    def step(self) -> None:
        self.done += 1
        if self.done == self._next_look:
            self._look()

    def _look(self) -> None:
        self._next_look += self._EVERY
        now = time.monotonic()
        if now >= self._next_draw:
            self._next_draw = now + 0.2
            self._draw()

    def _draw(self) -> None:
        width = 30
        if self.total:
            share = min(self.done / self.total, 1.0)
            bar = "#" * int(share * width)
            text = f"\r{self.label} [{bar:<{width}}] {self.done:,}/{self.total:,} messages"
        else:
            text = f"\r{self.label} {self.done:,} messages"
        self.stream.write(text)
        self.stream.flush()
        self._drawn = True

    def close(self) -> None:
        """Clears the progress line."""
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._drawn = False

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def stderr_note(text: str) -> None:
    print(f"tarnwell: {text}", file=sys.stderr)


# What the reader raises on a file that is damaged or cut short.
READ_ERRORS: tuple[type[Exception], ...] = (McapError, struct.error)


class ChannelCodecs:
    """The codec of each channel's schema, built once per schema content, with
    the reason when there is none."""

    def __init__(self) -> None:
        self._by_schema: dict[tuple[str, str, bytes], tarnwell.CdrCodec | str] = {}

    def get(self, schema: Schema | None, channel: Channel) -> tarnwell.CdrCodec | str:
        """The codec for the channel's messages, or why there is none."""
        if schema is None:
            return f"it has no schema (message encoding {channel.message_encoding!r})"
        wanted = message_encoding_for(schema.encoding)
        if wanted is None:
            return f"tarnwell does not decode {schema.encoding!r} schemas"
        if wanted != channel.message_encoding:
            return f"{schema.encoding!r} schemas need {wanted!r} messages, not {channel.message_encoding!r}"
        key = schema_key(schema)
        found = self._by_schema.get(key)
        if found is None:
            try:
                found = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
            except ValueError as error:
                found = str(error)
            self._by_schema[key] = found
        return found
