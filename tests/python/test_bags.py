"""ROS 1 bags through every entry point, against an independent reader.

rosbags reads the shared bags (and bags written here with every chunk
compression) and deserializes their messages; those values, turned into
what tarnwell promises (dicts, `array.array` for numeric arrays, `bytes`
for uint8 arrays), are the reference for `open_recording(...).messages()`,
`read_messages`, `cat`, `info`, `read_tables` and `export`.

Then the damaged-bag table of `damaged_bag`: each case read by a child
process under a 1 GiB address-space limit through the six entry points
(the child of `damaged_mcap`); whatever the damage, a RecordingError of one
line that says where, or a reported partial result, within a few seconds:
never a traceback, a hang, a crash, a message that was not written, or one
twice.
"""

from __future__ import annotations

import array
import base64
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from functools import cache
from pathlib import Path

import pytest

pytest.importorskip("rosbags.rosbag1")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("lz4")

from rosbags.rosbag1 import Reader  # noqa: E402
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402

import bag_writer as bw  # noqa: E402
import damaged_bag as db  # noqa: E402
import damaged_mcap as dm  # noqa: E402
from support import RECORDINGS, assert_same, expected_value, recording_files  # noqa: E402
from test_tables import flatten, plain, without_nulls  # noqa: E402

from tarnwell_mcap import read_messages  # noqa: E402
from tarnwell_mcap.cli import main  # noqa: E402
from tarnwell_mcap.recording import RecordingError, open_recording  # noqa: E402
from tarnwell_mcap.tables import read_tables  # noqa: E402

SHARED = recording_files("*.bag")


# ---------------------------------------------------------------- the reference


@cache
def reference(path: Path) -> tuple[list[tuple], dict[str, tuple[str, str]]]:
    """Every message of the bag as rosbags reads it: (topic, log time,
    payload, expected value), in its order; and each topic's (type,
    definition)."""
    out, types = [], {}
    with Reader(path) as reader:
        stores = {}
        for c in reader.connections:
            store = get_typestore(Stores.EMPTY)
            store.register(get_types_from_msg(c.msgdef.data, c.msgtype))
            stores[c.id] = store
            package, _, name = c.msgtype.split("/")
            types[c.topic] = (f"{package}/{name}", c.msgdef.data)
        for c, timestamp, raw in reader.messages():
            raw = bytes(raw)
            back = stores[c.id].deserialize_ros1(raw, c.msgtype)
            out.append((c.topic, timestamp, raw, expected_value(c.msgtype, back, stores[c.id], ros=1)))
    return out, types


def json_form(value):
    """A decoded value as `cat` writes it (bytes as base64, arrays as lists,
    non-finite floats as words)."""
    if isinstance(value, dict):
        return {k: json_form(v) for k, v in value.items()}
    if isinstance(value, (list, array.array)):
        return [json_form(v) for v in value]
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, float) and not math.isfinite(value):
        return {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}[repr(value)]
    return value


def written_bag(folder: Path) -> Path:
    """A bag of the shared Husky bag's first messages (all three types), in
    chunks of every compression, overlapping in time: written here, read by
    rosbags and by tarnwell."""
    source = RECORDINGS / "robot_localization_husky.bag"
    with Reader(source) as reader:
        conns = [bw.Connection(c.id, c.topic, c.msgtype.replace("/msg/", "/"), c.msgdef.data) for c in reader.connections]
        kept = []
        for c, timestamp, raw in reader.messages():
            kept.append(bw.Message(c.id, timestamp, bytes(raw)))
            if len(kept) == 240:
                break
    # Every third message into each of three chunks: their times interleave.
    chunks = [bw.Chunk(tuple(kept[k::3]), compression) for k, compression in enumerate(("bz2", "lz4", "none"))]
    path = folder / "written.bag"
    path.write_bytes(bw.build(conns, chunks).data)
    return path


@pytest.fixture(scope="module", params=[*SHARED, "written.bag"])
def bag(request, tmp_path_factory) -> Path:
    if request.param == "written.bag":
        if not (RECORDINGS / "robot_localization_husky.bag").exists():
            pytest.skip("needs the shared Husky bag")
        return written_bag(tmp_path_factory.mktemp("written"))
    return RECORDINGS / request.param


