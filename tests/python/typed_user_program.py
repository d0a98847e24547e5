"""A small program using tarnwell and tarnwell_mcap as a user would, with
types a checker can verify: `mypy --strict` and pyright must pass it against
the installed wheel (tests/python/test_typing.py, scripts/wheel.sh)."""

import pickle
from typing import Any

from mcap.reader import make_reader

import tarnwell
from tarnwell_mcap import DecoderFactory, DecodedMessage, read_messages

codec = tarnwell.CdrCodec("ros2msg", b"int32 n", "test/msg/Count")
value: dict[str, Any] = codec.decode(b"\x00\x01\x00\x00\x07\x00\x00\x00")
part: dict[str, Any] = codec.decode_fields(b"\x00\x01\x00\x00\x07\x00\x00\x00", ["n"])
again: tarnwell.CdrCodec = pickle.loads(pickle.dumps(codec))
version: str = tarnwell.__version__


def first_values(path: str) -> list[dict[str, Any]]:
    values = []
    with open(path, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        for decoded in reader.iter_decoded_messages():
            values.append(decoded.decoded_message)
    message: DecodedMessage
    for message in read_messages(path, topics=["/a"], fields=["x"], errors="skip"):
        stamp: int = message.message.log_time
        values.append(message.decoded_message)
    return values


try:
    codec.decode(b"")
except tarnwell.UnsupportedMessage as error:
    print(error.args)
except ValueError:
    pass
print(value, part, again, version)
