"""Recordings to Arrow tables and Parquet: the columns hold exactly what
`decode` returns, with exact types; failures are counted, never dropped."""

from __future__ import annotations

import array
import math
import random
import struct
from pathlib import Path

import pytest

import tarnwell

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("mcap")

from mcap_fixtures import LE, SECOND, write_recording  # noqa: E402
from support import (  # noqa: E402
    RECORDINGS,
    ROS1_STORE,
    STORE,
    definition_text,
    expected_value,
    random_message,
    recording_files,
    ros1_definition_text,
    ros1_schema_name,
)

from tarnwell_mcap.parquet import export_parquet  # noqa: E402
from tarnwell_mcap.tables import read_tables  # noqa: E402


# ---------------------------------------------------------------- comparison


def flatten(value: dict, prefix: str = "", out: dict | None = None) -> dict:
    """A decoded message as its top-level columns: nested structures joined
    with dots, everything else (lists, arrays, bytes) as it is."""
    out = {} if out is None else out
    for key, item in value.items():
        if isinstance(item, dict):
            flatten(item, f"{prefix}{key}.", out)
        else:
            out[f"{prefix}{key}"] = item
    return out


def plain(value):
    """Decoded values and Arrow's Python values in one form: arrays as
    lists, NaN as a marker (NaN != NaN), floats by their bits."""
    if isinstance(value, array.array):
        return [plain(v) for v in value.tolist()]
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, float):
        return ("float", struct.pack("<d", value)) if not math.isnan(value) else "NaN"
    return value