# ---------------------------------------------------------------- every entry point


def test_messages_are_the_bags_records(bag):
    want, types = reference(bag)
    got = []
    with open_recording(bag) as recording:
        for schema, channel, message in recording.messages():
            assert channel.message_encoding == "ros1"
            assert (schema.name, schema.encoding, bytes(schema.data)) == (
                types[channel.topic][0], "ros1msg", types[channel.topic][1].encode())
            assert message.publish_time == message.log_time and message.sequence == 0
            got.append((channel.topic, message.log_time, bytes(message.data)))
    assert got == [w[:3] for w in want]


def test_read_messages_equal_the_reference_values(bag):
    want, _ = reference(bag)
    got = list(read_messages(bag))
    assert len(got) == len(want)
    for i, (d, (topic, log_time, _, value)) in enumerate(zip(got, want)):
        assert (d.channel.topic, d.message.log_time) == (topic, log_time), i
        assert_same(d.decoded_message, value, f"{bag.name} message {i} on {topic}")


def test_cat_writes_the_reference_values(bag, capsys):
    want, _ = reference(bag)
    assert main(["cat", str(bag)]) == 0
    out, err = capsys.readouterr()
    lines = [json.loads(line) for line in out.splitlines()]
    assert err == "" and len(lines) == len(want)
    for line, (topic, log_time, _, value) in zip(lines, want):
        assert (line["topic"], line["log_time"]) == (topic, log_time)
        assert line["message"] == json_form(value)


def test_info_counts_every_topic(bag, capsys):
    want, types = reference(bag)
    for argv in (["info", str(bag)], ["info", "--no-decode", str(bag)]):
        assert main(argv) == 0
        out, err = capsys.readouterr()
        assert f"{len(want):,} messages on {len(types)} channels" in out, out
        for topic, (name, _) in types.items():
            count = sum(1 for w in want if w[0] == topic)
            assert re.search(rf"{re.escape(topic)}\s+{re.escape(name)}\s+ros1msg / ros1\s+{count:,}\s", out), out
        assert "read through its index" in out


def by_topic(bag: Path) -> dict[str, list[dict]]:
    out: dict[str, list[dict]] = {}
    for topic, _, _, value in reference(bag)[0]:
        out.setdefault(topic, []).append(value)
    return out


def assert_rows(table, values: list[dict], label: str) -> None:
    rows = table.drop_columns(["log_time", "publish_time"]).to_pylist()
    assert len(rows) == len(values), label
    for i, (row, value) in enumerate(zip(rows, values)):
        assert plain(without_nulls(row)) == plain(flatten(value)), f"{label} row {i}"


def test_tables_hold_the_reference_values(bag):
    tables = read_tables(bag)
    assert not tables.failures and not tables.problems
    expected = by_topic(bag)
    assert set(tables) == set(expected)
    for topic, values in expected.items():
        assert_rows(tables[topic], values, f"{bag.name} {topic}")
        times = tables[topic].column("log_time").to_pylist()
        assert times == sorted(times)


def test_export_writes_the_reference_values(bag, tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["export", str(bag), "--out", str(out)]) == 0
    capsys.readouterr()
    expected = by_topic(bag)
    files = {p.name: p for p in out.glob("*.parquet")}
    assert len(files) == len(expected)
    for topic, values in expected.items():
        name = topic.strip("/").replace("/", ".") + ".parquet"
        assert_rows(pq.read_table(files[name]), values, f"{bag.name} {topic}")


