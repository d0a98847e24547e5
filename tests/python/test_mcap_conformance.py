"""Every layout an MCAP file may have, read through every entry point.

The files are the public conformance variants rebuilt byte for byte from
their record lists (one message, attachment or metadata record, or none),
the same layouts with a CDR payload under a ros2msg schema, and a recording
of 20 messages on 3 channels whose log times are out of file order, chunked
with overlapping chunk time ranges or not, with and without indexes.

First the fixtures themselves are checked against the JSON's numbers and
the `mcap` package's reader; then the recording reader, `read_messages`,
`read_tables` and the `cat` and `info` commands must give every message
with its channel, topic and values, in log-time order unless file order is
asked for, and filter by topic and time.
"""

from __future__ import annotations

import io
import json
import re
from pathlib import Path

import pytest

pytest.importorskip("mcap")
pytest.importorskip("zstandard")
pytest.importorskip("lz4")

import mcap_conformance as mc  # noqa: E402
from mcap_writer import Built, Channel, Message, Schema  # noqa: E402

VARIANTS = mc.variant_paths()
needs_variants = pytest.mark.skipif(not VARIANTS, reason="needs ../shared/data/mcap-conformance beside the checkout")
VARIANT_IDS = [p.stem for p in VARIANTS]


# ---------------------------------------------------------------- the fixtures

# Every file the entry points read, by name: "<variant>" as listed,
# "<variant>+cdr" with the CDR payload, and the shuffled layouts.
_BUILT: dict[str, Built] = {}


def built(name: str) -> Built:
    if name not in _BUILT:
        if name.startswith("Shuffled"):
            _BUILT[name] = mc.shuffled(name)
        else:
            stem, _, cdr = name.partition("+")
            path = next(p for p in VARIANTS if p.stem == stem)
            _BUILT[name] = mc.cdr_variant(path) if cdr else mc.rebuild(path)
    return _BUILT[name]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """name -> path of the written file, written on first use."""
    folder = tmp_path_factory.mktemp("layouts")

    class Files(dict):
        def __missing__(self, name: str) -> Path:
            path = folder / f"{name}.mcap"
            path.write_bytes(built(name).data)
            self[name] = path
            return path

    return Files()


RAW = [*VARIANT_IDS, *mc.SHUFFLED_LAYOUTS]  # opaque payloads and the shuffled ones
DECODED = [*(f"{v}+cdr" for v in VARIANT_IDS), *mc.SHUFFLED_LAYOUTS]  # every payload decodes
SHUFFLED = list(mc.SHUFFLED_LAYOUTS)


def features(name: str) -> frozenset[str]:
    return mc.features_of(name.partition("+")[0])


def schemas_and_channels(name: str) -> tuple[dict[int, Schema], dict[int, Channel]]:
    if name.startswith("Shuffled"):
        items = [*mc.SHUFFLED_SCHEMAS, *mc.SHUFFLED_CHANNELS]
    else:
        stem, _, cdr = name.partition("+")
        path = next(p for p in VARIANTS if p.stem == stem)
        variant = mc.load(path)
        items = list(variant.items)
        if cdr:
            items = [
                Schema(i.id, mc.SAMPLE[0], "ros2msg", mc.SAMPLE[1].encode())
                if isinstance(i, Schema)
                else Channel(i.id, i.schema_id, i.topic, "cdr", i.metadata)
                if isinstance(i, Channel)
                else i
                for i in items
            ]
    return (
        {i.id: i for i in items if isinstance(i, Schema)},
        {i.id: i for i in items if isinstance(i, Channel)},
    )


def by_log_time(messages) -> list[Message]:
    return sorted(messages, key=lambda m: m.log_time)


def expected_value(name: str, message: Message) -> dict:
    return mc.shuffled_value(message) if name.startswith("Shuffled") else mc.SAMPLE_VALUE


def message_key(message) -> tuple:
    return (message.channel_id, message.sequence, message.log_time, message.publish_time, bytes(message.data))


# ---------------------------------------------------------------- (a) the fixtures are right


@needs_variants
@pytest.mark.parametrize("path", VARIANTS, ids=VARIANT_IDS)
def test_rebuilt_variant_has_every_listed_record_and_number(path):
    """The rebuilt file holds exactly the listed records, so every offset,
    length and CRC the writer computed (chunk indexes, message index
    offsets, summary offset groups, data and summary CRCs) equals the
    suite's, and the mcap package reads it back with CRCs checked."""
    from mcap.reader import make_reader
    from mcap.stream_reader import StreamReader

    data = mc.rebuild(path).data
    assert mc.read_back(data) == mc.listed_records(path)
    for _ in StreamReader(io.BytesIO(data), validate_crcs=True).records:
        pass  # raises on a chunk, attachment or data-section CRC that does not hold
    listed = [r["fields"]["data"] for r in mc.listed_records(path) if r["type"] == "Message"]
    if _summary_complete(path.stem):
        read = list(make_reader(io.BytesIO(data)).iter_messages())
        assert [list(map(str, m.data)) for _, _, m in read] == listed


