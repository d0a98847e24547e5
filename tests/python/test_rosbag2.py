"""rosbag2 recordings (SQLite files and bag folders) through every entry
point: the shared databases equal rosbags' deserializer message for message,
small recordings written here pin order, filters, folders, definitions and
the damaged-file behaviour."""

from __future__ import annotations

import json
import shutil
import sqlite3
import time
from pathlib import Path

import pytest

from mcap_fixtures import SECOND, write_recording
from rosbag2_fixtures import (
    COUNT_MSG,
    STAMPED_TEXT,
    count,
    stamped,
    write_db3,
    write_definitions,
    write_metadata,
)
from support import RECORDINGS, SQLITE_DEFINITIONS, expected_value, first_difference, recording_files

from tarnwell_mcap import DecoderNotFoundError, RecordingError, open_recording, read_messages
from tarnwell_mcap.cli import main
from tarnwell_mcap.cli.jsonlines import JsonRenderer

DEFINITIONS = Path(__file__).parent / "definitions"
SHARED = recording_files("*.db3")


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


# ---------------------------------------------------------------- the shared databases


@pytest.fixture(scope="module")
def reference():
    """file name -> [(topic, timestamp, payload, expected value)] as rosbags
    reads and deserializes them."""
    rosbag2 = pytest.importorskip("rosbags.rosbag2")
    from test_codec_recordings import reference_store

    out = {}
    for name in SHARED:
        rows = []
        with rosbag2.Reader(RECORDINGS / name) as reader:
            for connection, timestamp, raw in reader.messages():
                store = reference_store(connection.msgtype, SQLITE_DEFINITIONS[connection.msgtype])
                want = expected_value(connection.msgtype, store.deserialize_cdr(raw, connection.msgtype), store)
                rows.append((connection.topic, timestamp, bytes(raw), want))
        out[name] = rows
    return out


def values_of_read_messages(path, capsys, tmp_path):
    return [(m.channel.topic, m.message.log_time, m.decoded_message) for m in read_messages(path, definitions=DEFINITIONS)]


def values_of_cat(path, capsys, tmp_path):
    status, out, err = run(capsys, "cat", path, "--definitions", DEFINITIONS)
    assert status == 0 and err == "", err
    return [(line["topic"], line["log_time"], line["message"]) for line in map(json.loads, out.splitlines())]


def values_of_read_tables(path, capsys, tmp_path):
    from tarnwell_mcap.tables import read_tables

    tables = read_tables(path, definitions=str(DEFINITIONS))
    assert not tables.failures and not tables.problems and not tables.skipped
    return tables


def values_of_export(path, capsys, tmp_path):
    import pyarrow.parquet as pq

    status, out, err = run(capsys, "export", path, "--out", tmp_path / "out", "--definitions", DEFINITIONS)
    assert status == 0, err
    return {f"/{p.stem.replace('.', '/')}": pq.read_table(p) for p in (tmp_path / "out").glob("*.parquet")}


def values_of_read_dataframes(path, capsys, tmp_path):
    pytest.importorskip("dask.dataframe")
    import pyarrow as pa

    from tarnwell_mcap.dask import read_dataframes

    frames = read_dataframes([path], definitions=[DEFINITIONS])
    return {topic: pa.Table.from_pandas(frame.compute(scheduler="synchronous"), preserve_index=False)
            for topic, frame in frames.items()}


@pytest.mark.skipif(not SHARED, reason="needs the shared recordings beside the checkout")
@pytest.mark.parametrize("name", SHARED)
@pytest.mark.parametrize(
    "entry", [values_of_read_messages, values_of_cat, values_of_read_tables, values_of_export, values_of_read_dataframes]
)
def test_every_message_of_the_shared_databases_equals_rosbags(name, entry, reference, capsys, tmp_path):
    want = reference[name]
    got = entry(str(RECORDINGS / name), capsys, tmp_path)
    if isinstance(got, list):
        if entry is values_of_cat:
            render = JsonRenderer("base64").dumps
            want = [(t, ts, json.loads(render(v))) for t, ts, _, v in want]
        else:
            want = [(t, ts, v) for t, ts, _, v in want]
        assert [(t, ts) for t, ts, _ in got] == [(t, ts) for t, ts, _ in want]
        for (_, ts, value), (_, _, expected) in zip(got, want):
            assert first_difference(value, expected) is None, f"{name} at {ts}: {first_difference(value, expected)}"
        return
    from test_tables import assert_rows_equal

    topics = {t for t, _, _, _ in want}
    assert set(got) == topics
    for topic in topics:
        assert_rows_equal(got[topic], [v for t, _, _, v in want if t == topic], f"{name} {topic}")
        assert got[topic].column("log_time").to_pylist() == [ts for t, ts, _, _ in want if t == topic]


