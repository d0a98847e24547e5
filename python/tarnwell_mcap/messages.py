"""Iterating over the decoded messages of a recording."""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any, Literal, NamedTuple

from tarnwell_mcap.codecs import CodecCache
from tarnwell_mcap.definitions import DefinitionFolders
from tarnwell_mcap.fields import check_fields
from tarnwell_mcap.recording import Channel, Message, Schema, open_recording


class DecoderNotFoundError(ValueError):
    """A channel whose messages tarnwell does not decode (another encoding,
    no schema, or a schema that does not parse)."""


class DecodedMessage(NamedTuple):
    """One decoded message: its schema, channel and message records, and
    the decoded value."""

    schema: Schema | None
    channel: Channel
    message: Message
    decoded_message: dict[str, Any]


def read_messages(
    source: str | os.PathLike[str] | IO[bytes],
    *,
    topics: Iterable[str] | None = None,
    start_time: int | None = None,
    end_time: int | None = None,
    fields: Sequence[str] | None = None,
    log_time_order: bool = True,
    errors: Literal["raise", "skip"] = "raise",
    definitions: DefinitionFolders = None,
) -> Iterator[DecodedMessage]:
    """Decoded messages of a recording, in log-time order (ties in the
    order of the file), or in the order of the file.

    `source` is a path (an MCAP file, a rosbag2 `.db3` file or a rosbag2
    folder) or a binary stream that can seek. `definitions` (a folder of
    .msg/.idl files laid out as pkg/msg/Type.msg, several joined by
    os.pathsep, or a list) give the definitions of types the recording
    stores none for, as rosbag2 SQLite files often do. `topics` keeps the
    messages of those topics; `start_time` (inclusive) and `end_time`
    (exclusive) keep those logged in that range, in nanoseconds. With
    `fields` (dotted paths such as "header.stamp" or "pose.position.x") each
    message holds only those members, and the rest of each payload is
    passed over unbuilt. A path of `fields` that names no member of the
    types on those topics raises `tarnwell_mcap.fields.UnmatchedFieldError`
    (a ValueError) before any message is read, when the recording lists its
    channels up front.

    With `errors="raise"` a message that cannot be decoded ends the
    iteration with its error: `DecoderNotFoundError` for a channel tarnwell
    does not decode (another encoding, or a schema that does not parse),
    `ValueError` or `tarnwell.UnsupportedMessage` for a payload. With
    `errors="skip"` such messages are passed over. A recording that is
    damaged or cut short yields every message before the damage, then
    raises `tarnwell_mcap.RecordingError` (a ValueError), whatever `errors`
    says: a partial read is never reported as complete.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if isinstance(fields, str):
        raise TypeError("fields must be a sequence of dotted paths, not a single string")
    paths = None if fields is None else list(fields)
    topic_list = None if topics is None else list(topics)
    return _read(source, topic_list, start_time, end_time, paths, log_time_order, errors == "skip", definitions)


def _read(
    source: str | os.PathLike[str] | IO[bytes],
    topics: list[str] | None,
    start_time: int | None,
    end_time: int | None,
    fields: list[str] | None,
    log_time_order: bool,
    skip: bool,
    definitions: DefinitionFolders,
) -> Iterator[DecodedMessage]:
    with open_recording(source, definitions) as recording:
        if fields is not None:
            check_fields(fields, recording.channel_types(topics))
        codecs = CodecCache()

        def decoder(schema: Schema | None, channel: Channel) -> Any:
            codec = recording.definition_problem(schema) or codecs.get(
                None if schema is None else schema.encoding,
                b"" if schema is None else schema.data,
                "" if schema is None else schema.name,
                channel.message_encoding,
            )
            if isinstance(codec, str):
                if skip:
                    return None
                raise DecoderNotFoundError(
                    f"tarnwell does not decode channel {channel.topic!r} "
                    f"(message encoding {channel.message_encoding!r}, schema {_schema_text(schema)}): {codec}"
                )
            return codec.decode if fields is None else codec.decode_fields

        yield from recording.decoded(
            decoder,
            DecodedMessage,
            topics=topics,
            start_time=start_time,
            end_time=end_time,
            log_time_order=log_time_order,
            skip_errors=skip,
            fields=fields,
        )


def _schema_text(schema: Schema | None) -> str:
    return "none" if schema is None else f"{schema.name!r} ({schema.encoding})"
