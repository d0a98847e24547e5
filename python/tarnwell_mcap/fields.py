"""Dotted member paths (`fields`) held against the types they will select
from: a path that names no member of any of them is a mistake (a typo, the
wrong topic) that would otherwise give empty messages or tables with only
their time columns."""

from __future__ import annotations

from collections.abc import Iterable, Sequence


class UnmatchedFieldError(ValueError):
    """A dotted path of `fields` names no member of the types it was tried
    against."""


def check_fields(fields: Sequence[str] | None, types: Iterable[tuple[str, bytes, str, str]]) -> None:
    """Raises UnmatchedFieldError for the first of `fields` that names no
    member of any of `types`: (schema encoding, schema data, schema name,
    where it is used, such as its topic). Types whose schema gives no member
    paths (it does not parse, or is not decoded) are not counted; with none
    left there is nothing to hold the paths against."""
    if not fields:
        return
    from tarnwell_mcap import _native

    tried: list[str] = []
    matched: set[str] = set()
    unmatched_by_type: dict[tuple[str, bytes, str], list[str] | None] = {}
    for encoding, data, name, where in types:
        key = (encoding, data, name)
        if key not in unmatched_by_type:
            try:
                unmatched_by_type[key] = _native.unmatched_fields(encoding, data, name, fields)
            except ValueError:
                unmatched_by_type[key] = None
        unmatched = unmatched_by_type[key]
        if unmatched is None:
            continue
        label = f"{name} ({where})" if where else name
        if label not in tried:
            tried.append(label)
        matched.update(path for path in fields if path not in unmatched)
    if not tried:
        return
    for path in fields:
        if path not in matched:
            raise UnmatchedFieldError(f"field {path!r} names no member of {', '.join(tried)}")
