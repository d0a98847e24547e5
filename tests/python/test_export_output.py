"""What an export leaves on disk: only whole files (written beside their
names, moved into place when complete), no earlier output mixed with new,
member-less types stored, and a report that lines up."""

from __future__ import annotations

import io
import os
import struct
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("mcap")

from mcap_fixtures import LE, SECOND, count, write_recording  # noqa: E402

from tarnwell_mcap import parquet as tparquet  # noqa: E402
from tarnwell_mcap.cli import main  # noqa: E402
from tarnwell_mcap.cli.export import print_report  # noqa: E402
from tarnwell_mcap.parquet import ExportReport, export_parquet  # noqa: E402
from tarnwell_mcap.tables import TopicStats, read_tables  # noqa: E402

# A sequence of a type that only declares constants: ROS 2 writes each
# element as one placeholder byte.
MEMBERLESS = (
    "Flags[] flags\nint32 n\n"
    "================================================================================\n"
    "MSG: test/Flags\nint32 ON=1\n"
)


def memberless(n_flags: int, n: int) -> bytes:
    body = struct.pack("<I", n_flags) + bytes(n_flags)
    body += bytes(-len(body) % 4) + struct.pack("<i", n)
    return LE + body


def counts_recording(path: Path, topic: str = "/n", n: int = 3) -> Path:
    messages = [(t * SECOND, count(t)) for t in range(1, n + 1)]
    return write_recording(path, [(topic, "ros2msg", "test/msg/Count", "int32 n\n", "cdr", messages)])


def files_under(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_member_less_types_are_stored_as_nulls(tmp_path):
    path = write_recording(
        tmp_path / "flags.mcap",
        [("/flags", "ros2msg", "test/msg/Holder", MEMBERLESS, "cdr", [(SECOND, memberless(3, 7)), (2 * SECOND, memberless(0, 8))])],
    )
    table = read_tables(path)["/flags"]
    assert table.column("flags").to_pylist() == [[{}, {}, {}], []]
    report = export_parquet(path, tmp_path / "out")
    stored = pq.read_table(tmp_path / "out" / "flags.parquet")
    assert report.topics["/flags"].rows == 2
    assert stored.column("flags").to_pylist() == [[None, None, None], []]  # element counts kept
    assert stored.column("n").to_pylist() == [7, 8]


def test_a_write_that_fails_on_a_writer_thread_is_raised_and_leaves_no_file(tmp_path, monkeypatch):
    # Batches are written on worker threads: a failure there must still end
    # the export with its error, with every file removed.
    path = write_recording(
        tmp_path / "two.mcap",
        [
            ("/a", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t * SECOND, count(t)) for t in range(1, 4)]),
            ("/b", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t * SECOND, count(t)) for t in range(1, 4)]),
        ],
    )

    def disk_full(self, batch, *args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pq.ParquetWriter, "write_batch", disk_full)
    for partition in (False, True):
        out = tmp_path / f"out-{partition}"
        with pytest.raises(OSError, match="No space left"):
            export_parquet(path, out, partition=partition, row_group_rows=1)
        assert files_under(out) == []


def test_a_failed_export_leaves_no_file(tmp_path, monkeypatch):
    path = counts_recording(tmp_path / "n.mcap")
    real = tparquet.read_recording

    def fails_after_one_batch(index, options, on_batch, *args, **kwargs):
        def first_then_fail(topic, batch):
            on_batch(topic, batch)
            raise RuntimeError("the disk is gone")

        return real(index, options, first_then_fail, *args, **kwargs)

    monkeypatch.setattr(tparquet, "read_recording", fails_after_one_batch)
    for partition in (False, True):
        out = tmp_path / f"out-{partition}"
        with pytest.raises(RuntimeError):
            export_parquet(path, out, partition=partition)
        assert files_under(out) == []


def test_earlier_output_is_refused_unless_overwritten(tmp_path, capsys):
    first = counts_recording(tmp_path / "first.mcap", topic="/old")
    second = counts_recording(tmp_path / "second.mcap", topic="/new")
    out = tmp_path / "out"
    assert main(["export", str(first), "--out", str(out)]) == 0
    (out / "notes.txt").write_text("mine")
    capsys.readouterr()

    assert main(["export", str(second), "--out", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnwell: error:") and "--overwrite" in err and len(err.splitlines()) == 1
    assert files_under(out) == ["notes.txt", "old.parquet"]
    with pytest.raises(FileExistsError):
        export_parquet(second, out)

    assert main(["export", str(second), "--out", str(out), "--overwrite"]) == 0
    assert files_under(out) == ["new.parquet", "notes.txt"]  # the stale topic is gone, other files stay
    assert main(["export", str(second), "--out", str(out), "--partition", "--overwrite"]) == 0
    assert files_under(out) == ["new/second.parquet", "notes.txt"]


def test_report_columns_line_up_for_long_topics():
    report = ExportReport()
    report.topics = {"/a": TopicStats(rows=1), "/" + "x" * 50: TopicStats(rows=22)}
    report.files = {"/a": ["out/a.parquet"], "/" + "x" * 50: ["out/x.parquet"]}
    text = io.StringIO()
    print_report(report, 0.5, text)
    lines = text.getvalue().splitlines()
    header, rows = lines[0], lines[2:4]
    assert {line.index("out/") for line in rows} == {header.index("files")}


def test_a_url_whose_file_system_is_missing_is_one_line(tmp_path, capsys):
    try:
        import s3fs  # noqa: F401

        pytest.skip("s3fs is installed")
    except ImportError:
        pass
    assert main(["export", "s3://bucket/run.mcap", "--out", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnwell: error: cannot read s3://bucket/run.mcap") and len(err.splitlines()) == 1
    assert "s3fs" in err


@pytest.mark.parametrize("keep", ["header", 0.5])
def test_an_export_that_loses_messages_exits_non_zero(tmp_path, capsys, keep):
    # Cut before its first channel, and in the middle of its chunks: what is
    # lost is listed and the status says the export is incomplete.
    whole = counts_recording(tmp_path / "whole.mcap", n=50)
    data = whole.read_bytes()
    header_end = 8 + 9 + struct.unpack_from("<Q", data, 9)[0]
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(data[: header_end + 5 if keep == "header" else int(len(data) * keep)])
    assert main(["export", str(cut), "--out", str(tmp_path / "out")]) == 1
    out = capsys.readouterr().out
    assert "not read: " in out and ("cut short" in out or "breaks off" in out)
