"""Opening an MCAP recording for reading, whole or truncated."""

from __future__ import annotations

import inspect
import struct
from collections.abc import Iterable, Iterator
from typing import IO, Any

from mcap.exceptions import McapError
from mcap.reader import McapReader, make_reader
from mcap.records import Channel, Message, Schema
from mcap.stream_reader import StreamReader
from mcap.summary import Summary

MAGIC = b"\x89MCAP0\r\n"

# Newer readers name the time bounds starting_at/ending_before and warn on
# start_time/end_time, which older ones take alone.
_BOUND_NAMES = (
    ("starting_at", "ending_before")
    if "starting_at" in inspect.signature(McapReader.iter_messages).parameters
    else ("start_time", "end_time")
)


class NotMcapError(ValueError):
    """The input does not start with the MCAP magic bytes."""


class Recording:
    """An MCAP stream opened for reading messages.

    The summary section is read when the file has a usable one; a file cut
    short (a recorder that died, a copy in progress) has none, and its
    messages are then read front to back, in file order, up to the cut,
    where the reader raises `mcap.exceptions.McapError` (or `struct.error`).

    `channels` holds the channels known so far: all of them from the
    summary, or those read so far while streaming.
    """

    def __init__(self, stream: IO[bytes]) -> None:
        start = stream.tell()
        magic = stream.read(len(MAGIC))
        stream.seek(start)
        if magic != MAGIC:
            raise NotMcapError("not an MCAP file (it does not start with the MCAP magic bytes)")
        self.stream = stream
        self.reader = make_reader(stream)
        self.summary: Summary | None = None
        # A reader cannot seek to a footer on a pipe; it then streams anyway.
        if stream.seekable():
            try:
                self.summary = self.reader.get_summary()
            except (McapError, struct.error, ValueError):
                self.summary = None  # truncated or damaged at the end: stream instead
            stream.seek(start)
        self._start = start
        self.channels: dict[int, Channel] = dict(self.summary.channels) if self.summary else {}

    def channel_types(self, topics: Iterable[str] | None = None) -> Iterator[tuple[str, bytes, str, str]]:
        """(schema encoding, data, name, topic) of every channel known so far
        on `topics` (all if None)."""
        wanted = None if topics is None else set(topics)
        schemas = self.summary.schemas if self.summary is not None else {}
        for channel in self.channels.values():
            schema = schemas.get(channel.schema_id)
            if schema is not None and (wanted is None or channel.topic in wanted):
                yield schema.encoding, bytes(schema.data), schema.name, channel.topic

    @property
    def indexed(self) -> bool:
        """Whether messages are found through the summary's chunk indexes."""
        return self.summary is not None and len(self.summary.chunk_indexes) > 0

    def iter_messages(
        self,
        topics: Iterable[str] | None = None,
        start_time: int | None = None,
        end_time: int | None = None,
        log_time_order: bool = True,
    ) -> Iterator[tuple[Schema | None, Channel, Message]]:
        """(schema, channel, message) of the messages on `topics` (all if
        None) logged in [start_time, end_time) nanoseconds."""
        topic_list = None if topics is None else list(topics)
        bounds: dict[str, Any] = dict(zip(_BOUND_NAMES, (start_time, end_time)))
        if self.indexed:
            return self.reader.iter_messages(topic_list, log_time_order=log_time_order, **bounds)
        return self._stream_messages(topic_list, start_time, end_time)

    def _stream_messages(
        self, topics: list[str] | None, start_time: int | None, end_time: int | None
    ) -> Iterator[tuple[Schema | None, Channel, Message]]:
        # In file order, so that a file cut short yields every message before
        # the cut (sorting by log time would have to read to the end first).
        self.stream.seek(self._start)
        wanted = None if topics is None else set(topics)
        schemas: dict[int, Schema] = {}
        channels = self.channels
        for record in StreamReader(self.stream).records:
            if isinstance(record, Message):
                channel = channels.get(record.channel_id)
                if channel is None:
                    raise McapError(f"message on channel {record.channel_id}, which has no channel record")
                if wanted is not None and channel.topic not in wanted:
                    continue
                if start_time is not None and record.log_time < start_time:
                    continue
                if end_time is not None and record.log_time >= end_time:
                    continue
                yield schemas.get(channel.schema_id), channel, record
            elif isinstance(record, Schema):
                schemas[record.id] = record
            elif isinstance(record, Channel):
                if record.schema_id != 0 and record.schema_id not in schemas:
                    raise McapError(f"channel {record.topic!r} names schema {record.schema_id}, which is not in the file")
                channels[record.id] = record
