"""The tarnwell command line: `info` and `cat` on the shared recordings and
on small written ones, its JSON lines and its one-line errors."""

from __future__ import annotations

import base64
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from mcap_fixtures import SECOND, count, mixed_recording, truncated, write_recording

pytest.importorskip("mcap")
from tarnwell_mcap.cli import main  # noqa: E402
from tarnwell_mcap.cli.common import Progress  # noqa: E402

RECORDINGS = Path(__file__).resolve().parents[3] / "shared" / "data" / "recordings"
MCAP_FILES = sorted(p.name for p in RECORDINGS.glob("*.mcap")) if RECORDINGS.is_dir() else []


def strict_json(line: str):
    """json.loads refusing the NaN and Infinity words that strict JSON lacks."""

    def refuse(word):
        raise ValueError(f"not strict JSON: {word}")

    return json.loads(line, parse_constant=refuse)


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def cat(capsys, *argv):
    status, out, err = run(capsys, "cat", *argv)
    return status, [strict_json(line) for line in out.splitlines()], err


@pytest.fixture
def mixed(tmp_path):
    return mixed_recording(tmp_path / "mixed.mcap")


@pytest.mark.skipif(not MCAP_FILES, reason="needs the shared recordings beside the checkout")
@pytest.mark.parametrize("name", MCAP_FILES)
def test_cat_and_info_read_every_message_of_the_shared_recordings(name, capsys):
    from mcap.reader import make_reader

    with open(RECORDINGS / name, "rb") as stream:
        total = sum(1 for _ in make_reader(stream).iter_messages())
    status, lines, err = cat(capsys, str(RECORDINGS / name))
    assert status == 0 and err == ""
    assert len(lines) == total
    assert all(isinstance(line["message"], dict) for line in lines)
    status, out, err = run(capsys, "info", str(RECORDINGS / name))
    assert status == 0
    assert f"{total:,} messages on" in out
    assert "Decode failures by kind:\n  none" in out


def test_cat_renders_arrays_bytes_and_non_finite_floats(mixed, capsys):
    status, lines, _ = cat(capsys, str(mixed), "--topics", "/a,/b")
    assert status == 0
    assert [(line["topic"], line["log_time"]) for line in lines] == [("/a", SECOND), ("/b", 2 * SECOND), ("/a", 3 * SECOND)]
    first, second, third = (line["message"] for line in lines)
    assert first["samples"] == [0.5, "NaN"]
    assert base64.b64decode(first["blob"]) == b"\x00\xffab"
    assert second == {"x": "Infinity", "y": "NaN", "samples": ["Infinity", "-Infinity"], "blob": ""}
    assert third["y"] == "-Infinity" and third["samples"] == []


@pytest.mark.parametrize("mode, expected", [("hex", "00ff6162"), ("length", {"bytes": 4})])
def test_cat_bytes_modes(mixed, capsys, mode, expected):
    _, lines, _ = cat(capsys, str(mixed), "--topics", "/a", "--limit", "1", "--bytes", mode)
    assert lines[0]["message"]["blob"] == expected


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--start", "2", "--end", "4"], [2, 3]),
        (["--start", "2000000000ns", "--end", "4000000000ns"], [2, 3]),
        (["--start", "+1.5", "--end", "+3"], [3]),  # after the first message, at 1 s
        (["--start", "4.5"], [5]),  # the undecodable payload at 6 s is left out
        (["--limit", "2"], [1, 2]),
        (["--limit", "0"], []),
    ],
)
def test_cat_time_filters_and_limit(mixed, capsys, options, expected):
    status, lines, _ = cat(capsys, str(mixed), "--topics", "/count", *options)
    assert [line["message"]["n"] for line in lines] == expected


