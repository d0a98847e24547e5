"""A decoder factory for the `mcap` reader, backed by `tarnwell.CdrCodec`."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any

import mcap.decoder
from mcap.records import Schema

import tarnwell

_log = logging.getLogger("tarnwell_mcap")

# The schema encodings tarnwell decodes, with the message encoding their
# channels carry. Protobuf and JSON codecs construct but cannot decode whole
# messages, so those channels are left to other factories.
_MESSAGE_ENCODINGS = {
    "ros2msg": "cdr",
    "ros2idl": "cdr",
    "omgidl": "cdr",
    "ros1msg": "ros1",
}


def message_encoding_for(schema_encoding: str) -> str | None:
    """The message encoding that channels of a `schema_encoding` schema must
    carry for tarnwell to decode them, or None for a schema encoding it does
    not decode."""
    return _MESSAGE_ENCODINGS.get(schema_encoding)


class DecoderFactory(mcap.decoder.DecoderFactory):
    """Decodes CDR ("ros2msg", "ros2idl", "omgidl") and ROS 1 ("ros1msg")
    channels into plain Python values with `tarnwell.CdrCodec`.

    One codec is built per schema content (encoding, name and data), on the
    first message that needs it, and shared by every channel of that schema.
    Schema ids are only unique within one recording, so one factory serves
    any number of recordings and readers. Channels it cannot decode
    (another encoding, no schema, or a schema that does not parse) are
    declined with None, so that a factory listed after this one can take
    them; a schema that does not parse is logged once, on the
    "tarnwell_mcap" logger.

    The callable returned is the codec's bound `decode`: a payload that does
    not decode raises `ValueError` or `tarnwell.UnsupportedMessage` from it.
    """

    def __init__(self) -> None:
        self._codecs: dict[tuple[str, str, bytes], tarnwell.CdrCodec | None] = {}

    def decoder_for(
        self, message_encoding: str, schema: Schema | None
    ) -> Callable[[bytes], Any] | None:
        codec = self.codec_for(message_encoding, schema)
        return codec.decode if codec is not None else None

    def codec_for(self, message_encoding: str, schema: Schema | None) -> tarnwell.CdrCodec | None:
        """The codec for messages of `schema` in `message_encoding`, built on
        first use, or None for what tarnwell does not decode."""
        if schema is None or _MESSAGE_ENCODINGS.get(schema.encoding) != message_encoding:
            return None
        key = schema_key(schema)
        try:
            return self._codecs[key]
        except KeyError:
            pass
        try:
            codec: tarnwell.CdrCodec | None = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
        except ValueError as error:
            _log.warning("schema %r (id %d) declined: %s", schema.name, schema.id, error)
            codec = None
        self._codecs[key] = codec
        return codec


def schema_key(schema: Schema) -> tuple[str, str, bytes]:
    """What identifies a schema across recordings: its content. Ids are
    numbered per recording, so two files may give one id to two types."""
    return (schema.encoding, schema.name, bytes(schema.data))
