"""A decoder factory for the `mcap` package's reader, backed by
`tarnwell.CdrCodec`. Needs the `mcap` package (the wheel's `mcap` extra); the
rest of the add-on reads recordings with its own native reader."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import mcap.decoder
from mcap.records import Schema

import tarnwell
from tarnwell_mcap.codecs import CodecCache, message_encoding_for, schema_key

__all__ = ["DecoderFactory", "message_encoding_for", "schema_key"]


class DecoderFactory(mcap.decoder.DecoderFactory):
    """Decodes CDR ("ros2msg", "ros2idl", "omgidl") and ROS 1 ("ros1msg")
    channels into plain Python values with `tarnwell.CdrCodec`.

    One codec is built per schema content (encoding, name and data), on the
    first message that needs it, and shared by every channel of that schema.
    Schema ids are only unique within one recording, so one factory serves
    any number of recordings and readers.

    Channels it cannot decode (another encoding, no schema, or a schema that
    does not parse) are declined with None, so that a factory listed after
    this one can take them; a schema that does not parse is logged once, on
    the "tarnwell_mcap" logger.

    The callable returned is the codec's bound `decode`: a payload that does
    not decode raises `ValueError` or `tarnwell.UnsupportedMessage` from it.
    """

    def __init__(self) -> None:
        # Protocol Buffers and JSON channels are left to the factories of
        # those encodings.
        self._codecs = CodecCache(log_declined=True, self_describing=False)

    def decoder_for(
        self, message_encoding: str, schema: Schema | None
    ) -> Callable[[bytes], Any] | None:
        codec = self.codec_for(message_encoding, schema)
        return codec.decode if codec is not None else None

    def codec_for(self, message_encoding: str, schema: Schema | None) -> tarnwell.CdrCodec | None:
        """The codec for messages of `schema` in `message_encoding`, built on
        first use, or None for what tarnwell does not decode."""
        if schema is None:
            return None
        codec = self._codecs.get(schema.encoding, schema.data, schema.name, message_encoding)
        return codec if isinstance(codec, tarnwell.CdrCodec) else None
