"""What the commands share: opening a recording, choosing topics and times,
progress on a terminal."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Iterable, Iterator
from contextlib import contextmanager

from tarnwell_mcap.cli import CliError
from tarnwell_mcap.recording import Recording, RecordingError, open_recording as _open

# Names for annotations only: `typing` is not imported at run time, where
# it would cost a small command a noticeable share of its start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO


@contextmanager
def open_recording(path: str, definitions: list[str] | None = None) -> Iterator[Recording]:
    """The recording at `path`, or a CliError saying why it cannot be read."""
    try:
        recording = _open(path, definitions)
    except FileNotFoundError:
        raise CliError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise CliError(f"{path}: is a directory, not a recording (a rosbag2 folder holds metadata.yaml)") from None
    except RecordingError as error:
        raise CliError(f"{path}: {error}") from None
    except OSError as error:
        raise CliError(f"{path}: cannot open: {error.strerror or error}") from None
    with recording:
        yield recording


def split_list(values: Iterable[str] | None) -> list[str] | None:
    """Options given as repeated and/or comma-separated values, in order."""
    if values is None:
        return None
    return [part for value in values for part in (p.strip() for p in value.split(",")) if part]


def check_topics(recording: Recording, path: str, topics: list[str] | None) -> None:
    """Refuses topics the recording does not know (every channel of it, also
    those whose records lie inside chunks)."""
    if topics is None:
        return
    try:
        recording.discover()
    except RecordingError:
        return  # damaged: the reading that follows says where
    known = {channel.topic for channel in recording.channels.values()}
    raise_unknown_topics(path, [t for t in topics if t not in known], known)


def raise_unknown_topics(path: str, unknown: list[str], known: Iterable[str]) -> None:
    if not unknown:
        return
    names = ", ".join(repr(t) for t in unknown)
    have = ", ".join(sorted(known)) or "none"
    plural = "s" if len(unknown) > 1 else ""
    raise CliError(f"{path}: no topic{plural} {names} (its topics: {have})")


def add_definitions_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--definitions",
        action="append",
        metavar="DIR",
        help="a folder of message definitions laid out as pkg/msg/Type.msg (or .idl), such as a ROS "
        f"installation's share folder, for types a recording stores no definition for "
        f"(repeatable, or several joined by '{os.pathsep}')",
    )


def definition_folders(args: argparse.Namespace) -> list[str] | None:
    """The --definitions folders, each one that is not a folder refused."""
    if not args.definitions:
        return None
    folders = [part for value in args.definitions for part in value.split(os.pathsep) if part]
    for folder in folders:
        if not os.path.isdir(folder):
            raise CliError(f"--definitions: {folder}: not a folder")
    return folders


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
            from decimal import Decimal  # only for times given in seconds

            value = int(Decimal(body) * 1_000_000_000)
    except (ValueError, ArithmeticError):
        raise CliError(f"{option}: {text!r} is not a time (seconds, NANOSECONDSns or +SECONDS)") from None
    if not relative:
        return value
    return _first_log_time(recording) + value


def _first_log_time(recording: Recording) -> int:
    statistics = recording.statistics()
    if statistics is not None and statistics["message_count"]:
        return int(statistics["message_start_time"])
    # No statistics: the first message tells.
    try:
        for _, _, message in recording.messages():
            return int(message.log_time)
    except RecordingError:
        pass
    return 0


def expected_messages(recording: Recording, topics: list[str] | None) -> int | None:
    """How many messages the summary counts on `topics`, if it counts them."""
    statistics = recording.statistics()
    if statistics is None:
        return None
    if topics is None:
        return int(statistics["message_count"])
    counts = statistics["channel_message_counts"]
    wanted = set(topics)
    return sum(counts.get(cid, 0) for cid, channel in recording.channels.items() if channel.topic in wanted)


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

    def advance_to(self, done: int) -> None:
        """Says that `done` messages are done (for callers counting in blocks)."""
        self.done = done
        if self.enabled and done >= self._next_look:
            self._next_look = done - done % self._EVERY + self._EVERY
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


# What reading a damaged or cut-short recording raises.
READ_ERRORS: tuple[type[Exception], ...] = (RecordingError,)