def _summary_complete(name: str) -> bool:
    """Whether the summary lists the channels and schemas its chunk indexes
    need. The mcap package's indexed reader fails on a file whose summary
    lacks them (KeyError), though their records are in the data section;
    the stream reader then stands in for it."""
    f = features(name)
    return "chx" not in f or {"rch", "rsh"} <= f


@pytest.mark.parametrize("name", [*(f"{v}+cdr" for v in VARIANT_IDS), *SHUFFLED])
def test_derived_fixtures_keep_every_pointer_and_crc_sound(name):
    """The CDR and shuffled files have no JSON to compare with: every offset,
    length and CRC in them is checked against the records it names, and the
    mcap package reads every message back."""
    from mcap.reader import make_reader

    from mcap.records import Message as McapMessage
    from mcap.stream_reader import StreamReader

    b = built(name)
    assert mc.layout_problems(b.data) == []
    records = StreamReader(io.BytesIO(b.data), validate_crcs=True).records
    assert [message_key(m) for m in records if isinstance(m, McapMessage)] == [message_key(m) for m in b.messages]
    if _summary_complete(name):
        read = [message_key(m) for _, _, m in make_reader(io.BytesIO(b.data)).iter_messages(log_time_order=True)]
        assert read == [message_key(m) for m in by_log_time(b.messages)]


# What the CDR substitution changes: the substituted fields, and the
# offsets, lengths and CRCs that shift with them.
SHIFTING = {
    "Schema": {"name", "encoding", "data"},
    "Channel": {"message_encoding"},
    "Message": {"data"},
    "DataEnd": {"data_section_crc"},
    "ChunkIndex": {"chunk_length", "message_index_offsets", "compressed_size", "uncompressed_size"},
    "SummaryOffset": {"group_start", "group_length"},
    "Footer": {"summary_start", "summary_offset_start", "summary_crc"},
}


def _masked(records: list[dict]) -> list[dict]:
    return [
        {"type": r["type"], "fields": {k: v for k, v in r["fields"].items() if k not in SHIFTING.get(r["type"], ())}}
        for r in records
    ]


@needs_variants
@pytest.mark.parametrize("path", VARIANTS, ids=VARIANT_IDS)
def test_cdr_variant_keeps_the_layout(path):
    """The same records in the same order with the same ids, times,
    metadata, statistics and chunk layout; only the substituted fields and
    what shifts with them differ (layout_problems checks those)."""
    original = mc.read_back(mc.rebuild(path).data)
    substituted = mc.read_back(mc.cdr_variant(path).data)
    assert _masked(substituted) == _masked(original)


@pytest.mark.parametrize("name", [n for n in SHUFFLED if "-ch" in n])
def test_shuffled_chunks_overlap_in_time_and_use_every_compression(name):
    from mcap.stream_reader import StreamReader
    from mcap.records import Chunk

    chunks = [r for r in StreamReader(io.BytesIO(built(name).data), emit_chunks=True).records if isinstance(r, Chunk)]
    assert {c.compression for c in chunks} == {"zstd", "lz4", ""}
    spans = sorted((c.message_start_time, c.message_end_time) for c in chunks)
    assert any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))


# ---------------------------------------------------------------- (b) the recording reader


def _open(path: Path, source: str, stack):
    from tarnwell_mcap.recording import open_recording

    if source == "path":
        return open_recording(str(path))
    if source == "pathlib":
        return open_recording(path)
    if source == "bytes":
        return open_recording(io.BytesIO(path.read_bytes()))
    return open_recording(stack.enter_context(open(path, "rb")))


def _check_records(name: str, rec) -> None:
    schemas, channels = schemas_and_channels(name)
    assert {i: (s.id, s.name, s.encoding, bytes(s.data)) for i, s in rec.schemas.items()} == {
        i: (s.id, s.name, s.encoding, s.data) for i, s in schemas.items()
    }
    assert {i: (c.id, c.schema_id, c.topic, c.message_encoding, dict(c.metadata)) for i, c in rec.channels.items()} == {
        i: (c.id, c.schema_id, c.topic, c.message_encoding, dict(c.metadata)) for i, c in channels.items()
    }


