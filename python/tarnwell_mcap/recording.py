"""Recordings opened for reading, through the add-on's one native reader:
MCAP files, rosbag2 SQLite files (`.db3`) and rosbag2 folders (a folder
with `metadata.yaml`), the kind told by their content.

    from tarnwell_mcap.recording import open_recording

    with open_recording("run.mcap") as recording:
        for schema, channel, message in recording.messages(topics=["/imu"]):
            ...

MCAP files and ROS 1 bags are read in C++ (`tarnwell_mcap._native.Reader`,
the kind told by the first bytes): the summary or index when it is sound,
otherwise the file front to back; chunks decompressed into buffers of their
declared size (and checked against their CRCs where the format keeps them);
messages in log-time order (or file order) with topic and time filters
applied before a payload is touched. A damaged or cut-short recording yields
every message before the damage, then raises `RecordingError` (a
ValueError) saying what is wrong and where.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from types import TracebackType

from tarnwell_mcap._native import Message, Reader, RecordingError
from tarnwell_mcap.definitions import DefinitionFolders, as_folders, missing_reason, supply

# Names for annotations only: `typing` is not imported at run time, where
# it would cost a small command a noticeable share of its start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

__all__ = ["Channel", "Message", "Recording", "RecordingError", "Schema", "open_recording"]


class _Record:
    """A small immutable record: equal when its compared fields are equal,
    hashable, shown with its fields. Written by hand rather than as a frozen
    dataclass, whose import and generated methods cost a short command
    (`tarnwell cat` of a small file) about a fifth of its run."""

    __slots__: tuple[str, ...] = ()
    _compared: tuple[str, ...] = ()

    def _key(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in self._compared)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _Record) or other.__class__ is not self.__class__:
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{self.__class__.__name__}({shown})"

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")


class Schema(_Record):
    """A schema record: how a channel's messages are described."""

    __slots__ = ("id", "name", "encoding", "data")
    __match_args__ = ("id", "name", "encoding", "data")
    _compared = __slots__

    id: int
    name: str
    encoding: str
    data: bytes

    def __init__(self, id: int, name: str, encoding: str, data: bytes) -> None:
        setter = object.__setattr__
        setter(self, "id", id)
        setter(self, "name", name)
        setter(self, "encoding", encoding)
        setter(self, "data", data)


class Channel(_Record):
    """A channel record: a topic, its message encoding and its schema. Its
    metadata is not compared."""

    __slots__ = ("id", "schema_id", "topic", "message_encoding", "metadata")
    __match_args__ = ("id", "schema_id", "topic", "message_encoding", "metadata")
    _compared = ("id", "schema_id", "topic", "message_encoding")

    id: int
    schema_id: int
    topic: str
    message_encoding: str
    metadata: dict[str, str]

    def __init__(
        self, id: int, schema_id: int, topic: str, message_encoding: str, metadata: dict[str, str] | None = None
    ) -> None:
        setter = object.__setattr__
        setter(self, "id", id)
        setter(self, "schema_id", schema_id)
        setter(self, "topic", topic)
        setter(self, "message_encoding", message_encoding)
        setter(self, "metadata", {} if metadata is None else metadata)


def _is_path(source: object) -> bool:
    return isinstance(source, (str, os.PathLike))


