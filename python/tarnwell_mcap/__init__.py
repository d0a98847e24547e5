"""tarnwell for MCAP recordings: decoded messages read by a native reader,
the `tarnwell` command line, Arrow tables, and a decoder factory for the
`mcap` package's reader.

    from tarnwell_mcap import read_messages

    for schema, channel, message, value in read_messages("run.mcap", topics=["/imu"]):
        ...

Reading needs nothing beyond this package; `DecoderFactory` needs the `mcap`
package (the wheel's `mcap` extra). The names below are loaded on first use,
so that importing the package costs little.
"""

from __future__ import annotations

from tarnwell import __version__

# The add-on's compiled part (`_native`) lies in this folder
# of an installed wheel; a build tree builds it into its own tarnwell_mcap
# folder, which any sys.path entry may provide.
# (pkgutil.extend_path does this too, but imports `typing` and `re` with it,
# about as much as a short command's whole start-up.)
def _extend_path() -> None:
    import os
    import sys

    for entry in sys.path:
        if not isinstance(entry, str):
            continue
        folder = os.path.join(entry or os.curdir, __name__)
        if folder not in __path__ and os.path.isdir(folder):
            __path__.append(folder)


_extend_path()
del _extend_path

# `typing` is not imported at run time: a small command would feel its cost.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from tarnwell_mcap.codecs import message_encoding_for
    from tarnwell_mcap.decoder import DecoderFactory
    from tarnwell_mcap.messages import DecodedMessage, DecoderNotFoundError, read_messages
    from tarnwell_mcap.recording import RecordingError, open_recording

__all__ = [
    "DecodedMessage",
    "DecoderFactory",
    "DecoderNotFoundError",
    "RecordingError",
    "__version__",
    "message_encoding_for",
    "open_recording",
    "read_messages",
]

_LAZY = {
    "DecoderFactory": "tarnwell_mcap.decoder",
    "message_encoding_for": "tarnwell_mcap.codecs",
    "DecodedMessage": "tarnwell_mcap.messages",
    "DecoderNotFoundError": "tarnwell_mcap.messages",
    "read_messages": "tarnwell_mcap.messages",
    "RecordingError": "tarnwell_mcap.recording",
    "open_recording": "tarnwell_mcap.recording",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'tarnwell_mcap' has no attribute '{name}'")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
