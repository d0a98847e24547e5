"""The Dask scale-out gives the tables of the single-process path, on a
LocalCluster of worker processes (which receive only picklable parts and
read the schemas themselves)."""

from __future__ import annotations

import gc
import random
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("mcap")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from mcap_fixtures import SECOND, write_recording  # noqa: E402
from support import STORE, definition_text, random_message  # noqa: E402

from tarnwell_mcap import dask as tdask  # noqa: E402
from tarnwell_mcap.tables import read_tables  # noqa: E402

TYPES = ["sensor_msgs/msg/Imu", "tf2_msgs/msg/TFMessage", "diagnostic_msgs/msg/DiagnosticArray"]


def recording(path: Path, seed: int, count: int = 30) -> Path:
    rng = random.Random(seed)
    channels = []
    for typename in TYPES:
        messages = [
            ((seed * 1000 + i) * SECOND, bytes(STORE.serialize_cdr(random_message(rng, typename), typename)))
            for i in range(count)
        ]
        channels.append(("/" + typename.split("/")[-1].lower(), "ros2msg", typename, definition_text(typename), "cdr", messages))
    return write_recording(path, channels, chunk_size=4000)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client
    # The cluster leaves reference cycles behind; collected now, they cannot
    # move reference counts in the middle of a later test's measurement.
    gc.collect()


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fleet")
    return [str(recording(folder / f"run{i}.mcap", i)) for i in range(3)]


def sorted_rows(table):
    return sorted(table.to_pylist(), key=lambda r: r["log_time"])


def test_dataframes_equal_single_process_tables(client, recordings):
    urls = [recordings[0], "file://" + recordings[1], recordings[2]]  # local paths and fsspec URLs
    parts = tdask.parts_of(urls, partition_bytes=6_000)
    assert len(parts) > len(urls), "large recordings are cut into chunk runs"
    frames = tdask.read_dataframes(urls, partition_bytes=6_000)
    tables = read_tables(recordings)
    assert sorted(frames) == sorted(tables)
    for topic, frame in frames.items():
        assert frame.npartitions == len([p for p in parts])
        got = pa.Table.from_pandas(frame.compute(), preserve_index=False)
        assert got.schema.equals(tables[topic].schema), topic
        assert got.to_pylist() == tables[topic].to_pylist(), topic


def test_parallel_export_equals_single_process_export(client, recordings, tmp_path):
    from tarnwell_mcap.parquet import export_parquet

    report = tdask.export_parquet(recordings, tmp_path / "dask", fields=["header", "transforms", "status.name"], partition_bytes=6_000, client=client)
    single = export_parquet(recordings, tmp_path / "one", fields=["header", "transforms", "status.name"], partition=True)
    assert {t: s.rows for t, s in report.topics.items()} == {t: s.rows for t, s in single.topics.items()}
    assert not report.failures
    for topic in single.files:
        folder = Path(single.files[topic][0]).parent.name
        got = pq.read_table(tmp_path / "dask" / folder)
        want = pq.read_table(tmp_path / "one" / folder)
        assert got.schema.equals(want.schema)
        assert sorted_rows(got) == sorted_rows(want)


def test_failures_reach_the_export_report(client, tmp_path):
    from mcap_fixtures import LE

    path = write_recording(
        tmp_path / "p.mcap",
        [("/p", "ros2msg", "t/msg/P", "float64 x\n", "cdr", [(SECOND, LE + bytes(8)), (2 * SECOND, LE + b"\x01")])],
    )
    report = tdask.export_parquet([str(path)], tmp_path / "out", client=client)
    assert report.failures == {"/p": {"decode": 1}}
    assert report.topics["/p"].rows == 1


def test_recordings_that_lack_a_topic_add_no_file_of_it(client, tmp_path):
    from mcap_fixtures import LE

    def single(path, topic, times):
        messages = [(t * SECOND, LE + bytes(8)) for t in times]
        return str(write_recording(path, [(topic, "ros2msg", "t/msg/P", "float64 x\n", "cdr", messages)]))

    with_rows = single(tmp_path / "a.mcap", "/p", [1, 2])
    other = single(tmp_path / "b.mcap", "/q", [3])
    empty = single(tmp_path / "c.mcap", "/e", [])
    report = tdask.export_parquet([other, with_rows, empty], tmp_path / "out", client=client)
    files = sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*.parquet"))
    # /e has no rows anywhere: one file without rows keeps its columns.
    assert files == ["e/c.parquet", "p/a.parquet", "q/b.parquet"]
    assert {t: s.rows for t, s in report.topics.items()} == {"/p": 2, "/q": 1, "/e": 0}


def test_protobuf_and_json_channels_as_dataframes(client, tmp_path):
    pytest.importorskip("google.protobuf")
    from protobuf_support import Types, proto3_file, write_json_recording, write_protobuf_recording

    types = Types(proto3_file())
    point = types.cls("pkg.Point")
    pb = write_protobuf_recording(tmp_path / "pb.mcap", [("/p", types, "pkg.Point", [(i * SECOND, point(x=i)) for i in range(5)])])
    schema = '{"type": "object", "properties": {"n": {"type": "integer"}}}'
    js = write_json_recording(tmp_path / "js.mcap", [("/j", schema, [(i * SECOND, b'{"n": %d}' % i) for i in range(4)]), ("/t", None, [(SECOND, b"[1]")])])
    frames = tdask.read_dataframes([str(pb), str(js)])
    assert sorted(frames) == ["/j", "/p", "/t"]
    assert frames["/p"].compute()["x"].tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert frames["/j"].compute()["n"].tolist() == [0, 1, 2, 3]
    assert frames["/t"].compute()["json"].tolist() == ["[1]"]
