"""Which channels tarnwell decodes, and one codec per schema content.

Schema ids are numbered per recording, so every cache here is keyed by what
a schema holds (encoding, name and data), never by its id: one cache serves
any number of recordings.
"""

from __future__ import annotations

import logging

import tarnwell

_log = logging.getLogger("tarnwell_mcap")

# The schema encodings tarnwell decodes, with the message encoding their
# channels carry. Protobuf and JSON codecs construct but cannot decode whole
# messages, so those channels are left to other decoders.
MESSAGE_ENCODINGS = {
    "ros2msg": "cdr",
    "ros2idl": "cdr",
    "omgidl": "cdr",
    "ros1msg": "ros1",
}


def message_encoding_for(schema_encoding: str) -> str | None:
    """The message encoding that channels of a `schema_encoding` schema must
    carry for tarnwell to decode them, or None for a schema encoding it does
    not decode."""
    return MESSAGE_ENCODINGS.get(schema_encoding)


SchemaKey = tuple[str, str, bytes]


def schema_key(encoding: str, name: str, data: bytes) -> SchemaKey:
    """What identifies a schema across recordings: its content."""
    return (encoding, name, bytes(data))


class CodecCache:
    """The codec of each schema, built on first use, or the reason there is
    none (another encoding, no schema, a schema that does not parse)."""

    def __init__(self, log_declined: bool = False) -> None:
        self._by_schema: dict[SchemaKey, tarnwell.CdrCodec | str] = {}
        # Whether a schema that does not parse is logged (once) on the
        # "tarnwell_mcap" logger, for callers that have no other way to say so.
        self.log_declined = log_declined

    def get(
        self, schema_encoding: str | None, schema_data: bytes, schema_name: str, message_encoding: str
    ) -> tarnwell.CdrCodec | str:
        """The codec for messages of this schema in `message_encoding`, or
        why there is none, as a phrase ("it has no schema", ...)."""
        if schema_encoding is None:
            return f"it has no schema (message encoding {message_encoding!r})"
        wanted = MESSAGE_ENCODINGS.get(schema_encoding)
        if wanted is None:
            return f"tarnwell does not decode {schema_encoding!r} schemas"
        if wanted != message_encoding:
            return f"{schema_encoding!r} schemas need {wanted!r} messages, not {message_encoding!r}"
        key = schema_key(schema_encoding, schema_name, schema_data)
        found = self._by_schema.get(key)
        if found is None:
            try:
                found = tarnwell.CdrCodec(schema_encoding, schema_data, schema_name)
            except ValueError as error:
                found = str(error)
                if self.log_declined:
                    _log.warning("schema %r declined: %s", schema_name, error)
            self._by_schema[key] = found
        return found