def test_cat_fields_keep_only_those_members(mixed, capsys):
    status, lines, _ = cat(capsys, str(mixed), "--topics", "/a", "--topics", "/b", "--fields", "x,samples")
    assert status == 0
    assert [line["message"] for line in lines] == [
        {"x": 1.0, "samples": [0.5, "NaN"]},
        {"x": "Infinity", "samples": ["Infinity", "-Infinity"]},
        {"x": 3.0, "samples": []},
    ]


def test_cat_reports_channels_and_payloads_it_cannot_decode(mixed, capsys):
    status, lines, err = cat(capsys, str(mixed))
    assert status == 1  # a payload did not decode
    assert {line["topic"] for line in lines} == {"/a", "/b", "/count"}
    notes = err.splitlines()
    assert any("'/broken'" in note and "schema parse failed" in note for note in notes)
    assert any("'/flat'" in note and "'flatbuffer'" in note for note in notes)
    assert any("1 message not decoded: /count: failed: decode failed" in note for note in notes)


@pytest.mark.parametrize(
    "argv, text",
    [
        (["cat", "{dir}/missing.mcap"], "{dir}/missing.mcap: no such file"),
        (["info", "{dir}"], "{dir}: is a directory"),
        (["cat", "{dir}/text.mcap"], "{dir}/text.mcap: not an MCAP file"),
        (["info", "{dir}/empty.mcap"], "{dir}/empty.mcap: not an MCAP file"),
        (["cat", "{dir}/mixed.mcap", "--topics", "/a,/nope"], "no topic '/nope' (its topics: /a, /b, /broken, /count, /flat)"),
        (["cat", "{dir}/mixed.mcap", "--topics", "/broken"], "topic '/broken' cannot be decoded: schema parse failed"),
        (["cat", "{dir}/mixed.mcap", "--topics", "/flat"], "topic '/flat' cannot be decoded: tarnwell does not decode 'flatbuffer'"),
        (["cat", "{dir}/mixed.mcap", "--start", "soon"], "--start: 'soon' is not a time"),
        (["cat", "{dir}/mixed.mcap", "--start", "5", "--end", "4"], "--end (4) comes before --start (5)"),
    ],
)
def test_errors_are_one_line(mixed, capsys, argv, text):
    folder = mixed.parent
    (folder / "text.mcap").write_text("topic,value\n")
    (folder / "empty.mcap").write_bytes(b"")
    status, out, err = run(capsys, *(a.format(dir=folder) for a in argv))
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and err.startswith("tarnwell: error: ")
    assert text.format(dir=folder) in err


def test_a_truncated_recording_is_read_up_to_the_cut(tmp_path, capsys):
    whole = write_recording(
        tmp_path / "whole.mcap",
        [("/count", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t, count(t)) for t in range(200)])],
        chunk_size=256,
    )
    cut = str(truncated(whole, tmp_path / "cut.mcap", keep=0.5))
    status, lines, err = cat(capsys, cut)
    assert status == 1 and 0 < len(lines) < 200
    assert [line["message"]["n"] for line in lines] == list(range(len(lines)))
    assert err.startswith(f"tarnwell: error: {cut}: ") and "is cut short" in err
    assert f"({len(lines)} messages written before it)" in err and err.count("\n") == 1

    status, out, err = run(capsys, "info", cut)
    assert status == 1
    assert f"{len(lines)} messages on 1 channel" in out
    assert "is cut short" in err and f"after {len(lines)} messages" in err


def test_unknown_topics_of_a_recording_without_chunk_indexes(tmp_path, capsys):
    # Such a file is read front to back; a topic it never names is refused
    # once reading is done.
    path = write_recording(
        tmp_path / "plain.mcap",
        [("/count", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t, count(t)) for t in range(3)])],
        chunked=False,
    )
    status, lines, err = cat(capsys, str(path), "--topics", "/count")
    assert status == 0 and len(lines) == 3
    status, out, err = run(capsys, "cat", str(path), "--topics", "/count,/other")
    assert status == 1 and "no topic '/other' (its topics: /count)" in err