@pytest.mark.skipif(not SHARED, reason="needs the shared recordings beside the checkout")
@pytest.mark.parametrize("name", SHARED)
def test_shared_databases_raw_and_summarized(name, reference, capsys):
    want = reference[name]
    with open_recording(RECORDINGS / name) as recording:
        got = [(c.topic, m.log_time, m.data) for _, c, m in recording.messages()]
        assert recording.format == "rosbag2"
        assert recording.statistics()["message_count"] == len(want)
    assert got == [(t, ts, raw) for t, ts, raw, _ in want]
    status, out, _ = run(capsys, "info", RECORDINGS / name, "--definitions", DEFINITIONS)
    assert status == 0
    assert f"{len(want):,} messages on 1 channel" in out and "Decode failures by kind:\n  none" in out
    assert " yes " in out
    # Without definitions the channel is listed and declined, naming its type.
    status, out, _ = run(capsys, "info", RECORDINGS / name)
    assert status == 0 and "stores no definition of" in out


# ---------------------------------------------------------------- order and filters

# Inserted out of time order: (topic id, timestamp, payload).
ROWS = [(1, 30, count(3)), (2, 10, stamped(0, 10, 10)), (1, 10, count(1)), (2, 20, stamped(0, 20, 20)), (1, 20, count(2))]
TOPICS = [(1, "/count", "test_msgs/msg/Count"), (2, "/stamped", "test_msgs/msg/Stamped")]
STORED = [("test_msgs/msg/Count", "ros2msg", COUNT_MSG), ("test_msgs/msg/Stamped", "ros2msg", STAMPED_TEXT)]


def brief(messages):
    return [(m.channel.topic, m.message.log_time, m.decoded_message.get("n", m.decoded_message.get("count", {}).get("n")))
            for m in messages]


@pytest.mark.parametrize("index", [True, False], ids=["timestamp index", "no index"])
@pytest.mark.parametrize(
    "options, want",
    [
        ({}, [("/stamped", 10, 10), ("/count", 10, 1), ("/stamped", 20, 20), ("/count", 20, 2), ("/count", 30, 3)]),
        ({"log_time_order": False},
         [("/count", 30, 3), ("/stamped", 10, 10), ("/count", 10, 1), ("/stamped", 20, 20), ("/count", 20, 2)]),
        ({"topics": ["/count"]}, [("/count", 10, 1), ("/count", 20, 2), ("/count", 30, 3)]),
        ({"start_time": 20, "end_time": 30}, [("/stamped", 20, 20), ("/count", 20, 2)]),
        ({"topics": ["/stamped"], "start_time": 15}, [("/stamped", 20, 20)]),
        ({"topics": ["/none"]}, []),
        ({"start_time": 2**64 - 1}, []),
    ],
)
def test_order_and_filters(tmp_path, index, options, want):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS, STORED, index=index)
    assert brief(read_messages(path, **options)) == want
    with open_recording(path) as recording:
        assert recording.indexed is index


def test_stored_definitions_need_no_folders_and_win_over_them(tmp_path):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS, STORED)
    with open_recording(path, definitions=tmp_path) as recording:
        schemas = {s.name: s for s in recording.schemas.values()}
    assert schemas["test_msgs/msg/Stamped"].data == STAMPED_TEXT.encode()
    assert schemas["test_msgs/msg/Count"].encoding == "ros2msg"
    assert len(list(read_messages(path))) == 5


@pytest.mark.parametrize(
    "stored",
    [None, [], [("test_msgs/msg/Count", "unknown", ""), ("test_msgs/msg/Stamped", "unknown", "")]],
    ids=["no table", "empty table", "definitions not found by the recorder"],
)
def test_definitions_from_folders(tmp_path, stored):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS, stored)
    folders = write_definitions(tmp_path / "defs")
    got = brief(read_messages(path, definitions=[tmp_path / "elsewhere", folders]))
    assert got == [("/stamped", 10, 10), ("/count", 10, 1), ("/stamped", 20, 20), ("/count", 20, 2), ("/count", 30, 3)]
    stamped_value = next(m.decoded_message for m in read_messages(path, topics=["/stamped"], definitions=folders))
    assert stamped_value == {"stamp": {"sec": 0, "nanosec": 10}, "count": {"n": 10}}