class Recording:
    """A recording opened for reading: a path (a file, or a rosbag2 folder),
    or a binary stream that can seek (an open file, an fsspec file, BytesIO).
    `definitions` are folders of .msg/.idl files (`pkg/msg/Type.msg`) that
    give the schemas the recording stores no definition for."""

    def __init__(self, source: str | os.PathLike[str] | IO[bytes], definitions: DefinitionFolders = None) -> None:
        self._folders = as_folders(definitions)
        if _is_path(source):
            path = os.fspath(source)  # type: ignore[arg-type]
            # The errors Python programs expect for a path that is not a
            # recording; a folder is one when it is a rosbag2 bag.
            if os.path.isdir(path) and not os.path.isfile(os.path.join(path, "metadata.yaml")):
                raise IsADirectoryError(21, "Is a directory", path)
            if not os.path.exists(path):
                raise FileNotFoundError(2, "No such file or directory", path)
            self._reader = Reader(path)
        else:
            self._reader = Reader(source)
        self._schemas: dict[int, Schema] = {}
        self._channels: dict[int, Channel] = {}
        # Schemas whose text the recording does not hold, and why each of
        # those still lacks one.
        self._missing = frozenset(self._reader.missing_definitions())
        self._problems: dict[int, str] = {}

    # ------------------------------------------------------------ what it holds

    @property
    def indexed(self) -> bool:
        """Whether messages are found through the summary's chunk indexes."""
        return bool(self._reader.indexed)

    @property
    def summary_problem(self) -> str:
        """Why the file's summary is not used, or ""."""
        return str(self._reader.summary_problem)

    @property
    def size(self) -> int:
        return int(self._reader.size)

    @property
    def format(self) -> str:
        """The kind of recording: "mcap", "rosbag2", ..."""
        return str(self._reader.format)

    @property
    def definitions(self) -> tuple[str, ...] | None:
        """The folders definitions are looked up in, or None."""
        return self._folders

    def definition_problem(self, schema: Schema | None) -> str | None:
        """Why `schema` has no definition to decode with (the recording
        names its type alone, and the definition folders lack it), or None."""
        if schema is None:
            return None
        return self._problems.get(schema.id)

    def header(self) -> tuple[str, str]:
        """(profile, library) of the recording's header."""
        return self._reader.header()  # type: ignore[no-any-return]

    def statistics(self) -> dict[str, Any] | None:
        """The summary's statistics (message_count, message_start_time,
        message_end_time, channel_message_counts, chunk_count, ...), or None."""
        return self._reader.statistics()  # type: ignore[no-any-return]

    def prepare(self) -> None:
        """Reads a recording without chunk indexes front to back once, so that
        `channels` holds every channel outside chunks."""
        self._reader.prepare()

    def discover(self) -> None:
        """Makes `channels` hold every channel of the recording, also those
        whose records lie inside chunks (for a recording without a usable
        summary this decompresses each chunk once); a damaged part is passed
        over here and reported when read."""
        self._reader.discover()

    @property
    def schemas(self) -> dict[int, Schema]:
        """The schemas known so far, by id."""
        for record in self._reader.schemas():
            self._schema(record)
        return dict(self._schemas)

    @property
    def channels(self) -> dict[int, Channel]:
        """The channels known so far, by id: those of the summary, or of the
        data section read so far."""
        for record in self._reader.channels():
            self._channel(record)
        return dict(self._channels)

    def channel_types(self, topics: Iterable[str] | None = None) -> Iterator[tuple[str, bytes, str, str]]:
        """(schema encoding, data, name, topic) of every channel known so far
        on `topics` (all if None)."""
        wanted = None if topics is None else set(topics)
        schemas = self.schemas
        for channel in self.channels.values():
            schema = schemas.get(channel.schema_id)
            if self.definition_problem(schema) is not None:
                continue
            if schema is not None and (wanted is None or channel.topic in wanted):
                yield schema.encoding, schema.data, schema.name, channel.topic

    def chunks(self) -> list[tuple[int, int, int, int, str, int, int, tuple[int, ...]]]:
        """(offset, length, start_time, end_time, compression, compressed
        size, uncompressed size, channel ids) of every chunk."""
        return self._reader.chunks()  # type: ignore[no-any-return]

    def _schema(self, record: tuple[int, str, str, bytes] | None) -> Schema | None:
        if record is None:
            return None
        found = self._schemas.get(record[0])
        if found is None:
            sid, name, encoding, data = record
            if sid in self._missing:
                supplied = supply(encoding, name, data, self._folders)
                if supplied is not None:
                    encoding, data = supplied
                else:
                    self._problems[sid] = missing_reason(name, self._folders)
            found = self._schemas[sid] = Schema(sid, name, encoding, data)
        return found

    def _channel(self, record: tuple[int, int, str, str, dict[str, str]]) -> Channel:
        found = self._channels.get(record[0])
        if found is None:
            found = self._channels[record[0]] = Channel(*record)
        return found

    # ------------------------------------------------------------ messages

    def messages(
        self,
        topics: Iterable[str] | None = None,
        start_time: int | None = None,
        end_time: int | None = None,
        log_time_order: bool = True,
    ) -> Iterator[tuple[Schema | None, Channel, Message]]:
        """(schema, channel, message) of the messages on `topics` (all if
        None) logged in [start_time, end_time) nanoseconds, in log-time order
        (ties in file order) or in the order of the file. Raises
        RecordingError after the last message it could read when the
        recording is damaged or cut short."""

        def on_channel(channel: Any, schema: Any) -> tuple[Schema | None, Channel, None]:
            return self._schema(schema), self._channel(channel), None

        return self._reader.messages(  # type: ignore[no-any-return]
            on_channel,
            topics=None if topics is None else list(topics),
            start=start_time,
            end=end_time,
            log_time_order=log_time_order,
        )

    def decoded(
        self,
        on_channel: Any,
        result_type: type,
        topics: Iterable[str] | None = None,
        start_time: int | None = None,
        end_time: int | None = None,
        log_time_order: bool = True,
        skip_errors: bool = False,
        fields: list[str] | None = None,
    ) -> Iterator[Any]:
        """`result_type(schema, channel, message, value)` per message, the
        value from the decode function `on_channel(schema, channel)` gives
        for the message's channel (None passes the channel's messages over);
        with `fields`, that function is called as decode(data, fields)."""

        def resolve(channel: Any, schema: Any) -> tuple[Schema | None, Channel, Any]:
            s, c = self._schema(schema), self._channel(channel)
            return s, c, on_channel(s, c)

        return self._reader.messages(  # type: ignore[no-any-return]
            resolve,
            topics=None if topics is None else list(topics),
            start=start_time,
            end=end_time,
            log_time_order=log_time_order,
            result_type=result_type,
            skip_errors=skip_errors,
            extra=fields,
        )

    @property
    def native(self) -> Any:
        """The native reader, for the add-on's tables."""
        return self._reader

    # ------------------------------------------------------------ closing

    def close(self) -> None:
        self._reader = None  # type: ignore[assignment]

    def __enter__(self) -> Recording:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()


def open_recording(source: str | os.PathLike[str] | IO[bytes], definitions: DefinitionFolders = None) -> Recording:
    """The recording at `source` (a path: an MCAP file, a ROS 1 bag, a
    rosbag2 `.db3` or a rosbag2 folder; or a binary stream that can seek),
    opened for reading.
    `definitions` (a folder, several joined by os.pathsep, or a list) give
    the definitions of types the recording stores none for. RecordingError
    for what is not a recording or is damaged from its start;
    FileNotFoundError, IsADirectoryError or another OSError for a path that
    cannot be read."""
    return Recording(source, definitions)
