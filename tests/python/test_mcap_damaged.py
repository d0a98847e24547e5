"""Damaged, cut-short and foreign files through every entry point.

Each case of `damaged_mcap` is read by a child process under a 1 GiB
address-space limit, through the recording reader, `read_messages`,
`read_tables` and the `cat`, `info` and `export` commands. Whatever the
damage, a reader raises `RecordingError` with one line that says where
(a byte offset or a record kind), or reports a partial result (the messages
before the damage, then the error; the loss in `Tables.failures`; a
non-zero exit with one "tarnwell: error:" line), within a few seconds:
never a traceback, a hang, a crash or a MemoryError, never a message that
was not written, never one twice.

The cases run in two child processes side by side (one per core), each
reading its cases one after another; a case that outruns its time is
reported as a hang and the child is replaced for the cases after it.
"""

from __future__ import annotations

import io
import json
import re
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

pytest.importorskip("mcap")
pytest.importorskip("zstandard")
pytest.importorskip("lz4")
pytest.importorskip("pyarrow")

import damaged_mcap as dm  # noqa: E402
from mcap_conformance import layout_problems  # noqa: E402

CASES = {case.name: case for case in dm.all_cases()}

# Seconds a child may take to start (imports) before its first case, and
# past a case's own time before it counts as hung.
STARTUP = 60.0
GRACE = 5.0
WORKERS = 2


# ---------------------------------------------------------------- running the children


def _run_worker(cases: list[dm.Case], folder: Path, worker: int) -> dict[str, dict]:
    results: dict[str, dict] = {}
    pending = list(cases)
    attempt = 0
    while pending:
        attempt += 1
        manifest = folder / f"manifest-{worker}-{attempt}.json"
        out = folder / f"results-{worker}-{attempt}.jsonl"
        errors = folder / f"stderr-{worker}-{attempt}.txt"
        manifest.write_text(
            json.dumps(
                [{"name": c.name, "path": str(folder / f"{c.name}.mcap"), "out": str(folder / "export" / c.name)} for c in pending]
            )
        )
        out.touch()
        with open(errors, "wb") as err:
            child = subprocess.Popen(
                [sys.executable, dm.__file__, str(manifest), str(out)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=err,
                cwd=folder,
                # The modules this process tests, wherever they came from.
                env={**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)},
            )
            by_name = {c.name: c for c in pending}
            since, limit = time.monotonic(), STARTUP
            seen = 0
            while child.poll() is None:
                lines = out.read_text().split("\n")[:-1]  # whole lines only: the child may be writing one
                for line in lines[seen:]:
                    item = json.loads(line)
                    if "begin" in item:
                        since, limit = time.monotonic(), by_name[item["begin"]].seconds + GRACE
                    else:  # the next case begins, or the child exits
                        since, limit = time.monotonic(), STARTUP
                seen = len(lines)
                if time.monotonic() - since > limit:
                    child.kill()  # this child only, by its own handle
                    child.wait()
                    break
                time.sleep(0.02)
        begun = None
        for line in out.read_text().split("\n")[:-1]:
            item = json.loads(line)
            if "begin" in item:
                begun = item["begin"]
            else:
                results[item["case"]] = item
                begun = None
        finished = [c for c in pending if c.name in results]
        if begun is None and len(finished) == len(pending):
            break
        if begun is None:  # died before its first case
            tail = errors.read_text(errors="replace")[-2000:]
            for c in pending:
                results.setdefault(c.name, {"fault": f"the child died before this case (exit {child.returncode}): {tail}"})
            break
        case = by_name[begun]
        if child.returncode is not None and child.returncode < 0 and time.monotonic() - since <= limit:
            fault = f"the child died of signal {-child.returncode} in this case"
        elif child.returncode not in (None, 0) and time.monotonic() - since <= limit:
            fault = f"the child exited {child.returncode} in this case: {errors.read_text(errors='replace')[-2000:]}"
        else:
            fault = f"hung: still running after {case.seconds + GRACE:.0f} s"
        results[begun] = {"fault": fault}
        pending = pending[[c.name for c in pending].index(begun) + 1 :]
    return results


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory) -> dict[str, dict]:
    """What each selected case's child reported, run once for the module."""
    wanted = [
        item.callspec.params["name"]
        for item in request.session.items
        if getattr(item, "originalname", None) == "test_damaged_file" and hasattr(item, "callspec")
    ]
    cases = [CASES[name] for name in dict.fromkeys(wanted)]
    folder = tmp_path_factory.mktemp("damaged")
    (folder / "export").mkdir()
    for c in cases:
        (folder / f"{c.name}.mcap").write_bytes(c.data)
    # The slow ones first, dealt out in turn, so that both children end together.
    cases.sort(key=lambda c: -c.seconds)
    shares = [cases[i::WORKERS] for i in range(WORKERS)]
    with ThreadPoolExecutor(WORKERS) as pool:
        parts = list(pool.map(lambda i: _run_worker(shares[i], folder, i), range(WORKERS)))
    return {name: result for part in parts for name, result in part.items()}


# ---------------------------------------------------------------- judging one case

