"""Checks an installed tarnwell wheel; run by scripts/wheel.sh with the
virtual environment's interpreter, from the source tree:

    VENV/bin/python scripts/wheel_check.py VENV

The extension modules carry libprotobuf linked in (Debian's is hidden by
the caller, and no libprotobuf file may be loaded at all); the module must
decode, pickle, and the command line and type checkers must work from what
the wheel installed."""

from __future__ import annotations

import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

here = Path(__file__).resolve().parents[1]
venv = Path(sys.argv[1]).resolve()
# Nothing from the checkout: drop this script's folder and any build tree
# PYTHONPATH might name.
sys.path = [p for p in sys.path if p.startswith(str(venv)) or not p.startswith(str(here))]

import tarnwell  # noqa: E402

site = Path(tarnwell.__file__).parent
assert site.is_relative_to(venv), f"tarnwell imported from {tarnwell.__file__}, not from {venv}"


def loaded_libprotobuf() -> list[str]:
    return sorted({line.split()[-1] for line in open("/proc/self/maps") if "libprotobuf" in line})


assert not loaded_libprotobuf(), loaded_libprotobuf()
print(f"module {tarnwell.__version__} from {tarnwell.__file__}")

codec = tarnwell.CdrCodec("ros2msg", b"int32 a", "test/msg/A")
assert codec.decode(b"\x00\x01\x00\x00\x07\x00\x00\x00") == {"a": 7}
assert pickle.loads(pickle.dumps(codec)).decode(b"\x00\x01\x00\x00\x08\x00\x00\x00") == {"a": 8}
try:  # an empty descriptor set, read by the linked-in library
    tarnwell.CdrCodec("protobuf", b"", "x")
except ValueError as error:
    assert "not found in FileDescriptorSet" in str(error), error
else:
    raise AssertionError("an empty descriptor set was accepted")
assert not loaded_libprotobuf(), loaded_libprotobuf()
print("libprotobuf: linked into the module, no libprotobuf file loaded")

from mcap.writer import CompressionType, Writer  # noqa: E402


def write_recording(path: Path, compression: CompressionType) -> None:
    with open(path, "wb") as stream:
        writer = Writer(stream, compression=compression)
        writer.start()
        schema = writer.register_schema("test/msg/A", "ros2msg", b"int32 a\nfloat64 b")
        channel = writer.register_channel("/a", "cdr", schema)
        for i in range(3):
            payload = b"\x00\x01\x00\x00" + i.to_bytes(4, "little") + b"\x00" * 4 + b"\x00\x00\x00\x00\x00\x00\xf8\x7f"
            writer.add_message(channel, log_time=i, data=payload, publish_time=i)
        writer.finish()


with tempfile.TemporaryDirectory() as folder:
    recording = Path(folder) / "r.mcap"
    write_recording(recording, CompressionType.ZSTD)
    script = venv / "bin" / "tarnwell"
    out = subprocess.run([script, "cat", recording], capture_output=True, text=True, check=True).stdout
    lines = [json.loads(line) for line in out.splitlines()]
    assert [line["message"] for line in lines] == [{"a": i, "b": "NaN"} for i in range(3)], lines
    info = subprocess.run([script, "info", recording], capture_output=True, text=True, check=True).stdout
    assert "3 messages on 1 channel" in info, info
    missing = subprocess.run([script, "cat", Path(folder) / "nope.mcap"], capture_output=True, text=True)
    assert missing.returncode == 1 and missing.stderr.startswith("tarnwell: error: "), missing.stderr
    print("command line: cat, info and a missing file as expected")

    # The add-on's own extension module (Arrow columns) has its own copy of
    # the libraries and the C++ runtime, beside pyarrow's, and the tables
    # come out of the installed wheel.
    from tarnwell_mcap.tables import read_tables

    tables = read_tables(recording)
    assert tables["/a"].column("a").to_pylist() == [0, 1, 2], tables
    assert not loaded_libprotobuf(), loaded_libprotobuf()
    print("tables: read_tables from the installed tarnwell_mcap._native")

    # The reader's chunks, undone by the libraries linked into the module.
    for compression in (CompressionType.LZ4, CompressionType.NONE):
        other = Path(folder) / f"{compression.name.lower()}.mcap"
        write_recording(other, compression)
        assert read_tables(other)["/a"].column("a").to_pylist() == [0, 1, 2], compression
    print("recordings: zstd, lz4 and uncompressed chunks read")

    program = Path(shutil.copy(here / "tests" / "python" / "typed_user_program.py", Path(folder) / "program.py"))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    checkers = {
        # The checkers of the development environment, pointed at the venv.
        "mypy --strict": ["python3", "-m", "mypy", "--strict", "--no-incremental",
                          "--config-file", os.devnull, "--python-executable", sys.executable],
        "pyright": ["pyright", "--pythonpath", sys.executable],
    }
    for name, command in checkers.items():
        found = shutil.which(command[0])
        if found is None:
            sys.exit(f"{command[0]} not found: install requirements-dev.txt")
        result = subprocess.run([found, *command[1:], program], capture_output=True, text=True, cwd=folder, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        print(f"{name}: a user program type-checks against the installed wheel")
    subprocess.run([sys.executable, program], check=True, capture_output=True)
print("wheel check passed")
