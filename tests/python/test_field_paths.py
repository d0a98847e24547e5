"""A `fields` path that names no member of the types it selects from fails
with a message naming the path and those types, in every entry point, instead
of giving empty messages or tables with only their time columns."""

from __future__ import annotations

import pytest

pytest.importorskip("mcap")

from mcap_fixtures import SECOND, mixed_recording  # noqa: E402

from tarnwell_mcap import read_messages  # noqa: E402
from tarnwell_mcap.cli import main  # noqa: E402
from tarnwell_mcap.fields import UnmatchedFieldError  # noqa: E402


@pytest.fixture
def mixed(tmp_path):
    return mixed_recording(tmp_path / "mixed.mcap")


def tables_of(path, topics, fields):
    pytest.importorskip("pyarrow")
    from tarnwell_mcap.tables import read_tables

    return read_tables(path, topics=topics, fields=fields)


def messages_of(path, topics, fields):
    return list(read_messages(path, topics=topics, fields=fields, errors="skip"))


@pytest.mark.parametrize("entry", [tables_of, messages_of], ids=["read_tables", "read_messages"])
@pytest.mark.parametrize(
    "topics, fields, bad, types",
    [
        (["/a"], ["x", "z"], "z", ["test/msg/Point (/a)"]),
        (["/a", "/count"], ["n", "x.y"], "x.y", ["test/msg/Point (/a)", "test/msg/Count (/count)"]),
        (None, ["samples.0"], "samples.0", ["test/msg/Point (/a)", "test/msg/Count (/count)"]),
    ],
)
def test_unmatched_paths_are_refused(mixed, entry, topics, fields, bad, types):
    with pytest.raises(UnmatchedFieldError) as raised:
        entry(mixed, topics, fields)
    text = str(raised.value)
    assert repr(bad) in text
    for name in types:
        assert name in text


@pytest.mark.parametrize("entry", [tables_of, messages_of], ids=["read_tables", "read_messages"])
def test_a_path_needs_to_match_only_one_topic(mixed, entry):
    # "n" is a member of Count only, "y" of Point only: both are fine.
    entry(mixed, ["/a", "/count"], ["n", "y"])


@pytest.mark.parametrize("command", ["cat", "export"])
def test_the_command_line_says_so_in_one_line(mixed, tmp_path, capsys, command):
    extra = ["--out", str(tmp_path / "out")] if command == "export" else []
    if command == "export":
        pytest.importorskip("pyarrow")
    assert main([command, str(mixed), "--topics", "/a", "--fields", "x,header.stamp", *extra]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tarnwell: error:") and len(err.splitlines()) == 1
    assert "'header.stamp'" in err and "test/msg/Point (/a)" in err
    assert not (tmp_path / "out").exists()
