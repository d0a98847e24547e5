"""Which channels tarnwell decodes, and one codec per schema content.

Schema ids are numbered per recording, so every cache here is keyed by what
a schema holds (encoding, name and data), never by its id: one cache serves
any number of recordings.
"""

from __future__ import annotations

import json

import tarnwell
from tarnwell_mcap import _native

# Names for annotations only: `typing` is not imported at run time, where
# it would cost a small command a noticeable share of its start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any, Protocol

    class Codec(Protocol):
        """What every codec handed out here offers."""

        def decode(self, payload: bytes, /) -> Any: ...

        def decode_fields(self, payload: bytes, paths: Sequence[str], /) -> Any: ...


# The schema encodings tarnwell.CdrCodec decodes, with the message encoding
# their channels carry.
MESSAGE_ENCODINGS = {
    "ros2msg": "cdr",
    "ros2idl": "cdr",
    "omgidl": "cdr",
    "ros1msg": "ros1",
}

# Channels whose payloads describe themselves, decoded by the add-on rather
# than by tarnwell.CdrCodec (whose codecs of these encodings refuse to
# decode): Protocol Buffers by _native.ProtobufCodec from the channel's
# FileDescriptorSet, JSON by the json module. A JSON channel may also have
# no schema at all.
SELF_DESCRIBING = {
    "protobuf": "protobuf",
    "jsonschema": "json",
    "json": "json",
}


_loads = json.loads


class JsonCodec:
    """JSON payloads as the values `json.loads` gives them."""

    __slots__ = ()

    def decode(self, payload: bytes, /) -> Any:
        try:
            return _loads(payload)
        except ValueError as error:  # JSONDecodeError, or text that is not UTF-8
            raise ValueError(f"decode failed: JSON: {error}") from None

    def decode_fields(self, payload: bytes, paths: Sequence[str], /) -> Any:
        """The document with only the members below the dotted `paths`
        (a member of the objects of an array is selected in each of them)."""
        value = self.decode(payload)
        out: dict[str, Any] = {}
        for path in paths:
            _select(value, path.split(".") if path else [], out)
        return out if isinstance(value, dict) else value


def _select(value: Any, segments: list[str], out: dict[str, Any]) -> None:
    """Copies the member of the object `value` at `segments` into `out`,
    with the objects on the way."""
    if not isinstance(value, dict) or not segments:
        return
    head, rest = segments[0], segments[1:]
    if head not in value:
        return
    item = value[head]
    if not rest:
        out[head] = item
    elif isinstance(item, dict):
        inner = out.get(head)
        if not isinstance(inner, dict):
            inner = out[head] = {}
        _select(item, rest, inner)
    elif isinstance(item, list):
        picked = out.get(head)
        if not isinstance(picked, list) or len(picked) != len(item):
            picked = out[head] = [{} for _ in item]
        for element, into in zip(item, picked):
            _select(element, rest, into)


_JSON = JsonCodec()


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

    def __init__(self, log_declined: bool = False, self_describing: bool = True) -> None:
        self._by_schema: dict[SchemaKey, Codec | str] = {}
        # Whether a schema that does not parse is logged (once) on the
        # "tarnwell_mcap" logger, for callers that have no other way to say so.
        self.log_declined = log_declined
        # Whether Protocol Buffers and JSON channels get codecs too.
        self.self_describing = self_describing

    def get(
        self, schema_encoding: str | None, schema_data: bytes, schema_name: str, message_encoding: str
    ) -> Codec | str:
        """The codec for messages of this schema in `message_encoding`, or
        why there is none, as a phrase ("it has no schema", ...)."""
        if schema_encoding is None:
            if self.self_describing and message_encoding == "json":
                return _JSON
            return f"it has no schema (message encoding {message_encoding!r})"
        wanted = MESSAGE_ENCODINGS.get(schema_encoding)
        if wanted is None and self.self_describing:
            wanted = SELF_DESCRIBING.get(schema_encoding)
        if wanted is None:
            return f"tarnwell does not decode {schema_encoding!r} schemas"
        if wanted != message_encoding:
            return f"{schema_encoding!r} schemas need {wanted!r} messages, not {message_encoding!r}"
        if wanted == "json":
            return _JSON
        key = schema_key(schema_encoding, schema_name, schema_data)
        found = self._by_schema.get(key)
        if found is None:
            try:
                if wanted == "protobuf":
                    found = _native.ProtobufCodec(schema_data, schema_name)
                else:
                    found = tarnwell.CdrCodec(schema_encoding, schema_data, schema_name)
            except ValueError as error:
                found = str(error)
                if self.log_declined:
                    # Imported here: most runs decline nothing.
                    import logging

                    logging.getLogger("tarnwell_mcap").warning("schema %r declined: %s", schema_name, error)
            self._by_schema[key] = found
        return found
