"""tarnwell for MCAP recordings: a decoder factory for the `mcap` reader, an
iterator over decoded messages, and the `tarnwell` command line.

    from mcap.reader import make_reader
    from tarnwell_mcap import DecoderFactory

    reader = make_reader(stream, decoder_factories=[DecoderFactory()])
    for schema, channel, message, value in reader.iter_decoded_messages():
        ...

Needs the `mcap` package (the wheel's `mcap` extra). The names below
are loaded on first use, so that the command line can say so plainly when
it is missing instead of failing on import.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from tarnwell import __version__

# The add-on's compiled part (`_native`) lies in this folder
# of an installed wheel; a build tree builds it into its own tarnwell_mcap
# folder, which any sys.path entry may provide.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

if TYPE_CHECKING:
    from tarnwell_mcap.decoder import DecoderFactory, message_encoding_for
    from tarnwell_mcap.messages import DecodedMessage, read_messages

__all__ = ["DecoderFactory", "DecodedMessage", "__version__", "message_encoding_for", "read_messages"]

_LAZY = {
    "DecoderFactory": "tarnwell_mcap.decoder",
    "message_encoding_for": "tarnwell_mcap.decoder",
    "DecodedMessage": "tarnwell_mcap.messages",
    "read_messages": "tarnwell_mcap.messages",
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
