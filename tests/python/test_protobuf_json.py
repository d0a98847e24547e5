"""Protocol Buffers and JSON channels of MCAP recordings: values through
read_messages equal the protobuf package's own dicts of the messages (and
json.loads of the documents), `cat` writes them as JSON lines, tables are
typed from the descriptors and from the jsonschema, Parquet takes them."""

from __future__ import annotations

import array
import json
import math

import pytest

pytest.importorskip("google.protobuf")
pytest.importorskip("mcap")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from mcap_fixtures import SECOND  # noqa: E402
from protobuf_support import (  # noqa: E402
    Types,
    expected,
    proto2_file,
    proto3_file,
    write_json_recording,
    write_protobuf_recording,
)

from tarnwell_mcap import _native, read_messages  # noqa: E402
from tarnwell_mcap.cli import main  # noqa: E402
from tarnwell_mcap.parquet import export_parquet  # noqa: E402
from tarnwell_mcap.tables import read_tables  # noqa: E402

TYPES = Types(proto3_file(), proto2_file())
Sample = TYPES.cls("pkg.Sample")
Point = TYPES.cls("pkg.Point")
Legacy = TYPES.cls("pkg2.Legacy")
I64, U64, I32, U32 = 1 << 63, (1 << 64) - 1, 1 << 31, (1 << 32) - 1


def full_sample():
    s = Sample(
        f_double=math.inf, f_float=0.1, f_int32=-I32, f_int64=-I64, f_uint32=U32, f_uint64=U64,
        f_sint32=I32 - 1, f_sint64=I64 - 1, f_fixed32=U32, f_fixed64=U64, f_sfixed32=-I32, f_sfixed64=-I64,
        r_double=[1.5, -0.0], r_float=[0.25, 1e-3], r_int32=[-1, I32 - 1], r_int64=[-I64, I64 - 1],
        r_uint32=[0, U32], r_uint64=[U64, 1], r_sint32=[-7], r_sint64=[-I64], r_fixed32=[U32],
        r_fixed64=[U64], r_sfixed32=[-I32], r_sfixed64=[I64 - 1],
        flag=True, flags=[True, False, True], text="héllo", texts=["a", "", "ünï"],
        blob=b"\x00\xffab", blobs=[b"", b"\x01"], color=2, colors=[1, 2, 7],
        origin=Point(x=1.0), path=[Point(), Point(y=2.0)], as_point=Point(z=3.0), maybe=0,
    )
    s.named["a"].x = 1.0
    s.named["b"].CopyFrom(Point())
    s.labels[1] = "one"
    s.labels[-5] = "minus five"
    s.switches[True] = 1.5
    s.switches[False] = -2.0
    s.inner.depth = U64
    s.inner.deeper.x = 4.0
    return s


SAMPLES = [Sample(), full_sample(), Sample(as_text="chosen", maybe=-3, r_double=[0.0] * 3)]
LEGACY = [Legacy(id=1), Legacy(id=2, gain=2.5, name="", count=0, values=[-1, 1])]


@pytest.fixture(scope="module")
def protobuf_recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("pb") / "pb.mcap"
    return write_protobuf_recording(
        path,
        [
            ("/sample", TYPES, "pkg.Sample", [(i * SECOND, m) for i, m in enumerate(SAMPLES, 1)]),
            ("/legacy", TYPES, "pkg2.Legacy", [(i * SECOND, m) for i, m in enumerate(LEGACY, 1)]),
        ],
    )


def test_values_equal_the_protobuf_packages_dicts(protobuf_recording):
    got = {}
    for _, channel, _, value in read_messages(protobuf_recording):
        got.setdefault(channel.topic, []).append(value)
    assert got["/sample"] == [expected(m) for m in SAMPLES]
    assert got["/legacy"] == [expected(m) for m in LEGACY]
    # Presence: a proto2 optional left out is absent, one set to its default
    # is there; proto3 optional and oneof members likewise.
    assert got["/legacy"][0] == {"id": 1, "values": array.array("i")}
    assert got["/legacy"][1]["gain"] == 2.5 and got["/legacy"][1]["count"] == 0
    empty, full, chosen = got["/sample"]
    assert "maybe" not in empty and full["maybe"] == 0 and chosen["maybe"] == -3
    assert "as_text" not in full and full["as_point"] == {"x": 0.0, "y": 0.0, "z": 3.0}
    assert chosen["as_text"] == "chosen" and "as_point" not in chosen
    assert "origin" not in empty and empty["f_uint64"] == 0 and empty["blob"] == b""