def test_a_memberless_type_stored_empty_is_a_definition(tmp_path):
    path = write_db3(tmp_path / "r.db3", [(1, "/e", "std_msgs/msg/Empty")], [(1, 5, b"\x00\x01\x00\x00\x00")],
                     [("std_msgs/msg/Empty", "ros2msg", "")])
    assert [m.decoded_message for m in read_messages(path)] == [{}]


@pytest.mark.parametrize(
    "folders, texts",
    [
        (None, ["stores no definition of test_msgs/msg/Stamped", "definitions="]),
        ("empty", ["no definition of test_msgs/msg/Stamped", ".msg or .idl", "{tmp}/empty"]),
        ("partial", ["no definition of test_msgs/msg/Count (used by test_msgs/msg/Stamped)", "{tmp}/partial"]),
    ],
)
def test_a_missing_definition_is_a_clear_error(tmp_path, capsys, folders, texts):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS)
    if folders == "partial":
        write_definitions(tmp_path / "partial")
        (tmp_path / "partial/test_msgs/msg/Count.msg").unlink()
    if folders is not None:
        (tmp_path / folders).mkdir(exist_ok=True)
        folders = str(tmp_path / folders)
    texts = [t.format(tmp=tmp_path) for t in texts]
    with pytest.raises(DecoderNotFoundError) as raised:
        list(read_messages(path, topics=["/stamped"], definitions=folders))
    assert all(t in str(raised.value) for t in texts), str(raised.value)
    argv = ["cat", path, "--topics", "/stamped"] + (["--definitions", folders] if folders else [])
    status, _, err = run(capsys, *argv)
    assert status == 1 and all(t in err for t in texts), err
    from tarnwell_mcap.tables import read_tables

    tables = read_tables(path, definitions=folders)
    assert "/stamped" not in tables and all(t in tables.skipped["/stamped"] for t in texts)
    # Passed over on request (both types need the missing one).
    assert list(read_messages(path, errors="skip", definitions=folders)) == []


def test_cli_definitions_must_be_folders(tmp_path, capsys):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS, STORED)
    status, _, err = run(capsys, "cat", path, "--definitions", tmp_path / "nowhere")
    assert status == 1 and "--definitions" in err and "not a folder" in err


# ---------------------------------------------------------------- folders


@pytest.fixture
def bag(tmp_path):
    """A bag folder: two databases (numbering /count differently) and an
    MCAP file, listed in metadata.yaml, times interleaved across them."""
    folder = tmp_path / "bag"
    folder.mkdir()
    write_db3(folder / "bag_0.db3", [(1, "/count", "test_msgs/msg/Count")], [(1, 1 * SECOND, count(1)), (1, 4 * SECOND, count(4))])
    write_db3(
        folder / "bag_1.db3",
        [(7, "/stamped", "test_msgs/msg/Stamped"), (3, "/count", "test_msgs/msg/Count")],
        [(3, 2 * SECOND, count(2)), (7, 5 * SECOND, stamped(5, 0, 5)), (3, 6 * SECOND, count(6))],
    )
    write_recording(
        folder / "bag_2.mcap",
        [("/other", "ros2msg", "test_msgs/msg/Count", COUNT_MSG, "cdr", [(3 * SECOND, count(3)), (4 * SECOND, count(40))])],
    )
    write_metadata(folder, ["bag_0.db3", "bag_1.db3", "bag_2.mcap"])
    write_definitions(tmp_path / "defs")
    return folder


def test_a_bag_folder_is_one_recording_in_log_time_order(bag):
    defs = bag.parent / "defs"
    got = brief(read_messages(bag, definitions=defs))
    assert got == [("/count", SECOND, 1), ("/count", 2 * SECOND, 2), ("/other", 3 * SECOND, 3), ("/count", 4 * SECOND, 4),
                   ("/other", 4 * SECOND, 40), ("/stamped", 5 * SECOND, 5), ("/count", 6 * SECOND, 6)]
    in_files = [n for _, _, n in brief(read_messages(bag, definitions=defs, log_time_order=False))]
    assert in_files == [1, 4, 2, 5, 6, 3, 40]
    with open_recording(bag) as recording:
        # /count of both databases is one channel.
        assert sorted(c.topic for c in recording.channels.values()) == ["/count", "/other", "/stamped"]
        statistics = recording.statistics()
        assert statistics["message_count"] == 7
        counts = {recording.channels[cid].topic: n for cid, n in statistics["channel_message_counts"].items()}
        assert counts == {"/count": 4, "/other": 2, "/stamped": 1}
        assert recording.format == "rosbag2"


