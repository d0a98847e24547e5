"""Iterating over the decoded messages of a recording."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import ExitStack
from typing import IO, Any, Literal, NamedTuple

from mcap.exceptions import DecoderNotFoundError
from mcap.records import Channel, Message, Schema

import tarnwell
from tarnwell_mcap.decoder import DecoderFactory
from tarnwell_mcap.fields import check_fields
from tarnwell_mcap.recording import Recording


class DecodedMessage(NamedTuple):
    """One decoded message, in the shape the `mcap` reader's
    `iter_decoded_messages` yields."""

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
) -> Iterator[DecodedMessage]:
    """Decoded messages of an MCAP recording.

    `source` is a path or a binary stream. `topics` keeps the messages of
    those topics; `start_time` (inclusive) and `end_time` (exclusive) keep
    those logged in that range, in nanoseconds. With `fields` (dotted paths
    such as "header.stamp" or "pose.position.x") each message holds only
    those members, and the rest of each payload is passed over unbuilt.

    A path of `fields` that names no member of the types on those topics
    raises `tarnwell_mcap.fields.UnmatchedFieldError` (a ValueError) before
    any message is read, when the recording's summary lists its channels.

    With `errors="raise"` a message that cannot be decoded ends the
    iteration with its error: `mcap.exceptions.DecoderNotFoundError` for a
    channel tarnwell does not decode (another encoding, or a schema that does
    not parse), `ValueError` or `tarnwell.UnsupportedMessage` for a payload.
    With `errors="skip"` such messages are passed over.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if isinstance(fields, str):
        raise TypeError("fields must be a sequence of dotted paths, not a single string")
    with ExitStack() as stack:
        if isinstance(source, (str, os.PathLike)):
            stream: IO[bytes] = stack.enter_context(open(source, "rb"))
        else:
            stream = source
        recording = Recording(stream)
        if fields is not None:
            check_fields(list(fields), recording.channel_types(topics))
        decoders = _ChannelDecoders(None if fields is None else list(fields))
        skip = errors == "skip"
        for schema, channel, message in recording.iter_messages(topics, start_time, end_time, log_time_order):
            decode = decoders.get(schema, channel)
            if decode is None:
                if skip:
                    continue
                raise DecoderNotFoundError(
                    f"tarnwell does not decode channel {channel.topic!r} "
                    f"(message encoding {channel.message_encoding!r}, "
                    f"schema {_schema_text(schema)})"
                )
            if skip:
                try:
                    value = decode(message.data)
                except (ValueError, tarnwell.UnsupportedMessage):
                    continue
            else:
                value = decode(message.data)
            yield DecodedMessage(schema, channel, message, value)


class _ChannelDecoders:
    """The decode function of each channel, found once per channel id."""

    def __init__(self, fields: list[str] | None) -> None:
        self._factory = DecoderFactory()
        self._fields = fields
        self._by_channel: dict[int, Callable[[bytes], dict[str, Any]] | None] = {}

    def get(self, schema: Schema | None, channel: Channel) -> Callable[[bytes], dict[str, Any]] | None:
        try:
            return self._by_channel[channel.id]
        except KeyError:
            pass
        codec = self._factory.codec_for(channel.message_encoding, schema)
        decode: Callable[[bytes], dict[str, Any]] | None
        if codec is None:
            decode = None
        elif self._fields is None:
            decode = codec.decode
        else:
            decode = _fields_decoder(codec, self._fields)
        self._by_channel[channel.id] = decode
        return decode


def _fields_decoder(codec: tarnwell.CdrCodec, fields: list[str]) -> Callable[[bytes], dict[str, Any]]:
    decode_fields = codec.decode_fields
    return lambda payload: decode_fields(payload, fields)


def _schema_text(schema: Schema | None) -> str:
    return "none" if schema is None else f"{schema.name!r} ({schema.encoding})"