@pytest.mark.parametrize(
    "name, typecode, values",
    [
        ("r_double", "d", [1.5, -0.0]),
        ("r_float", "f", [0.25, 0.0010000000474974513]),
        ("r_int32", "i", [-1, I32 - 1]),
        ("r_int64", "q", [-I64, I64 - 1]),
        ("r_uint32", "I", [0, U32]),
        ("r_uint64", "Q", [U64, 1]),
        ("r_sint64", "q", [-I64]),
        ("r_fixed64", "Q", [U64]),
        ("colors", "i", [1, 2, 7]),  # enums as their numbers, unknown ones too
    ],
)
def test_repeated_numbers_are_arrays_of_their_type(protobuf_recording, name, typecode, values):
    full = [v for _, c, _, v in read_messages(protobuf_recording, topics=["/sample"])][1]
    assert full[name].typecode == typecode and full[name].tolist() == values


def test_scalars_keep_their_exact_values(protobuf_recording):
    full = [v for _, c, _, v in read_messages(protobuf_recording, topics=["/sample"])][1]
    assert (full["f_int64"], full["f_uint64"], full["f_sint64"], full["f_sfixed64"]) == (-I64, U64, I64 - 1, -I64)
    assert full["f_float"] == 0.10000000149011612  # the float32 widened, not 0.1
    assert full["flags"] == [True, False, True] and full["texts"] == ["a", "", "ünï"]
    assert full["blobs"] == [b"", b"\x01"] and full["color"] == 2
    assert full["labels"] == {1: "one", -5: "minus five"} and full["switches"] == {True: 1.5, False: -2.0}
    assert full["named"] == {"a": {"x": 1.0, "y": 0.0, "z": 0.0}, "b": {"x": 0.0, "y": 0.0, "z": 0.0}}
    assert full["inner"] == {"depth": U64, "deeper": {"x": 4.0, "y": 0.0, "z": 0.0}}


def test_fields_select_members(protobuf_recording):
    values = [v for *_, v in read_messages(protobuf_recording, topics=["/sample"], fields=["origin.x", "f_int64", "path.y"])]
    assert values[1] == {"f_int64": -I64, "origin": {"x": 1.0}, "path": [{"y": 0.0}, {"y": 2.0}]}
    assert values[0] == {"f_int64": 0, "path": []}


def test_codec_errors_and_pickling():
    import pickle

    codec = _native.ProtobufCodec(TYPES.descriptor_set, "pkg/Sample")
    assert codec.message_type == "pkg.Sample"
    with pytest.raises(ValueError, match="^decode failed: .*cannot parse 2 bytes as a 'pkg.Sample'"):
        codec.decode(b"\x0a\x05")
    with pytest.raises(ValueError, match=r"^schema parse failed: .*Available: \[.*\"pkg.Sample\""):
        _native.ProtobufCodec(TYPES.descriptor_set, "pkg.Nope")
    again = pickle.loads(pickle.dumps(codec))
    assert again.decode(full_sample().SerializeToString()) == expected(full_sample())


def run_cli(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_cat_writes_protobuf_messages(protobuf_recording, capsys):
    status, out, err = run_cli(capsys, "cat", str(protobuf_recording), "--topics", "/sample")
    assert status == 0 and err == ""
    lines = [json.loads(line) for line in out.splitlines()]
    full = lines[1]["message"]
    assert full["f_uint64"] == U64 and full["f_int64"] == -I64  # exact, not strings
    assert full["blob"] == "AP9hYg==" and full["r_int64"] == [-I64, I64 - 1]
    assert full["f_double"] == "Infinity" and full["labels"] == {"1": "one", "-5": "minus five"}
    status, out, _ = run_cli(capsys, "info", str(protobuf_recording))
    assert status == 0
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.startswith("  /")}
    assert rows["/sample"][2:5] == ["protobuf", "/", "protobuf"] and rows["/sample"][11] == "yes"  # after the rate, times, bytes and compression


