"""Decoded messages straight into Arrow columns (the compiled part of the
add-on; `tarnwell_mcap.tables` is the interface to use)."""

from collections.abc import Sequence
from typing import Any, Literal

class TableBuilder:
    def __init__(
        self,
        schema_encoding: str,
        schema_data: bytes,
        schema_name: str,
        fields: Sequence[str] | None = None,
        timestamps: bool = False,
        batch_rows: int = 1048576,
        batch_bytes: int = 67108864,
    ) -> None: ...
    def append(self, payload: bytes, log_time: int, publish_time: int, /) -> bool: ...
    def flush(self) -> None: ...
    def take(self) -> list[tuple[Any, Any]]: ...
    def schema(self) -> Any: ...
    def column_names(self) -> list[str]: ...
    def failures(self) -> dict[str, tuple[int, str]]: ...
    @property
    def rows(self) -> int: ...
    @property
    def failed(self) -> int: ...

def dispatch(
    records: bytes,
    builders: dict[int, TableBuilder],
    start: int | None = None,
    end: int | None = None,
) -> tuple[int, int, str | None]: ...
def unmatched_fields(
    schema_encoding: str, schema_data: bytes, schema_name: str, fields: Sequence[str], /
) -> list[str]: ...
def render_json(
    schema_encoding: str,
    schema_data: bytes,
    schema_name: str,
    payload: bytes,
    fields: Sequence[str] | None = None,
    bytes_mode: Literal["base64", "hex", "length"] = "base64",
) -> str | None: ...
