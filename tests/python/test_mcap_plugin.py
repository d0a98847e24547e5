"""The MCAP reader plug-in (tarnwell_mcap.DecoderFactory) and the
read_messages iterator, on the shared recordings and on small written ones."""

from __future__ import annotations

import math
from pathlib import Path

import pytest

import tarnwell
from mcap_fixtures import LE, SECOND, count, mixed_recording, truncated, write_recording

pytest.importorskip("mcap")
from mcap.decoder import DecoderFactory as McapDecoderFactory  # noqa: E402
from mcap.reader import make_reader  # noqa: E402
from mcap.records import Schema  # noqa: E402

import tarnwell_mcap  # noqa: E402
from tarnwell_mcap import DecoderFactory, DecoderNotFoundError, RecordingError, read_messages  # noqa: E402

RECORDINGS = Path(__file__).resolve().parents[3] / "shared" / "data" / "recordings"
MCAP_FILES = sorted(p.name for p in RECORDINGS.glob("*.mcap")) if RECORDINGS.is_dir() else []


@pytest.fixture
def mixed(tmp_path):
    return mixed_recording(tmp_path / "mixed.mcap")


@pytest.mark.skipif(not MCAP_FILES, reason="needs the shared recordings beside the checkout")
@pytest.mark.parametrize("name", MCAP_FILES)
def test_reader_decodes_every_message_of_the_shared_recordings(name):
    codecs = {}
    with open(RECORDINGS / name, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        seen = 0
        for schema, channel, message, value in reader.iter_decoded_messages():
            if schema.id not in codecs:
                codecs[schema.id] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
            assert value == codecs[schema.id].decode(message.data)
            seen += 1
    with open(RECORDINGS / name, "rb") as stream:
        assert seen == sum(1 for _ in make_reader(stream).iter_messages())
    assert seen > 0


def _schema(encoding="ros2msg", data=b"int32 n", schema_id=1, name="test/msg/Count"):
    return Schema(id=schema_id, name=name, encoding=encoding, data=data)


@pytest.mark.parametrize(
    "message_encoding, schema",
    [
        ("cdr", None),  # no schema
        ("protobuf", _schema("protobuf", b"")),  # an encoding left to other factories
        ("json", _schema("jsonschema", b"{}")),
        ("ros1", _schema("ros2msg")),  # a ROS 2 schema on ROS 1 messages
        ("cdr", _schema("ros1msg")),
        ("cdr", _schema("omgidl", b"struct Broken { long", name="Broken")),  # does not parse
    ],
)
def test_factory_declines_what_it_cannot_decode(message_encoding, schema, caplog):
    assert DecoderFactory().decoder_for(message_encoding, schema) is None


def test_a_schema_that_does_not_parse_is_logged_once(caplog):
    factory = DecoderFactory()
    broken = _schema("omgidl", b"struct Broken { long", name="Broken")
    with caplog.at_level("WARNING", logger="tarnwell_mcap"):
        assert factory.decoder_for("cdr", broken) is None
        assert factory.decoder_for("cdr", broken) is None
    assert len(caplog.records) == 1
    assert "Broken" in caplog.records[0].getMessage()


@pytest.mark.parametrize(
    "schema_encoding, message_encoding, text, payload, expected",
    [
        ("ros2msg", "cdr", b"int32 n", count(7), {"n": 7}),
        ("ros2idl", "cdr", b"module m { struct S { long n; }; };", count(7), {"n": 7}),
        ("omgidl", "cdr", b"struct S { long n; };", count(7), {"n": 7}),
        ("ros1msg", "ros1", b"int32 n", (7).to_bytes(4, "little"), {"n": 7}),
    ],
)
def test_factory_decodes_each_encoding(schema_encoding, message_encoding, text, payload, expected):
    name = "m::S" if schema_encoding == "ros2idl" else "S"
    if schema_encoding in ("ros2idl", "omgidl") and not _idl_parser_built():
        pytest.skip("this build has no IDL parser yet")
    decoder = DecoderFactory().decoder_for(message_encoding, _schema(schema_encoding, text, name=name))
    assert decoder is not None and decoder(payload) == expected


def _idl_parser_built() -> bool:
    try:
        tarnwell.CdrCodec("omgidl", b"struct S { long n; };", "S")
    except ValueError as error:
        return "not available" not in str(error)
    return True


def test_factory_builds_one_codec_per_schema_content():
    factory = DecoderFactory()
    first = factory.decoder_for("cdr", _schema(schema_id=1))
    again = factory.decoder_for("cdr", _schema(schema_id=7))  # the same schema in another recording
    other = factory.decoder_for("cdr", _schema(schema_id=1, data=b"int64 n"))
    assert first.__self__ is again.__self__
    assert other.__self__ is not first.__self__
    assert isinstance(factory, McapDecoderFactory)


def test_one_factory_reads_recordings_that_reuse_schema_ids(tmp_path):
    # Both recordings number their only schema 1; one factory must not decode
    # the second file's messages with the first file's codec.
    counts = write_recording(
        tmp_path / "counts.mcap", [("/n", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(1, count(7))])]
    )
    wide = write_recording(
        tmp_path / "wide.mcap", [("/n", "ros2msg", "test/msg/Wide", "int64 big\n", "cdr", [(1, LE + (1 << 40).to_bytes(8, "little"))])]
    )
    factory = DecoderFactory()
    values = []
    for path in (counts, wide):
        with open(path, "rb") as stream:
            reader = make_reader(stream, decoder_factories=[factory])
            values += [(schema.id, value) for schema, _, _, value in reader.iter_decoded_messages()]
    assert values == [(1, {"n": 7}), (1, {"big": 1 << 40})]