# Where: a byte offset, or the kind of record (or the magic) at fault.
PLACE = re.compile(
    r"\b(byte|offset|position)s?\b\D{0,12}\d+|\b\d+\b.{0,20}\bbytes?\b|"
    r"\b(magic|header|footer|chunk|message|schema|channel|summary|statistics|attachment|metadata|index|data end|crc)",
    re.IGNORECASE,
)


def _key(m) -> tuple:
    return tuple(dm.message_key(m.channel_id, m.sequence, m.log_time, m.publish_time, m.data))


def _error_text(case: dm.Case, where: str, text: str) -> list[str]:
    found = []
    if not text.strip():
        found.append(f"{where}: an empty error message")
    if "\n" in text.strip():
        found.append(f"{where}: the error is more than one line: {text!r}")
    if not PLACE.search(text):
        found.append(f"{where}: the error names no offset or record kind: {text!r}")
    for pattern in case.mention:
        if not re.search(pattern, text, re.IGNORECASE):
            found.append(f"{where}: the error does not mention /{pattern}/: {text!r}")
    return found


def _judge_yield(case: dm.Case, where: str, keys: list[tuple], reported: bool) -> list[str]:
    """Messages yielded (keys in order), and whether the entry reported a
    loss."""
    allowed = {_key(m) for m in case.allowed}
    lower = {_key(m) for m in case.lower}
    found = []
    strangers = [k for k in keys if k not in allowed]
    if strangers:
        found.append(f"{where}: yielded {len(strangers)} messages that were not written, e.g. {strangers[0]}")
    if len(set(keys)) != len(keys):
        found.append(f"{where}: yielded some messages twice")
    missing = lower - set(keys)
    if missing:
        found.append(f"{where}: {len(missing)} messages before the damage not yielded, e.g. {sorted(missing)[0]}")
    times = [k[2] for k in keys]
    if times != sorted(times):
        found.append(f"{where}: messages not in log-time order")
    if case.outcome == dm.REPORT and not reported:
        found.append(f"{where}: the damage was not reported")
    if case.outcome == dm.FINE and reported:
        found.append(f"{where}: a sound file was reported as damaged")
    if not reported and set(keys) != allowed:
        found.append(f"{where}: read {len(set(keys) & allowed)} of {len(allowed)} messages with no error")
    return found


def _judge_raised(case: dm.Case, where: str, entry: dict) -> list[str]:
    if "raised" not in entry:
        return []
    if not entry["recording_error"]:
        return [f"{where}: raised {entry['raised']} ({entry['text']!r}), not RecordingError:\n{entry['traceback']}"]
    return _error_text(case, where, entry["text"])


def _judge_command(case: dm.Case, name: str, entry: dict) -> tuple[list[str], bool]:
    """Problems of a command's run, and whether it reported a failure."""
    if "raised" in entry:
        return [f"{name}: main raised {entry['raised']}: {entry['text']!r}\n{entry['traceback']}"], True
    status, stderr = entry["status"], entry["stderr"]
    lines = [line for line in stderr.splitlines() if line.strip()]
    if status == 0:
        return ([] if not lines else [f"{name}: exit 0 but wrote to stderr: {stderr[-500:]!r}"]), False
    found = []
    if "Traceback" in stderr:
        found.append(f"{name}: a traceback on stderr: {stderr[-1500:]}")
    errors = [line for line in lines if line.startswith("tarnwell: error: ")]
    if status != 1 or len(errors) != 1 or lines[-1] != errors[0] or any(not l.startswith("tarnwell: ") for l in lines):
        found.append(f"{name}: exit {status}, stderr not one 'tarnwell: error:' line: {stderr[-800:]!r}")
    if errors:
        found += _error_text(case, name, errors[0][len("tarnwell: error: ") :])
    return found, True