def test_info_lists_channels_decodability_and_failures(mixed, capsys):
    status, out, err = run(capsys, "info", str(mixed))
    assert status == 0
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.startswith("  /")}
    assert rows["/a"][1:6] == ["test/msg/Point", "ros2msg", "/", "cdr", "2"]
    # after the rate, the first and last times, the bytes and the compression
    assert rows["/a"][11] == "yes"
    assert rows["/count"][11:14] == ["5", "of", "6"]
    assert rows["/broken"][11] == "no" and rows["/flat"][11] == "no"
    failures = out.split("Decode failures by kind:\n")[1]
    assert "decode" in failures and "/count: decode failed" in failures
    assert "not decoded" in failures and "/broken: schema parse failed" in failures


def test_info_without_decoding_counts_only(mixed, capsys):
    status, out, _ = run(capsys, "info", "--no-decode", str(mixed))
    assert status == 0 and "11 messages on 5 channels" in out
    assert "Decode failures" not in out and "us/msg" not in out


def test_progress_line_is_drawn_and_cleared(monkeypatch):
    stream = io.StringIO()
    clock = iter(range(0, 10_000))
    monkeypatch.setattr("tarnwell_mcap.cli.common.time.monotonic", lambda: next(clock))
    with Progress(2048, "cat", stream=stream, enabled=True) as progress:
        for _ in range(2048):
            progress.step()
    text = stream.getvalue()
    assert "\rcat [" in text and "2,048/2,048 messages" in text
    assert text.endswith("\r\x1b[K")
    quiet = io.StringIO()
    progress = Progress(10, "cat", stream=quiet)  # not a terminal: off
    for _ in range(2048):
        progress.step()
    progress.close()
    assert quiet.getvalue() == ""


def test_python_dash_m_runs_the_command_line(mixed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        [sys.executable, "-m", "tarnwell_mcap", "cat", str(mixed), "--topics", "/count", "--limit", "1"],
        capture_output=True, text=True, env=env,
    )
    assert result.returncode == 0, result.stderr
    assert strict_json(result.stdout)["message"] == {"n": 1}
    version = subprocess.run([sys.executable, "-m", "tarnwell_mcap", "--version"], capture_output=True, text=True, env=env)
    assert version.stdout.startswith("python -m tarnwell_mcap ")


# What a short command must not pay for at start-up: the optional add-on
# dependencies, and standard modules whose import alone costs a small `cat`
# a noticeable share of its run.
HEAVY_IMPORTS = {"pyarrow", "dask", "mcap", "fsspec", "typing", "dataclasses", "inspect", "logging", "decimal"}


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["cat", "{mixed}", "--limit", "1"]], ids=["version", "help", "cat"])
def test_short_commands_import_nothing_heavy(mixed, args):
    # Modules the interpreter had loaded before the command (a site hook may
    # bring typing, say) are not the command's doing.
    probe = (
        "import sys; before = set(sys.modules)\n"
        "from tarnwell_mcap.cli import main\n"
        "try:\n    main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
        "new = {m.split('.')[0] for m in set(sys.modules) - before}\n"
        f"print(sorted(new & set({sorted(HEAVY_IMPORTS)!r})), file=sys.stderr)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    argv = [a.format(mixed=mixed) for a in args]
    result = subprocess.run([sys.executable, "-c", probe, *argv], capture_output=True, text=True, env=env)
    assert result.stderr.strip().splitlines()[-1] == "[]", result.stderr


def test_a_closed_pipe_ends_cat_quietly(tmp_path):
    many = write_recording(
        tmp_path / "many.mcap",
        [("/count", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t, count(t)) for t in range(20000)])],
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        f"{sys.executable} -m tarnwell_mcap cat {many} | head -n 1",
        shell=True, capture_output=True, text=True, env=env,
    )
    assert strict_json(result.stdout)["message"] == {"n": 0}
    assert result.stderr == ""