def without_nulls(value):
    """Arrow's values with null members left out: a member a message does
    not carry is null in its column and absent from the decoded value (which
    never holds None)."""
    if isinstance(value, dict):
        return {k: without_nulls(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_nulls(v) for v in value]
    return value


def assert_rows_equal(table, decoded: list[dict], label: str) -> None:
    rows = table.drop_columns(["log_time", "publish_time"]).to_pylist()
    assert len(rows) == len(decoded), label
    for i, (row, value) in enumerate(zip(rows, decoded)):
        assert plain(without_nulls(row)) == plain(flatten(value)), f"{label} row {i}"


def decoded_by_topic(path: Path) -> dict[str, list[dict]]:
    from mcap.reader import make_reader

    codecs: dict[int, tarnwell.CdrCodec] = {}
    out: dict[str, list[dict]] = {}
    with open(path, "rb") as stream:
        for schema, channel, message in make_reader(stream).iter_messages():
            if schema is None or schema.encoding not in ("ros2msg", "ros2idl", "omgidl", "ros1msg"):
                continue
            if schema.id not in codecs:
                codecs[schema.id] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
            try:
                value = codecs[schema.id].decode(message.data)
            except (ValueError, tarnwell.UnsupportedMessage):
                continue
            out.setdefault(channel.topic, []).append(value)
    return out


# ---------------------------------------------------------------- recordings


@pytest.mark.skipif(not RECORDINGS.is_dir(), reason="needs ../shared/data/recordings")
@pytest.mark.parametrize("name", recording_files("*.mcap"))
def test_columns_equal_decoded_values_of_shared_recordings(name):
    path = RECORDINGS / name
    tables = read_tables(path)
    expected = decoded_by_topic(path)
    assert set(expected) <= set(tables), name
    for topic, values in expected.items():
        assert_rows_equal(tables[topic], values, f"{name} {topic}")
        log_times = tables[topic].column("log_time").to_pylist()
        assert log_times == sorted(log_times)
    assert not tables.failures, tables.errors


ALL_KINDS = "test_pkg/msg/AllKinds"


def all_kinds_recording(path: Path, count: int = 12) -> tuple[Path, list[dict]]:
    """Random AllKinds messages (every primitive, arrays of every shape,
    nested sequences, non-ASCII text), alternately little- and big-endian."""
    rng = random.Random(15)
    messages, expected = [], []
    for i in range(count):
        message = random_message(rng, ALL_KINDS)
        payload = bytes(STORE.serialize_cdr(message, ALL_KINDS, little_endian=i % 2 == 0))
        messages.append(((i + 1) * SECOND, payload))
        expected.append(expected_value(ALL_KINDS, STORE.deserialize_cdr(payload, ALL_KINDS)))
    write_recording(path, [("/all", "ros2msg", ALL_KINDS, definition_text(ALL_KINDS), "cdr", messages)])
    return path, expected


def test_every_kind_in_both_byte_orders_round_trips(tmp_path):
    path, expected = all_kinds_recording(tmp_path / "all.mcap")
    tables = read_tables(path)
    assert_rows_equal(tables["/all"], expected, "AllKinds")
    strings = tables["/all"].column("s").to_pylist() + [s for row in tables["/all"].column("strings").to_pylist() for s in row]
    assert any(ord(c) > 127 for text in strings for c in text), "the random texts hold non-ASCII characters"


def test_ros1_messages_round_trip(tmp_path):
    rng = random.Random(1)
    channels, expected = [], {}
    for typename in ("sensor_msgs/msg/Imu", "nav_msgs/msg/Odometry", "diagnostic_msgs/msg/DiagnosticArray"):
        topic = "/" + typename.split("/")[-1].lower()
        messages = []
        for i in range(5):
            payload = bytes(ROS1_STORE.serialize_ros1(random_message(rng, typename, store=ROS1_STORE), typename))
            messages.append(((i + 1) * SECOND, payload))
        channels.append((topic, "ros1msg", ros1_schema_name(typename), ros1_definition_text(typename), "ros1", messages))
        expected[topic] = typename
    path = write_recording(tmp_path / "ros1.mcap", channels)
    tables = read_tables(path)
    for topic, values in decoded_by_topic(path).items():
        assert_rows_equal(tables[topic], values, topic)
    assert tables["/imu"].schema.field("header.stamp.sec").type == pa.uint32()  # ROS 1 time words


def test_arrow_types_are_exact(tmp_path):
    path, _ = all_kinds_recording(tmp_path / "all.mcap", count=2)
    schema = read_tables(path)["/all"].schema
    types = {name: schema.field(name).type for name in schema.names}
    inner = pa.struct(
        [
            ("x", pa.float64()),
            ("label", pa.string()),
            ("values", pa.list_(pa.int32())),
            ("leaf.flag", pa.uint8()),
        ]
    )
    assert types["log_time"] == pa.uint64()
    assert types["i8"] == pa.int8() and types["u16"] == pa.uint16() and types["u64"] == pa.uint64()
    assert types["f32"] == pa.float32() and types["f64"] == pa.float64()
    assert types["b"] == pa.bool_() and types["s"] == pa.string()
    assert types["bytes_seq"] == pa.binary() and types["u8s_fixed"] == pa.binary()
    assert types["f32s"] == pa.list_(pa.float32()) and types["i64s"] == pa.list_(pa.int64())
    assert types["bools"] == pa.list_(pa.bool_()) and types["strings"] == pa.list_(pa.string())
    assert types["inner.leaf.pair"] == pa.list_(pa.float32())
    element = types["inners"].value_type
    assert [element.field(i).name for i in range(element.num_fields)] == ["x", "label", "values", "leaf"]
    assert element.field("leaf").type == pa.struct([("flag", pa.uint8()), ("pair", pa.list_(pa.float32()))])
    assert element.field("values").type == inner.field("values").type
    assert types["stamp.sec"] == pa.int32() and types["stamp.nanosec"] == pa.uint32()
    assert types["durations"] == pa.list_(pa.struct([("sec", pa.int32()), ("nanosec", pa.uint32())]))


def test_timestamps_on_request(tmp_path):
    path, expected = all_kinds_recording(tmp_path / "all.mcap", count=3)
    table = read_tables(path, timestamps=True)["/all"]
    assert table.schema.field("log_time").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("stamp").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("durations").type == pa.list_(pa.duration("ns"))
    stamps = table.column("stamp").cast(pa.int64()).to_pylist()
    assert stamps == [v["stamp"]["sec"] * SECOND + v["stamp"]["nanosec"] for v in expected]
    durations = table.column("durations").cast(pa.list_(pa.int64())).to_pylist()
    assert durations == [[d["sec"] * SECOND + d["nanosec"] for d in v["durations"]] for v in expected]


def test_fields_select_columns(tmp_path):
    path, expected = all_kinds_recording(tmp_path / "all.mcap", count=3)
    table = read_tables(path, fields=["stamp.nanosec", "inners.label", "f32s"])["/all"]
    assert table.column_names == ["log_time", "publish_time", "f32s", "inners", "stamp.nanosec"]
    assert table.schema.field("inners").type == pa.list_(pa.struct([("label", pa.string())]))
    assert table.column("inners").to_pylist() == [[{"label": e["label"]} for e in v["inners"]] for v in expected]


# ---------------------------------------------------------------- failures and edge cases

POINT_V1 = "float64 x\nfloat64 y\n"
POINT_V2 = "float64 x\nfloat64 y\nfloat32 z\n"
POINT_INT = "int32 x\nfloat64 y\n"


def points(fmt: str, rows) -> list:
    return [((i + 1) * SECOND, LE + struct.pack("<" + fmt, *row)) for i, row in enumerate(rows)]


def test_failed_message_is_counted_and_skipped(tmp_path):
    good = points("dd", [(1.0, 2.0), (3.0, 4.0)])
    broken = (5 * SECOND, LE + b"\x01\x02")  # cut short
    path = write_recording(tmp_path / "p.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", good + [broken])])
    tables = read_tables(path)
    assert tables["/p"].column("x").to_pylist() == [1.0, 3.0]
    assert tables.failures == {"/p": {"decode": 1}}
    assert "decode" in tables.errors["/p"]