def problems(case: dm.Case, result: dict) -> list[str]:
    if "fault" in result:
        return [result["fault"]]
    found = []
    if result["seconds"] > case.seconds:
        found.append(f"took {result['seconds']:.1f} s for its six readings, more than {case.seconds:.1f} s")
    e = result["entries"]

    # open_recording(...).messages()
    entry = e["messages"]
    keys = [tuple(m[:5]) for m in entry["messages"]]
    found += _judge_raised(case, "messages", entry)
    found += _judge_yield(case, "messages", keys, "raised" in entry)
    for m in entry["messages"]:
        channel_id, topic, schema_id, channel_schema = m[0], m[6], m[7], m[8]
        if topic != dm.TOPICS.get(channel_id) or schema_id != channel_schema:
            found.append(f"messages: a message of channel {channel_id} came with topic {topic!r}, schema {schema_id}")
            break

    # read_messages
    entry = e["read_messages"]
    found += _judge_raised(case, "read_messages", entry)
    found += _judge_yield(case, "read_messages", [tuple(m[:5]) for m in entry["messages"]], "raised" in entry)
    for m in entry["messages"]:
        i = (m[2] - dm.T0) // dm.STEP
        if m[5] != dm.TOPICS.get(m[0]) or m[6] != dm.value(i, m[0]):
            found.append(f"read_messages: message {i} decoded as {m[6]!r} on {m[5]!r}")
            break

    # cat: JSON lines before the error
    entry = e["cat"]
    command, reported = _judge_command(case, "cat", entry)
    found += command
    by_time = {m.log_time: m for m in case.allowed}
    cat_keys = []
    for line in entry.get("stdout", "").splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            found.append(f"cat: a line that is not JSON: {line[:200]!r}")
            break
        m = by_time.get(item.get("log_time")) if isinstance(item, dict) else None
        if m is None or item.get("topic") != dm.TOPICS[m.channel_id] or item.get("message") != dm.value((m.log_time - dm.T0) // dm.STEP, m.channel_id):
            found.append(f"cat: a line that was not written: {line[:200]!r}")
            break
        cat_keys.append(_key(m))
    found += _judge_yield(case, "cat", cat_keys, reported)

    for name in ("info", "export"):
        command, reported = _judge_command(case, name, e[name])
        found += command
        if case.outcome == dm.REPORT and not reported:
            found.append(f"{name}: exit 0 on a damaged file")
        if case.outcome == dm.FINE and reported:
            found.append(f"{name}: failed on a sound file")

    # read_tables: rows, and the loss in .failures
    entry = e["tables"]
    found += _judge_raised(case, "tables", entry)
    if "raised" not in entry:
        table_keys = []
        for topic, rows in entry["rows"].items():
            times = [row.get("log_time") or 0 for row in rows]
            if times != sorted(times):
                found.append(f"tables: {topic} not in log-time order")
            for row in rows:
                m = by_time.get(row.get("log_time"))
                want = None if m is None else dm.value((m.log_time - dm.T0) // dm.STEP, m.channel_id)
                if m is None or topic != dm.TOPICS[m.channel_id] or {k: row.get(k) for k in want} != want:
                    found.append(f"tables: a row that was not written: {topic} {row}")
                    break
                table_keys.append(_key(m))
        ordered = sorted(table_keys, key=lambda k: k[2])
        found += _judge_yield(case, "tables", ordered, bool(entry["failures"]))
    elif case.outcome == dm.FINE:
        found.append("tables: a sound file was refused")
    return found


@pytest.mark.parametrize("name", list(CASES))
def test_damaged_file(name, outcomes):
    assert problems(CASES[name], outcomes[name]) == []


# ---------------------------------------------------------------- the fixtures themselves


@pytest.mark.parametrize("layout", [dm.INDEXED, dm.STREAMED], ids=["indexed", "streamed"])
def test_the_valid_recording_is_sound(layout):
    from mcap.reader import make_reader

    b = dm.base(layout)
    assert layout_problems(b.data) == []
    read = [_key(m) for _, _, m in make_reader(io.BytesIO(b.data)).iter_messages()]
    assert read == [_key(m) for m in dm.MESSAGES]
    from mcap.records import Chunk
    from mcap.stream_reader import StreamReader

    chunks = [r for r in StreamReader(io.BytesIO(b.data), emit_chunks=True).records if isinstance(r, Chunk)]
    assert [c.compression for c in chunks] == list(dm.COMPRESSIONS)


def test_cuts_cover_every_record_boundary_and_the_short_files_every_length():
    b = dm.base()
    cut_at = {len(c.data) for c in CASES.values() if c.name.startswith("cut-")}
    boundaries = {s.offset for s in b.spans if s.offset > 40}
    assert boundaries <= cut_at
    assert max(cut_at) < len(b.data)
    short = sorted(len(c.data) for c in CASES.values() if c.name.startswith("first-"))
    assert short == list(range(41))


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
@pytest.mark.parametrize("sized", [True, False])
def test_bombs_inflate_to_512_mib_from_a_small_frame(compression, sized):
    if compression == "zstd":
        import zstandard

        frame = dm.zstd_bomb(sized)
        assert len(frame) < 20_000
        assert zstandard.get_frame_parameters(frame).content_size == (dm.BOMB if sized else zstandard.CONTENTSIZE_UNKNOWN)
        inflated = 0
        reader = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(frame))
        while chunk := reader.read(1 << 24):
            inflated += len(chunk)
    else:
        import lz4.frame

        frame = dm.lz4_bomb(sized)
        assert len(frame) < 2_200_000
        assert lz4.frame.get_frame_info(frame)["content_size"] == (dm.BOMB if sized else 0)
        inflated = 0
        decompressor = lz4.frame.LZ4FrameDecompressor()
        for at in range(0, len(frame), 1 << 16):
            inflated += len(decompressor.decompress(frame[at : at + (1 << 16)], max_length=-1))
    assert inflated == dm.BOMB


def test_sound_cases_read_whole_with_the_mcap_stream_reader():
    """The odd-but-sound files are sound for another reader too."""
    from mcap.records import Message
    from mcap.stream_reader import StreamReader

    for c in CASES.values():
        if c.outcome == dm.FINE:
            read = [r for r in StreamReader(io.BytesIO(c.data), validate_crcs=True).records if isinstance(r, Message)]
            assert sorted(_key(m) for m in read) == sorted(_key(m) for m in c.allowed), c.name