def test_filters_and_file_order_agree_with_the_reference(bag):
    want, types = reference(bag)
    topic = sorted(types)[0]
    times = sorted(w[1] for w in want)
    start, end = times[len(times) // 4], times[len(times) // 2]
    with open_recording(bag) as recording:
        got = [(c.topic, m.log_time) for _, c, m in recording.messages(topics=[topic], start_time=start, end_time=end)]
        in_file = sorted((c.topic, m.log_time, bytes(m.data)) for _, c, m in recording.messages(log_time_order=False))
    assert got == [w[:2] for w in want if w[0] == topic and start <= w[1] < end]
    assert in_file == sorted(w[:3] for w in want)


# ---------------------------------------------------------------- kinds told by content


def test_a_folder_stands_for_the_recordings_in_it_of_any_kind(tmp_path, capsys):
    if not SHARED:
        pytest.skip("needs the shared bags")
    folder = tmp_path / "runs"
    folder.mkdir()
    shutil.copy(RECORDINGS / SHARED[0], folder / "first")  # no suffix: told by content
    db_bag = folder / "second.bag"
    db_bag.write_bytes(db.base(True).data)
    (folder / "notes.txt").write_text("not a recording\n")
    (folder / "inner").mkdir()
    from tarnwell_mcap.cli.export import expand_recordings

    assert expand_recordings([str(folder)]) == [str(folder / "first"), str(db_bag)]
    assert main(["export", str(folder), "--out", str(tmp_path / "out")]) == 0
    assert "/alpha" in capsys.readouterr().out
    (folder / "first").unlink()
    db_bag.unlink()
    assert main(["export", str(folder), "--out", str(tmp_path / "out2")]) == 1
    assert "a folder without recordings" in capsys.readouterr().err


def test_errors_name_the_bag_not_mcap(tmp_path, capsys):
    path = tmp_path / "cut.bag"
    path.write_bytes(db.base(True).data[:2000])
    with pytest.raises(RecordingError) as raised:
        open_recording(path)
    assert "MCAP" not in str(raised.value) and "byte" in str(raised.value)
    assert main(["cat", str(path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnwell: error: ") and "MCAP" not in err


FORK = r"""
import os, sys
from tarnwell_mcap.recording import open_recording
total = int(sys.argv[2])
for taken in (1, 7, 13):
    recording = open_recording(sys.argv[1])
    messages = recording.messages()
    first = [next(messages) for _ in range(taken)]  # chunks are being read ahead now
    pid = os.fork()
    if pid == 0:
        # The child has none of the parent's threads: it reads on alone, and
        # lets its copy of the reader go.
        rest = sum(1 for _ in messages) + sum(1 for _ in recording.messages())
        del messages, recording
        os._exit(0 if rest == 2 * total - taken else 3)
    rest = sum(1 for _ in messages)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) or rest != total - taken:
        sys.exit(f"after {taken}: child {os.waitstatus_to_exitcode(status)}, parent read {rest}")
"""


def test_a_process_forked_while_chunks_are_read_ahead_reads_on(tmp_path):
    bag = db.base(True)
    path = tmp_path / "base.bag"
    path.write_bytes(bag.data)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", FORK, str(path), str(len(bag.messages))], env=env, timeout=60,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# ---------------------------------------------------------------- damaged bags

CASES = {c.name: c for c in db.all_cases()}
STARTUP, GRACE, WORKERS = 60.0, 5.0, 2


def _run_cases(cases: list[dm.Case], folder: Path, worker: int) -> dict[str, dict]:
    """Runs `cases` in child processes (the child of damaged_mcap), one after
    another; a child that hangs or dies is replaced for the cases after it."""
    results: dict[str, dict] = {}
    pending = list(cases)
    attempt = 0
    while pending:
        attempt += 1
        manifest, out = folder / f"manifest-{worker}-{attempt}.json", folder / f"results-{worker}-{attempt}.jsonl"
        errors = folder / f"stderr-{worker}-{attempt}.txt"
        manifest.write_text(json.dumps(
            [{"name": c.name, "path": str(folder / f"{c.name}.bag"), "out": str(folder / "export" / c.name)} for c in pending]))
        out.touch()
        by_name = {c.name: c for c in pending}
        with open(errors, "wb") as err:
            child = subprocess.Popen(
                [sys.executable, dm.__file__, str(manifest), str(out)], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err, cwd=folder,
                env={**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)})
            since, limit, seen = time.monotonic(), STARTUP, 0
            while child.poll() is None:
                lines = out.read_text().split("\n")[:-1]
                for line in lines[seen:]:
                    item = json.loads(line)
                    since = time.monotonic()
                    limit = by_name[item["begin"]].seconds + GRACE if "begin" in item else STARTUP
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
        if begun is None:
            for c in pending:
                results.setdefault(c.name, {"fault": f"the child died outside a case: {errors.read_text()[-2000:]}"})
            break
        hung = time.monotonic() - since > limit
        results[begun] = {"fault": f"hung: still running after {by_name[begun].seconds + GRACE:.0f} s" if hung
                          else f"the child died in this case (exit {child.returncode}): {errors.read_text()[-2000:]}"}
        pending = pending[[c.name for c in pending].index(begun) + 1 :]
    return results


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory) -> dict[str, dict]:
    wanted = [item.callspec.params["name"] for item in request.session.items
              if getattr(item, "originalname", None) == "test_damaged_bag" and hasattr(item, "callspec")]
    cases = [CASES[name] for name in dict.fromkeys(wanted)]
    folder = tmp_path_factory.mktemp("damaged_bags")
    (folder / "export").mkdir()
    for c in cases:
        (folder / f"{c.name}.bag").write_bytes(c.data)
    cases.sort(key=lambda c: -c.seconds)
    shares = [cases[i::WORKERS] for i in range(WORKERS)]
    with ThreadPoolExecutor(WORKERS) as pool:
        parts = list(pool.map(lambda i: _run_cases(shares[i], folder, i), range(WORKERS)))
    return {name: result for part in parts for name, result in part.items()}


PLACE = re.compile(r"\bbyte\s+\d+|\b(header|chunk|message|connection|index|record|line)\b", re.IGNORECASE)
BY_TIME = {m.time: m for m in db.MESSAGES}


def _key_of(m: bw.Message) -> tuple:
    return tuple(db.key(m))


def _judge_yield(c: dm.Case, where: str, keys: list[tuple], reported: bool) -> list[str]:
    allowed, lower = {_key_of(m) for m in c.allowed}, {_key_of(m) for m in c.lower}
    found = []
    strangers = [k for k in keys if k not in allowed]
    if strangers:
        found.append(f"{where}: yielded {len(strangers)} messages that were not written, e.g. {strangers[0]}")
    if len(set(keys)) != len(keys):
        found.append(f"{where}: yielded some messages twice")
    if lower - set(keys):
        found.append(f"{where}: {len(lower - set(keys))} messages before the damage not yielded")
    times = [k[2] for k in keys]
    if times != sorted(times) and not reported:
        found.append(f"{where}: messages out of log-time order, and nothing said so")
    if c.outcome == dm.REPORT and not reported:
        found.append(f"{where}: the damage was not reported")
    if c.outcome == dm.FINE and reported:
        found.append(f"{where}: a sound bag was reported as damaged")
    if not reported and set(keys) != allowed:
        found.append(f"{where}: read {len(set(keys) & allowed)} of {len(allowed)} messages with no error")
    return found


def _error_text(c: dm.Case, where: str, text: str) -> list[str]:
    found = []
    if not text.strip() or "\n" in text.strip():
        found.append(f"{where}: not one line: {text!r}")
    if c.data and not PLACE.search(text):  # an empty file has no place to name
        found.append(f"{where}: the error names no offset or record: {text!r}")
    if "MCAP" in text and c.data:  # an empty file is no more a bag than an MCAP file
        found.append(f"{where}: a bag's error speaks of MCAP: {text!r}")
    for pattern in c.mention:
        if not re.search(pattern, text):
            found.append(f"{where}: the error does not mention /{pattern}/: {text!r}")
    return found


def _judge_raised(c: dm.Case, where: str, entry: dict) -> list[str]:
    if "raised" not in entry:
        return []
    if not entry["recording_error"]:
        return [f"{where}: raised {entry['raised']} ({entry['text']!r}), not RecordingError:\n{entry['traceback']}"]
    return _error_text(c, where, entry["text"])


def _judge_command(c: dm.Case, name: str, entry: dict) -> tuple[list[str], bool]:
    if "raised" in entry:
        return [f"{name}: main raised {entry['raised']}: {entry['text']!r}\n{entry['traceback']}"], True
    status, lines = entry["status"], [line for line in entry["stderr"].splitlines() if line.strip()]
    if status == 0:
        return ([] if not lines else [f"{name}: exit 0 but wrote to stderr: {entry['stderr'][-500:]!r}"]), False
    errors = [line for line in lines if line.startswith("tarnwell: error: ")]
    found = []
    if status != 1 or len(errors) != 1 or lines[-1] != errors[0] or any(not l.startswith("tarnwell: ") for l in lines):
        found.append(f"{name}: exit {status}, stderr not one 'tarnwell: error:' line: {entry['stderr'][-800:]!r}")
    if errors:
        found += _error_text(c, name, errors[0][len("tarnwell: error: "):])
    return found, True


def problems(c: dm.Case, result: dict) -> list[str]:
    if "fault" in result:
        return [result["fault"]]
    found = []
    if result["seconds"] > c.seconds:
        found.append(f"took {result['seconds']:.1f} s for its six readings, more than {c.seconds:.1f} s")
    e = result["entries"]
    for name in ("messages", "read_messages"):
        entry = e[name]
        found += _judge_raised(c, name, entry)
        keys = [tuple(m[:5]) for m in entry["messages"]]
        found += _judge_yield(c, name, keys, "raised" in entry)
        for m in entry["messages"]:
            written = BY_TIME.get(m[2])
            if written is None or (m[6] if name == "messages" else m[5]) != db.TOPICS[written.conn]:
                found.append(f"{name}: a message on the wrong topic: {m}")
                break
            if name == "read_messages" and m[6] != db.value(db.index_of(written), written.conn):
                found.append(f"read_messages: message {db.index_of(written)} decoded as {m[6]!r}")
                break
    command, reported = _judge_command(c, "cat", e["cat"])
    found += command
    cat_keys = []
    for line in e["cat"].get("stdout", "").splitlines():
        item = json.loads(line)
        m = BY_TIME.get(item.get("log_time"))
        if m is None or item["topic"] != db.TOPICS[m.conn] or item["message"] != db.value(db.index_of(m), m.conn):
            found.append(f"cat: a line that was not written: {line[:200]!r}")
            break
        cat_keys.append(_key_of(m))
    found += _judge_yield(c, "cat", cat_keys, reported)
    for name in ("info", "export"):
        command, reported = _judge_command(c, name, e[name])
        found += command
        if c.outcome == dm.REPORT and not reported:
            found.append(f"{name}: exit 0 on a damaged bag")
        if c.outcome == dm.FINE and reported:
            found.append(f"{name}: failed on a sound bag")
    entry = e["tables"]
    found += _judge_raised(c, "tables", entry)
    if "raised" not in entry:
        keys = []
        for topic, rows in entry["rows"].items():
            for row in rows:
                m = BY_TIME.get(row.get("log_time"))
                want = None if m is None else db.value(db.index_of(m), m.conn)
                if m is None or topic != db.TOPICS[m.conn] or {k: row.get(k) for k in want} != want:
                    found.append(f"tables: a row that was not written: {topic} {row}")
                    break
                keys.append(_key_of(m))
        found += _judge_yield(c, "tables", sorted(keys, key=lambda k: k[2]), bool(entry["failures"]))
    return found


@pytest.mark.parametrize("name", list(CASES))
def test_damaged_bag(name, outcomes):
    assert problems(CASES[name], outcomes[name]) == []


def test_the_valid_bags_are_sound_for_rosbags(tmp_path):
    """The fixtures' bags, closed, read whole by the independent reader."""
    path = tmp_path / "base.bag"
    path.write_bytes(db.base(True).data)
    with Reader(path) as reader:
        read = [(c.topic, t, bytes(raw)) for c, t, raw in reader.messages()]
    assert read == [(db.TOPICS[m.conn], m.time, m.data) for m in db.MESSAGES]


def test_cuts_cover_every_record_boundary():
    b = db.base(True)
    cut_at = {len(c.data) for c in CASES.values() if c.name.startswith("closed-cut-")}
    assert {s.offset for s in b.spans if s.offset > 40} <= cut_at
    assert sorted(len(c.data) for c in CASES.values() if c.name.startswith("first-")) == list(range(41))