def test_tables_are_typed_from_the_descriptors(protobuf_recording):
    tables = read_tables(protobuf_recording)
    assert not tables.failures and not tables.skipped
    table = tables["/sample"]
    point = pa.struct([("x", pa.float64()), ("y", pa.float64()), ("z", pa.float64())])
    for name, type_ in [
        ("f_double", pa.float64()), ("f_float", pa.float32()), ("f_int32", pa.int32()), ("f_int64", pa.int64()),
        ("f_uint32", pa.uint32()), ("f_uint64", pa.uint64()), ("f_sint64", pa.int64()), ("f_fixed64", pa.uint64()),
        ("r_float", pa.list_(pa.float32())), ("r_uint64", pa.list_(pa.uint64())), ("flag", pa.bool_()),
        ("flags", pa.list_(pa.bool_())), ("text", pa.string()), ("texts", pa.list_(pa.string())),
        ("blob", pa.binary()), ("blobs", pa.list_(pa.binary())), ("color", pa.int32()),
        ("colors", pa.list_(pa.int32())), ("origin.x", pa.float64()), ("path", pa.list_(point)),
        ("as_text", pa.string()), ("as_point.z", pa.float64()), ("maybe", pa.int32()),
        ("named", pa.list_(pa.struct([("key", pa.string()), ("value", point)]))),
        ("labels", pa.list_(pa.struct([("key", pa.int32()), ("value", pa.string())]))),
        ("inner.depth", pa.uint64()), ("inner.deeper.x", pa.float64()),
    ]:
        assert table.schema.field(name).type == type_, name
    rows = table.to_pylist()
    assert [r["f_uint64"] for r in rows] == [0, U64, 0]
    assert [r["origin.x"] for r in rows] == [None, 1.0, None]  # an absent message is null
    assert [r["maybe"] for r in rows] == [None, 0, -3]
    # Entries come in the payload's order, which is the writer's choice.
    assert sorted((e["key"], e["value"]) for e in rows[1]["labels"]) == [(-5, "minus five"), (1, "one")]
    assert tables["/legacy"].column("gain").to_pylist() == [None, 2.5]


def test_a_payload_that_does_not_parse_is_counted(tmp_path):
    path = tmp_path / "bad.mcap"
    write_protobuf_recording(path, [("/p", TYPES, "pkg.Point", [(SECOND, Point(x=1.0)), (2 * SECOND, Point(y=2.0))])], chunked=False)
    data = path.read_bytes()
    good = Point(y=2.0).SerializeToString()
    # Field 1 as 32 bytes, with 7 left.
    path.write_bytes(data.replace(good, b"\x0a\x20" + good[2:]))
    tables = read_tables(path)
    assert tables["/p"].column("x").to_pylist() == [1.0]
    assert tables.failures == {"/p": {"decode": 1}}
    values = [v for *_, v in read_messages(path, errors="skip")]
    assert values == [{"x": 1.0, "y": 0.0, "z": 0.0}]


# ---------------------------------------------------------------- JSON

SCHEMA = json.dumps(
    {
        "type": "object",
        "properties": {
            "id": {"type": "integer"},
            "x": {"type": "number"},
            "name": {"type": ["string", "null"]},
            "ok": {"type": "boolean"},
            "tags": {"type": "array", "items": {"type": "string"}},
            "xs": {"type": "array", "items": {"type": "number"}},
            "ids": {"type": "array", "items": {"type": "integer"}},
            "pos": {"type": "object", "properties": {"lat": {"type": "number"}, "lon": {"type": "number"}}},
            "items": {"type": "array", "items": {"type": "object", "properties": {"k": {"type": "integer"}}}},
            "extra": {"description": "anything"},
            "grid": {"type": "array", "items": {"type": "array"}},
        },
    }
)
DOCS = [
    {"id": 1, "x": 0.5, "name": "a", "ok": True, "tags": ["t"], "xs": [1.5, 2], "ids": [I64 - 1, -I64],
     "pos": {"lat": 1.0, "lon": 2.0}, "items": [{"k": 1}, {"k": 2}], "extra": {"any": [1, None]}, "grid": [[1], []]},
    {"id": 2.0, "x": 3, "name": None, "unknown": "ignored"},
    {},
]


@pytest.fixture(scope="module")
def json_recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("json") / "json.mcap"
    return write_json_recording(
        path,
        [
            ("/typed", SCHEMA, [(i * SECOND, json.dumps(d).encode()) for i, d in enumerate(DOCS, 1)]),
            ("/bare", None, [(SECOND, b'{"a": [1, 2]}'), (2 * SECOND, b"[true, null]")]),
            ("/untyped", "{}", [(SECOND, b'{"b": "c"}')]),
        ],
    )