def test_a_bag_folder_through_the_command_line_and_tables(bag, capsys, tmp_path):
    import pyarrow.parquet as pq

    defs = bag.parent / "defs"
    status, out, err = run(capsys, "info", bag, "--definitions", defs)
    assert status == 0 and "7 messages on 3 channels" in out and "Decode failures by kind:\n  none" in out
    status, out, err = run(capsys, "cat", bag, "--definitions", defs, "--topics", "/count")
    assert status == 0 and [json.loads(line)["message"]["n"] for line in out.splitlines()] == [1, 2, 4, 6]
    # A folder of recordings stands for each; a bag folder among them is one.
    fleet = tmp_path / "fleet"
    fleet.mkdir()
    shutil.copytree(bag, fleet / "bag")
    write_db3(fleet / "lone.db3", [(1, "/count", "test_msgs/msg/Count")], [(1, 9 * SECOND, count(9))])
    (fleet / "notes.txt").write_text("not a recording")
    status, out, err = run(capsys, "export", fleet, "--out", tmp_path / "out", "--definitions", defs, "--partition")
    assert status == 0, err
    assert sorted(p.name for p in (tmp_path / "out/count").iterdir()) == ["bag.parquet", "lone.parquet"]
    assert pq.read_table(tmp_path / "out/count/bag.parquet").column("n").to_pylist() == [1, 2, 4, 6]
    assert pq.read_table(tmp_path / "out/count/lone.parquet").column("n").to_pylist() == [9]
    from tarnwell_mcap.tables import read_tables

    tables = read_tables([bag, fleet / "lone.db3", RECORDINGS / "rosbag2_talker.mcap"] if RECORDINGS.is_dir()
                         else [bag, fleet / "lone.db3"], definitions=defs)
    assert tables["/count"].column("n").to_pylist() == [1, 2, 4, 6, 9]


# ---------------------------------------------------------------- damage


def read_everything(path, **kwargs):
    """Opens and reads `path` to the end: the messages read, or the error."""
    started = time.monotonic()
    try:
        with open_recording(path, **kwargs) as recording:
            recording.statistics()
            got = [m.log_time for _, _, m in recording.messages()]
        return got
    except RecordingError as error:
        return str(error)
    finally:
        assert time.monotonic() - started < 10


