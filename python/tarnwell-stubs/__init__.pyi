"""The `tarnwell` Python module."""

from collections.abc import Sequence
from typing import Any, final

__version__: str

@final
class CdrCodec:
    """A reusable decoder for one channel's schema: construct once, decode many
    messages. Mirrors how an MCAP reader caches one decoder per schema."""

    def __new__(cls, schema_encoding: str, schema_data: bytes, schema_name: str) -> CdrCodec: ...
    def decode(self, payload: bytes) -> dict[str, Any]:
        """Decode a full message into a nested `dict`/`list`/scalar value.

        Numeric arrays come as `array.array`, `uint8` arrays as `bytes`, times
        as {"sec", "nanosec"} dicts; IDL maps as `dict`s (a list of
        {"key", "value"} dicts when their keys make no dict key), bitsets as
        dicts of their bitfields, enumerations and bitmasks as `int`s, long
        double as `float`. Raises `ValueError` ("decode failed: ...") or
        `UnsupportedMessage`."""
    def decode_fields(self, payload: bytes, paths: Sequence[str]) -> dict[str, Any]:
        """Decode only the dotted field `paths`, skipping every other subtree;
        the result is nested like `decode`'s."""
    def __reduce__(self) -> tuple[type[CdrCodec], tuple[str, bytes, str]]: ...

class UnsupportedMessage(Exception):
    """A message contains a field with no well-defined CDR encoding (e.g. wstring) and was not
    decoded; callers should skip it rather than treat it as an error."""