def test_empty_topic_gives_empty_table_and_file(tmp_path):
    path = write_recording(
        tmp_path / "e.mcap",
        [
            ("/empty", "ros2msg", "t/msg/P", POINT_V1, "cdr", []),
            ("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", points("dd", [(1.0, 2.0)])),
        ],
    )
    tables = read_tables(path)
    assert tables["/empty"].num_rows == 0
    assert tables["/empty"].column_names == ["log_time", "publish_time", "x", "y"]
    report = export_parquet(path, tmp_path / "out")
    assert pq.read_table(report.files["/empty"][0]).num_rows == 0
    assert pq.read_table(tmp_path / "out" / "p.parquet").column("x").to_pylist() == [1.0]


def test_schema_change_between_recordings_adds_null_columns(tmp_path):
    a = write_recording(tmp_path / "a.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", points("dd", [(1.0, 2.0)]))])
    b = write_recording(tmp_path / "b.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V2, "cdr", points("ddf", [(3.0, 4.0, 5.0)]))])
    table = read_tables([a, b])["/p"]
    assert table.column_names == ["log_time", "publish_time", "x", "y", "z"]
    assert table.column("z").to_pylist() == [None, 5.0]
    assert table.schema.field("z").type == pa.float32()
    export_parquet([a, b], tmp_path / "out")
    assert pq.read_table(tmp_path / "out" / "p.parquet").column("z").to_pylist() == [None, 5.0]


def test_schema_change_of_a_column_type_is_refused(tmp_path):
    a = write_recording(tmp_path / "a.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", points("dd", [(1.0, 2.0)]))])
    b = write_recording(tmp_path / "b.mcap", [("/p", "ros2msg", "t/msg/Q", POINT_INT, "cdr", points("id", [(3, 4.0)]))])
    with pytest.raises(ValueError, match=r"topic '/p': column 'x' is double in .*a\.mcap.* but int32 in .*b\.mcap"):
        export_parquet([a, b], tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_damaged_chunk_is_counted(tmp_path):
    good = points("dd", [(float(i), 0.0) for i in range(40)])
    path = write_recording(tmp_path / "p.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", good)], chunk_size=400)
    data = bytearray(path.read_bytes())
    from mcap.reader import make_reader

    with open(path, "rb") as stream:
        chunk = make_reader(stream).get_summary().chunk_indexes[1]
    data[chunk.chunk_start_offset] = 0x55  # no longer a chunk record
    path.write_bytes(bytes(data))
    tables = read_tables(path)
    rows = tables["/p"].num_rows
    assert rows < 40 and tables.failures["/p"]["chunk"] == 40 - rows