def _yielded(name: str, triples) -> list[tuple]:
    """The message keys of (schema, channel, message) triples, each checked
    to carry its own channel and that channel's schema."""
    _, channels = schemas_and_channels(name)
    keys = []
    for schema, channel, message in triples:
        assert channel.id == message.channel_id
        assert channel.topic == channels[message.channel_id].topic
        assert schema is not None and schema.id == channel.schema_id
        keys.append(message_key(message))
    return keys


@needs_variants
@pytest.mark.parametrize("name", [*RAW, *(f"{v}+cdr" for v in VARIANT_IDS if "OneMessage" in v)])
def test_messages_yields_every_message_in_log_time_order(name, files):
    from tarnwell_mcap.recording import open_recording

    b = built(name)
    with open_recording(str(files[name])) as rec:
        got = _yielded(name, rec.messages())
        _check_records(name, rec)
        # A reader may stream a file whose summary lacks channels or schemas
        # instead of following its chunk indexes; otherwise it follows them.
        if _summary_complete(name):
            assert rec.indexed == ("chx" in features(name) and bool(b.chunk_messages))
    assert got == [message_key(m) for m in by_log_time(b.messages)]

    with open_recording(str(files[name])) as rec:
        assert _yielded(name, rec.messages(log_time_order=False)) == [message_key(m) for m in b.messages]


@pytest.mark.parametrize("source", ["path", "pathlib", "file", "bytes"])
@pytest.mark.parametrize("name", ["Shuffled-ch-chx-mx-rch-rsh-st-sum", "Shuffled-ch", "Shuffled"])
def test_open_recording_takes_paths_and_binary_streams(name, source, files):
    from contextlib import ExitStack

    with ExitStack() as stack:
        with _open(files[name], source, stack) as rec:
            got = _yielded(name, rec.messages())
    assert got == [message_key(m) for m in by_log_time(built(name).messages)]


ALPHA, BETA, GAMMA = "/alpha", "/beta", "/gamma"
T, STEP = mc.T0, mc.STEP

# (topics, start_time, end_time): start inclusive, end exclusive.
FILTERS = [
    pytest.param([ALPHA], None, None, id="one-topic"),
    pytest.param([GAMMA, BETA], None, None, id="two-topics"),
    pytest.param(None, T + 5 * STEP, None, id="start-inclusive"),
    pytest.param(None, None, T + 12 * STEP, id="end-exclusive"),
    pytest.param(None, T + 5 * STEP, T + 12 * STEP, id="window"),
    pytest.param([BETA], T + 3 * STEP + 1, T + 17 * STEP, id="topic-and-window"),
    pytest.param(None, T + 7 * STEP, T + 7 * STEP, id="empty-window"),
    pytest.param([], None, None, id="no-topic"),
]


def _filtered(messages, topics, start, end) -> list[Message]:
    return [
        m
        for m in messages
        if (topics is None or mc.TOPICS[m.channel_id] in topics)
        and (start is None or m.log_time >= start)
        and (end is None or m.log_time < end)
    ]


@pytest.mark.parametrize("topics, start, end", FILTERS)
@pytest.mark.parametrize("name", SHUFFLED)
def test_topic_and_time_filters(name, topics, start, end, files):
    from tarnwell_mcap.recording import open_recording

    b = built(name)
    expected = _filtered(b.messages, topics, start, end)
    with open_recording(files[name]) as rec:
        got = _yielded(name, rec.messages(topics=topics, start_time=start, end_time=end))
        in_file_order = _yielded(name, rec.messages(topics, start, end, log_time_order=False))
    assert got == [message_key(m) for m in by_log_time(expected)]
    assert in_file_order == [message_key(m) for m in expected]


# ---------------------------------------------------------------- (b) decoded: read_messages, cat, read_tables, info


@needs_variants
@pytest.mark.parametrize("name", DECODED)
def test_read_messages_decodes_every_message(name, files):
    from tarnwell_mcap import read_messages

    b = built(name)
    got = [
        (d.channel.topic, message_key(d.message), d.decoded_message, d.schema.name)
        for d in read_messages(files[name])
    ]
    schemas, channels = schemas_and_channels(name)
    assert got == [
        (
            channels[m.channel_id].topic,
            message_key(m),
            expected_value(name, m),
            schemas[channels[m.channel_id].schema_id].name,
        )
        for m in by_log_time(b.messages)
    ]


