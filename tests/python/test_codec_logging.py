"""Library log records reach Python logging under the target's dotted name.

The bridge caches each target's logger and level answers for the life of the
process, so every case runs in a fresh interpreter.
"""

import subprocess
import sys
import textwrap

import pytest

from protobuf_bytes import point_descriptor_set

SCRIPT = """
import logging, sys
import tarnwell

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage()))

logger = logging.getLogger("brindle")
logger.addHandler(Keep())
logger.setLevel({first_level})
tarnwell.CdrCodec("protobuf", {schema!r}, "pkg.Point")
logger.setLevel({second_level})
tarnwell.CdrCodec("protobuf", {schema!r}, "pkg.Point")
print(records)
"""

RESOLVED = "Protobuf decoder: schema 'pkg.Point' resolved to 'pkg.Point' (2 fields)"
RECORD = ("brindle.decode.protobuf", 10, RESOLVED)


@pytest.mark.parametrize(
    "first_level, second_level, expected",
    [
        # enabled: both records arrive, at debug level, under the dotted name
        ("logging.DEBUG", "logging.DEBUG", [RECORD, RECORD]),
        # disabled: nothing arrives
        ("logging.INFO", "logging.INFO", []),
        # the first answer is kept: later level changes are not seen
        ("logging.INFO", "logging.DEBUG", []),
        ("logging.DEBUG", "logging.ERROR", [RECORD, RECORD]),
    ],
)
def test_records_are_forwarded_by_the_cached_level(first_level, second_level, expected):
    script = SCRIPT.format(
        first_level=first_level, second_level=second_level, schema=point_descriptor_set()
    )
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(expected)