def test_databases_cut_or_damaged_fail_cleanly(tmp_path):
    source = write_db3(tmp_path / "whole.db3", TOPICS, [(1 + i % 2, i, count(i) + bytes(300)) for i in range(400)], STORED)
    data = source.read_bytes()
    outcomes = set()
    for keep in sorted({0, 15, 16, 100, 1024, 4095, 4096, 8192, len(data) // 3, len(data) // 2, len(data) - 4096, len(data) - 1}):
        cut = tmp_path / f"cut{keep}.db3"
        cut.write_bytes(data[:keep])
        got = read_everything(cut)
        outcomes.add(type(got).__name__)
        if isinstance(got, list):
            assert got == sorted(got) and len(got) <= 400
    assert "str" in outcomes  # some cuts are refused with a RecordingError
    for offset in range(100, len(data), len(data) // 23):
        damaged = bytearray(data)
        damaged[offset:offset + 64] = bytes((b * 7 + 13) & 0xFF for b in damaged[offset:offset + 64])
        (tmp_path / "damaged.db3").write_bytes(damaged)
        got = read_everything(tmp_path / "damaged.db3")
        assert isinstance(got, (list, str))


@pytest.mark.parametrize(
    "setup, text",
    [
        ("header then garbage", "damaged"),
        ("no topics table", "no 'topics' table"),
        ("messages is a view", "'messages' is not a plain table"),
        ("messages without data", "'messages' table has no 'data' column"),
        ("topic id out of range", "outside 0..65535"),
    ],
)
def test_databases_that_are_not_rosbag2_are_refused(tmp_path, setup, text):
    path = tmp_path / "r.db3"
    if setup == "header then garbage":
        path.write_bytes(b"SQLite format 3\x00" + bytes(range(256)) * 40)
    else:
        db = sqlite3.connect(path)
        statements = {
            "no topics table": "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INT, timestamp INT, data BLOB)",
            "messages is a view": "CREATE TABLE topics(id INTEGER PRIMARY KEY, name, type, serialization_format);"
                                  "CREATE VIEW messages AS SELECT 1 AS id, 1 AS topic_id, 1 AS timestamp, x'00' AS data",
            "messages without data": "CREATE TABLE topics(id INTEGER PRIMARY KEY, name, type, serialization_format);"
                                     "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INT, timestamp INT)",
            "topic id out of range": "CREATE TABLE topics(id INTEGER PRIMARY KEY, name, type, serialization_format);"
                                     "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INT, timestamp INT, data BLOB);"
                                     "INSERT INTO topics VALUES (70000, '/x', 'a/msg/B', 'cdr')",
        }
        db.executescript(statements[setup])
        db.close()
    with pytest.raises(RecordingError, match=text.replace("(", r"\(").replace(".", r"\.")):
        open_recording(path)


def test_a_message_of_an_unknown_topic_is_reported_and_the_rest_read(tmp_path):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS + [(9, 15, count(0)), (9, 16, count(0))], STORED)
    got = []
    with pytest.raises(RecordingError, match="topic id 9"):
        for m in read_messages(path):
            got.append(m.message.log_time)
    assert got == [10, 10]
    from tarnwell_mcap.tables import read_tables

    tables = read_tables(path)
    assert tables["/count"].num_rows == 3 and tables["/stamped"].num_rows == 2
    assert len(tables.problems) == 1 and "topic id 9" in tables.problems[0]


def test_a_database_is_read_from_a_path_not_a_stream(tmp_path):
    path = write_db3(tmp_path / "r.db3", TOPICS, ROWS, STORED)
    with open(path, "rb") as stream, pytest.raises(RecordingError, match="local path"):
        open_recording(stream)


def test_a_folder_without_metadata_is_a_directory(tmp_path, capsys):
    with pytest.raises(IsADirectoryError):
        open_recording(tmp_path)
    status, _, err = run(capsys, "info", tmp_path)
    assert status == 1 and "is a directory" in err


@pytest.mark.parametrize(
    "files, extra, storage, text",
    [
        (["bag_0.db3", "gone.db3"], "", "sqlite3", "'gone.db3', which is not a file in the bag's folder"),
        (["../bag_0.db3"], "", "sqlite3", "outside the bag's folder"),
        (["/etc/passwd"], "", "sqlite3", "outside the bag's folder"),
        (["bag_0.db3"], "", "cassette", "stored by 'cassette'"),
        (["bag_0.db3"], "", "mcap", None),
        (["old_bag/bag_0.db3"], "", "sqlite3", None),  # older recorders named the folder too
    ],
)
def test_metadata_lists_what_is_read(tmp_path, files, extra, storage, text):
    folder = tmp_path / "bag"
    folder.mkdir()
    write_db3(folder / "bag_0.db3", TOPICS, ROWS, STORED)
    write_metadata(folder, files, storage, extra)
    if text is None:
        assert len(read_everything(folder)) == 5
    else:
        with pytest.raises(RecordingError, match=text.replace(".", r"\.").replace("(", r"\(")):
            open_recording(folder)


@pytest.mark.parametrize(
    "yaml, text",
    [
        ("rosbag2_bagfile_information:\n\tversion: 5\n", "line 2: a tab in the indentation"),
        ("rosbag2_bagfile_information:\n  storage_identifier: \"sqlite3\n", "never closed"),
        ("rosbag2_bagfile_information:\n  storage_identifier: &a sqlite3\n", "anchors, aliases and tags"),
        ("rosbag2_bagfile_information:\n  storage_identifier: sqlite3\n", "lists no files"),
        ("other: 1\n", "no 'rosbag2_bagfile_information' mapping"),
        ("rosbag2_bagfile_information:\n  storage_identifier: sqlite3\n  compression_format: zstd\n"
         "  compression_mode: file\n  relative_file_paths: [bag_0.db3.zstd]\n", "compressed with 'zstd' (mode 'file')"),
        ("rosbag2_bagfile_information:\n  version: 5\n  version: 6\n", "line 3: the key 'version' appears twice"),
        ("rosbag2_bagfile_information:\n  relative_file_paths: bag_0.db3\n  storage_identifier: sqlite3\n",
         "'relative_file_paths' is not a list"),
        ("rosbag2_bagfile_information:\n  version: 5\n    extra: 1\n", "line 3"),
    ],
)
def test_metadata_that_cannot_be_read_is_refused(tmp_path, yaml, text):
    (tmp_path / "metadata.yaml").write_text(yaml)
    with pytest.raises(RecordingError, match=text.replace("(", r"\(").replace(")", r"\)")):
        open_recording(tmp_path)