@pytest.mark.parametrize("topics, start, end", FILTERS[:6])
@pytest.mark.parametrize("name", ["Shuffled-ch-chx-mx-rch-rsh-st-sum", "Shuffled-ch", "Shuffled"])
def test_read_messages_filters_and_file_order(name, topics, start, end, files):
    from tarnwell_mcap import read_messages

    b = built(name)
    expected = _filtered(b.messages, topics, start, end)
    for order, want in ((True, by_log_time(expected)), (False, expected)):
        got = read_messages(files[name], topics=topics, start_time=start, end_time=end, log_time_order=order)
        assert [(message_key(d.message), d.decoded_message) for d in got] == [
            (message_key(m), expected_value(name, m)) for m in want
        ]


def _cat(capsys, *argv) -> tuple[int, list[dict], str]:
    from tarnwell_mcap.cli import main

    status = main(["cat", *map(str, argv)])
    out, err = capsys.readouterr()
    return status, [json.loads(line) for line in out.splitlines()], err


def _lines(name: str, messages) -> list[dict]:
    return [
        {
            "topic": mc.TOPICS[m.channel_id] if name.startswith("Shuffled") else "example",
            "log_time": m.log_time,
            "publish_time": m.publish_time,
            "message": expected_value(name, m),
        }
        for m in messages
    ]


@needs_variants
@pytest.mark.parametrize("name", DECODED)
def test_cat_prints_every_message_as_a_json_line(name, files, capsys):
    b = built(name)
    status, lines, err = _cat(capsys, files[name])
    assert (status, err) == (0, "")
    assert lines == _lines(name, by_log_time(b.messages))
    status, lines, err = _cat(capsys, files[name], "--file-order")
    assert (status, err) == (0, "")
    assert lines == _lines(name, b.messages)


@pytest.mark.parametrize("topics, start, end", [f for f in FILTERS[:6]])
@pytest.mark.parametrize("name", SHUFFLED)
def test_cat_filters_by_topic_and_time(name, topics, start, end, files, capsys):
    argv = [files[name]]
    if topics:
        argv += ["--topics", ",".join(topics)]
    if start is not None:
        argv += ["--start", f"{start}ns"]
    if end is not None:
        argv += ["--end", f"{end}ns"]
    status, lines, err = _cat(capsys, *argv)
    assert (status, err) == (0, "")
    assert lines == _lines(name, by_log_time(_filtered(built(name).messages, topics, start, end)))


@needs_variants
@pytest.mark.parametrize("name", DECODED)
def test_read_tables_holds_every_message_in_log_time_order(name, files):
    pytest.importorskip("pyarrow")
    from tarnwell_mcap.tables import read_tables

    b = built(name)
    tables = read_tables(files[name])
    assert (tables.failures, tables.skipped) == ({}, {})
    _, channels = schemas_and_channels(name)
    expected: dict[str, list[dict]] = {}
    for m in by_log_time(b.messages):
        row = {"log_time": m.log_time, "publish_time": m.publish_time, **expected_value(name, m)}
        expected.setdefault(channels[m.channel_id].topic, []).append(row)
    assert {topic: table.to_pylist() for topic, table in tables.items() if table.num_rows} == expected


@pytest.mark.parametrize("topics, start, end", FILTERS[:6])
def test_read_tables_filters_by_topic_and_time(topics, start, end, files):
    pytest.importorskip("pyarrow")
    from tarnwell_mcap.tables import read_tables

    name = "Shuffled-ch-chx-mx-rch-rsh-st-sum"
    tables = read_tables(files[name], topics=topics, start=start, end=end)
    got = {topic: table.column("log_time").to_pylist() for topic, table in tables.items() if table.num_rows}
    want: dict[str, list[int]] = {}
    for m in by_log_time(_filtered(built(name).messages, topics, start, end)):
        want.setdefault(mc.TOPICS[m.channel_id], []).append(m.log_time)
    assert got == want
    assert set(tables) <= set(topics or mc.TOPICS.values())


@needs_variants
@pytest.mark.parametrize("name", DECODED)
def test_info_lists_every_channel_with_its_message_count(name, files, capsys):
    from tarnwell_mcap.cli import main

    status = main(["info", str(files[name])])
    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    schemas, channels = schemas_and_channels(name)
    b = built(name)
    assert re.search(rf"\b{len(b.messages)} messages? on {len(channels)} channels?\b", out)
    for channel in channels.values():
        count = sum(1 for m in b.messages if m.channel_id == channel.id)
        row = rf"^\s*{re.escape(channel.topic)}\s+{re.escape(schemas[channel.schema_id].name)}\s+.*?\s{count}\s"
        assert re.search(row, out, re.MULTILINE), out
