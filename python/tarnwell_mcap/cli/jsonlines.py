"""Decoded messages as JSON text.

Numeric arrays (`array.array`) become JSON arrays; `bytes` become a base64
string (the form JSON mappings of binary data use), a hex string, or only
their length. JSON has no NaN or infinities: those floats become the
strings "NaN", "Infinity" and "-Infinity", so every line is strict JSON that
any reader takes.
"""

from __future__ import annotations

import array
import base64
import json
import math
from collections.abc import Callable
# Names for annotations only: `typing` is not imported at run time, where
# it would cost a small command a noticeable share of its start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Literal

    BytesMode = Literal["base64", "hex", "length"]

_NON_FINITE = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}


def _bytes_renderer(mode: BytesMode) -> Callable[[bytes], Any]:
    if mode == "base64":
        return lambda data: base64.b64encode(data).decode("ascii")
    if mode == "hex":
        return bytes.hex
    if mode == "length":
        return lambda data: {"bytes": len(data)}
    raise ValueError(f"unknown bytes mode {mode!r}")


class JsonRenderer:
    """Renders values as compact one-line JSON."""

    def __init__(self, bytes_mode: BytesMode = "base64") -> None:
        self._render_bytes = _bytes_renderer(bytes_mode)
        # Most messages hold no NaN: the C encoder then runs alone, refusing
        # non-finite floats so that the few that do take the slow path.
        self._fast = json.JSONEncoder(
            ensure_ascii=False, allow_nan=False, separators=(",", ":"), default=self._default
        ).encode
        self._safe = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode

    def _default(self, value: object) -> Any:
        if isinstance(value, array.array):
            return value.tolist()
        if isinstance(value, (bytes, bytearray, memoryview)):
            return self._render_bytes(bytes(value))
        raise TypeError(f"cannot render {type(value).__name__} as JSON")

    def dumps(self, value: object) -> str:
        try:
            return self._fast(value)
        except ValueError:
            return self._safe(self._finite(value))

    def _finite(self, value: Any) -> Any:
        """`value` with non-finite floats as strings and arrays and bytes
        already rendered."""
        if isinstance(value, float):
            return value if math.isfinite(value) else _NON_FINITE[repr(value)]
        if isinstance(value, dict):
            return {key: self._finite(item) for key, item in value.items()}
        if isinstance(value, (list, tuple)):
            return [self._finite(item) for item in value]
        if isinstance(value, array.array):
            if value.typecode in "fd":
                return [v if math.isfinite(v) else _NON_FINITE[repr(v)] for v in value]
            return value.tolist()
        if isinstance(value, (bytes, bytearray, memoryview)):
            return self._render_bytes(bytes(value))
        return value