def test_json_values_are_the_parsed_documents(json_recording):
    got = {}
    for _, channel, message, value in read_messages(json_recording):
        got.setdefault(channel.topic, []).append(value)
        assert value == json.loads(message.data)
    assert got["/typed"] == DOCS
    assert got["/bare"] == [{"a": [1, 2]}, [True, None]]
    assert [v for *_, v in read_messages(json_recording, topics=["/typed"], fields=["pos.lat", "items.k", "id"])][0] == {
        "pos": {"lat": 1.0}, "items": [{"k": 1}, {"k": 2}], "id": 1,
    }


def test_cat_writes_json_messages(json_recording, capsys):
    status, out, err = run_cli(capsys, "cat", str(json_recording))
    assert status == 0 and err == ""
    lines = [json.loads(line) for line in out.splitlines()]
    assert [(line["topic"], line["message"]) for line in lines if line["topic"] == "/bare"] == [
        ("/bare", {"a": [1, 2]}), ("/bare", [True, None]),
    ]
    assert lines[0]["message"] in DOCS


def test_json_tables_are_typed_from_the_jsonschema(json_recording):
    tables = read_tables(json_recording)
    assert not tables.failures and not tables.skipped
    typed = tables["/typed"]
    for name, type_ in [
        ("id", pa.int64()), ("x", pa.float64()), ("name", pa.string()), ("ok", pa.bool_()),
        ("tags", pa.list_(pa.string())), ("xs", pa.list_(pa.float64())), ("ids", pa.list_(pa.int64())),
        ("pos.lat", pa.float64()), ("items", pa.list_(pa.struct([("k", pa.int64())]))),
        ("extra", pa.string()), ("grid", pa.string()),
    ]:
        assert typed.schema.field(name).type == type_, name
    rows = typed.to_pylist()
    assert [r["id"] for r in rows] == [1, 2, None] and [r["x"] for r in rows] == [0.5, 3.0, None]
    assert rows[0]["ids"] == [I64 - 1, -I64] and rows[0]["items"] == [{"k": 1}, {"k": 2}]
    assert json.loads(rows[0]["extra"]) == {"any": [1, None]} and json.loads(rows[0]["grid"]) == [[1], []]
    assert rows[1]["name"] is None and rows[1]["pos.lat"] is None
    # Without a schema that types members, each document is one text column.
    for topic in ("/bare", "/untyped"):
        assert tables[topic].schema.names == ["log_time", "publish_time", "json"]
    assert tables["/bare"].column("json").to_pylist() == ['{"a": [1, 2]}', "[true, null]"]


@pytest.mark.parametrize(
    "doc, error",
    [
        ({"id": "one"}, "member 'id' does not hold a value of type integer"),
        ({"id": 1.5}, "member 'id' does not hold a value of type integer"),
        ({"id": 1 << 63}, "member 'id' does not hold a value of type integer"),
        ({"pos": {"lat": "n"}}, "member 'pos.lat' does not hold a value of type number"),
        ({"tags": ["a", 1]}, "member 'tags' does not hold an array of type string"),
        ({"xs": 1.0}, "member 'xs' does not hold an array of type number"),
    ],
)
def test_json_members_of_another_type_fail_their_message(tmp_path, doc, error):
    path = write_json_recording(tmp_path / "m.mcap", [("/typed", SCHEMA, [(SECOND, json.dumps(doc).encode()), (2 * SECOND, b'{"id": 5}')])])
    tables = read_tables(path)
    assert tables["/typed"].column("id").to_pylist() == [5]
    assert tables.failures == {"/typed": {"decode": 1}}
    assert error in tables.errors["/typed"]["decode"]


def test_parquet_takes_protobuf_and_json_tables(protobuf_recording, json_recording, tmp_path):
    for path in (protobuf_recording, json_recording):
        tables = read_tables(path)
        report = export_parquet(path, tmp_path / path.stem)
        assert not report.failures
        for topic, table in tables.items():
            stored = pq.read_table(report.files[topic][0])
            assert stored.num_rows == table.num_rows
            assert stored.column("log_time").to_pylist() == table.column("log_time").to_pylist()