def test_recording_cut_short_is_read_to_the_cut(tmp_path):
    good = points("dd", [(float(i), 0.0) for i in range(200)])
    path = write_recording(tmp_path / "p.mcap", [("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", good)], chunk_size=1000)
    data = path.read_bytes()
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(data[: len(data) // 2])
    tables = read_tables(cut)
    xs = tables["/p"].column("x").to_pylist()
    assert 0 < len(xs) < 200 and xs == [float(i) for i in range(len(xs))]
    assert "truncated" in tables.failures["/p"]


def test_undecodable_topics_are_reported_not_tabled(tmp_path):
    path = write_recording(
        tmp_path / "m.mcap",
        [
            ("/flat", "flatbuffer", "Thing", b"\x00\x01", "flatbuffer", [(SECOND, b"\x04\x00\x00\x00")]),
            ("/p", "ros2msg", "t/msg/P", POINT_V1, "cdr", points("dd", [(1.0, 2.0)])),
        ],
    )
    tables = read_tables(path)
    assert list(tables) == ["/p"]
    assert "flatbuffer" in tables.skipped["/flat"]


# ---------------------------------------------------------------- Parquet and the command line


def test_parquet_files_hold_the_tables(tmp_path):
    path, _ = all_kinds_recording(tmp_path / "all.mcap", count=6)
    second, _ = all_kinds_recording(tmp_path / "second.mcap", count=3)
    tables = read_tables([path, second])
    export_parquet([path, second], tmp_path / "single", row_group_rows=4)
    single = pq.ParquetFile(tmp_path / "single" / "all.parquet")
    assert single.metadata.num_row_groups > 1
    assert single.read().to_pylist() == tables["/all"].to_pylist()
    report = export_parquet([path, second], tmp_path / "parts", partition=True)
    assert sorted(Path(f).name for f in report.files["/all"]) == ["all.parquet", "second.parquet"]
    dataset = pq.read_table(tmp_path / "parts" / "all")
    assert sorted(dataset.to_pylist(), key=lambda r: (r["log_time"], r["i32"])) == sorted(
        tables["/all"].to_pylist(), key=lambda r: (r["log_time"], r["i32"])
    )


def test_export_command(tmp_path, capsys):
    from tarnwell_mcap.cli import main

    path, expected = all_kinds_recording(tmp_path / "all.mcap", count=4)
    out = tmp_path / "out"
    assert main(["export", str(path), "--out", str(out), "--topics", "/all", "--fields", "i32,s"]) == 0
    table = pq.read_table(out / "all.parquet")
    assert table.column_names == ["log_time", "publish_time", "i32", "s"]
    assert table.column("s").to_pylist() == [v["s"] for v in expected]
    printed = capsys.readouterr().out
    assert "/all" in printed and "4 rows" in printed

    assert main(["export", str(tmp_path), "--out", str(tmp_path / "folder"), "--partition"]) == 0
    assert (tmp_path / "folder" / "all" / "all.parquet").is_file()

    assert main(["export", str(path), "--out", str(out), "--topics", "/nope"]) == 1
    assert "no topic '/nope'" in capsys.readouterr().err
    assert main(["export", str(tmp_path / "missing.mcap"), "--out", str(out)]) == 1
    assert "no such file" in capsys.readouterr().err


# ---------------------------------------------------------------- IDL unions


def test_unions_round_trip_as_members_elements_and_the_message(tmp_path):
    cyclone = pytest.importorskip("cyclonedds_idl")
    import dataclasses
    from typing import Optional

    import cyclonedds_idl.types as ct
    from cyclonedds_idl._support import Endianness
    from cyclonedds_idl.annotations import appendable, final

    try:
        tarnwell.CdrCodec("omgidl", b"struct P { long x; };", "P")
    except ValueError:
        pytest.skip("IDL schema parser not built")

    import types

    def declare(name, base, kwds, annotations):
        # Built from a dict: the string annotations of this module would not
        # resolve the encoder's type names.
        return types.new_class(name, (base,), kwds, lambda ns: ns.update({"__annotations__": annotations}))

    Pick = final(declare("Pick", cyclone.IdlUnion, {"discriminator": ct.int16, "typename": "Pick"}, {
        "neg": ct.case[[-1], ct.float64], "text": ct.case[[2], str], "other": ct.default[ct.uint8]}))
    Flag = appendable(declare("Flag", cyclone.IdlUnion, {"discriminator": bool, "typename": "Flag"}, {
        "t": ct.case[[True], ct.int32]}))
    Holder = dataclasses.dataclass(final(declare("Holder", cyclone.IdlStruct, {"typename": "Holder"}, {
        "maybe": Optional[Pick], "many": ct.sequence[Flag], "pair": ct.array[Pick, 2], "tail": ct.int16})))

    idl = (
        "@final union Pick switch (short) { case -1: double neg; case 2: string text; default: octet other; };\n"
        "@appendable union Flag switch (boolean) { case TRUE: long t; };\n"
        "@final struct Holder { @optional Pick maybe; sequence<Flag> many; Pick pair[2]; short tail; };\n"
    )
    values = [
        Holder(maybe=Pick(neg=-0.5), many=[Flag(t=1), Flag(discriminator=False, value=None)],
               pair=[Pick(text="zé"), Pick(discriminator=9, value=200)], tail=-7),
        Holder(maybe=None, many=[], pair=[Pick(neg=1.0), Pick(neg=2.0)], tail=3),
    ]
    messages, roots = [], []
    for i, (version_2, endianness) in enumerate(
        [(v2, e) for v2 in (False, True) for e in (Endianness.Little, Endianness.Big)]
    ):
        for value in values:
            messages.append(((len(messages) + 1) * SECOND, value.serialize(use_version_2=version_2, endianness=endianness)))
        roots.append(((i + 1) * SECOND, Pick(text="root").serialize(use_version_2=version_2, endianness=endianness)))
    path = write_recording(
        tmp_path / "u.mcap",
        [("/holder", "omgidl", "Holder", idl, "cdr", messages), ("/pick", "omgidl", "Pick", idl, "cdr", roots)],
    )
    tables = read_tables(path)
    assert not tables.failures
    for topic, decoded in decoded_by_topic(path).items():
        assert_rows_equal(tables[topic], decoded, topic)
    holder = tables["/holder"]
    assert holder.column_names[2:5] == ["maybe.discriminator", "maybe.neg", "maybe.text"]
    assert holder.schema.field("many").type == pa.list_(pa.struct([("discriminator", pa.bool_()), ("t", pa.int32())]))
    assert tables["/pick"].column("text").to_pylist() == ["root"] * 4


def test_recursive_types_are_reported_not_tabled(tmp_path):
    try:
        tarnwell.CdrCodec("omgidl", b"struct P { long x; };", "P")
    except ValueError:
        pytest.skip("IDL schema parser not built")
    idl = "struct Node { long v; sequence<Node> children; };"
    path = write_recording(tmp_path / "r.mcap", [("/tree", "omgidl", "Node", idl, "cdr", [(SECOND, LE + bytes(8))])])
    tables = read_tables(path)
    assert "/tree" not in tables
    assert "recursive" in tables.skipped["/tree"]


def test_member_named_like_a_record_time_is_reported_not_tabled(tmp_path):
    schema = "uint64 log_time\nint32 x"
    payload = LE + struct.pack("<Qi", 5, 7)
    path = write_recording(
        tmp_path / "r.mcap", [("/clash", "ros2msg", "p/msg/Clash", schema, "cdr", [(SECOND, payload)])]
    )
    tables = read_tables(path)
    assert "/clash" not in tables
    assert "log_time" in tables.skipped["/clash"]
    # choosing the other members gives the table
    picked = read_tables(path, fields=["x"])
    assert picked["/clash"].column_names == ["log_time", "publish_time", "x"]
    assert picked["/clash"].column("x").to_pylist() == [7]


def test_maps_bitsets_bitmasks_and_bit_bound_enumerations_in_columns(tmp_path):
    # A map is a list of {key, value} structures, a bitset a structure of its
    # bitfields, a bit-bound enumeration an int32 whatever its holder.
    idl = (
        "@bit_bound(8) enum E { A, B, @value(200) C };\n"
        "@bit_bound(8) bitmask M { f0, f1 };\n"
        "bitset S { bitfield<3> lo; bitfield<5, int8> hi; };\n"
        "@final struct T { map<string, sequence<short>> m; E e; sequence<E> es; M mask; S s; long double q; };\n"
    )
    # XCDR2 little-endian: m (count, key, value rows), e (1 byte), es (DHEADER,
    # count, holders), mask, s, q (aligned to 4, binary128)
    body = (struct.pack("<I", 2) + struct.pack("<I2s", 2, b"a\0") + bytes(2) + struct.pack("<Ihh", 2, 1, -1)
            + struct.pack("<I2s", 2, b"b\0") + bytes(2) + struct.pack("<I", 0)
            + bytes([200]) + bytes(3) + struct.pack("<II", 6, 2) + bytes([1, 200]) + bytes([3])
            + bytes([5 | 0x1F << 3]) + bytes.fromhex("3fff8000000000000000000000000000")[::-1])
    payload = b"\x00\x07\x00\x00" + body
    codec = tarnwell.CdrCodec("omgidl", idl.encode(), "T")
    assert codec.decode(payload) == {
        "m": {"a": array.array("h", [1, -1]), "b": array.array("h")}, "e": 200,
        "es": array.array("i", [1, 200]), "mask": 3, "s": {"lo": 5, "hi": -1}, "q": 1.5}
    path = write_recording(tmp_path / "x.mcap", [("/x", "omgidl", "T", idl, "cdr", [(SECOND, payload)])])
    tables = read_tables(path)
    assert not tables.failures
    assert tables["/x"].drop_columns(["log_time", "publish_time"]).to_pylist() == [{
        "m": [{"key": "a", "value": [1, -1]}, {"key": "b", "value": []}], "e": 200, "es": [1, 200],
        "mask": 3, "s.lo": 5, "s.hi": -1, "q": 1.5}]