def test_declined_channels_go_to_the_next_factory(mixed):
    class Fallback(McapDecoderFactory):
        def decoder_for(self, message_encoding, schema):
            return (lambda data: ("fallback", schema.encoding)) if schema is not None else None

    values = {}
    with open(mixed, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory(), Fallback()])
        for _, channel, message, value in reader.iter_decoded_messages(topics=["/broken", "/flat", "/a"]):
            values.setdefault(channel.topic, value)
    assert values["/broken"] == ("fallback", "omgidl")
    assert values["/flat"] == ("fallback", "flatbuffer")
    assert values["/a"]["x"] == 1.0


def test_read_messages_filters_topics_and_times(mixed):
    got = [
        (m.channel.topic, m.message.log_time // SECOND, m.decoded_message["n"])
        for m in read_messages(mixed, topics=["/count"], start_time=2 * SECOND, end_time=5 * SECOND)
    ]
    assert got == [("/count", 2, 2), ("/count", 3, 3), ("/count", 4, 4)]


def test_read_messages_with_fields_builds_only_those(mixed):
    with open(mixed, "rb") as stream:  # a stream works as well as a path
        values = [m.decoded_message for m in read_messages(stream, topics=["/a", "/b"], fields=["y"])]
    assert [list(v) for v in values] == [["y"], ["y"], ["y"]]
    assert values[0] == {"y": 2.0} and math.isnan(values[1]["y"]) and values[2] == {"y": -math.inf}


def test_read_messages_raises_or_skips_what_it_cannot_decode(mixed):
    with pytest.raises(DecoderNotFoundError, match="/broken"):
        list(read_messages(mixed, topics=["/broken"]))
    with pytest.raises(ValueError, match="decode failed"):
        list(read_messages(mixed, topics=["/count"]))
    skipped = list(read_messages(mixed, errors="skip"))
    assert {m.channel.topic for m in skipped} == {"/a", "/b", "/count"}
    assert len(skipped) == 3 + 5  # the payload that does not decode is left out
    with pytest.raises(TypeError):
        list(read_messages(mixed, fields="x"))


def test_read_messages_of_a_truncated_file_yields_what_is_there(tmp_path):
    whole = write_recording(
        tmp_path / "whole.mcap",
        [("/count", "ros2msg", "test/msg/Count", "int32 n\n", "cdr", [(t, count(t)) for t in range(200)])],
        chunk_size=256,
    )
    cut = truncated(whole, tmp_path / "cut.mcap", keep=0.5)
    got = []
    with pytest.raises(RecordingError):
        for m in read_messages(cut):
            got.append(m.decoded_message["n"])
    assert 0 < len(got) < 200 and got == list(range(len(got)))


def test_versions():
    assert tarnwell_mcap.__version__ == tarnwell.__version__
    assert tarnwell.__version__.count(".") >= 2
