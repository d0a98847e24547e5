"""Writes the seed corpora of the fuzz targets into OUT/<target>/.

Seeds come from the shared recordings (when ../shared/data/recordings is
there: a few messages of every channel, with its schema), from the schema
texts the tests use, and from small hand-written schemas and payloads for
the formats the recordings do not hold. Every seed has the targets' input
layout: one control byte, the schema, a separator, the payload.

    python3 tests/fuzz/make_corpus.py build/fuzz/corpus
"""

from __future__ import annotations

import ast
import hashlib
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RECORDINGS = ROOT.parent / "shared" / "data" / "recordings"
IDL = ROOT.parent / "shared" / "data" / "idl"
SEPARATOR = b"\xff\xfe\xfd\xfc"
PER_CHANNEL = 2  # messages kept per channel
MAX_SEED = 64 * 1024  # larger messages are cut (the cut itself is a good seed)

# Every CDR representation identifier the walker knows, big- and
# little-endian: plain, parameter list and XCDR2 plain, delimited and
# parameter list.
ENCAPSULATIONS = [bytes([0, i, 0, 0]) for i in (0, 1, 2, 3, 6, 7, 8, 9, 10, 11)]


def seed(control: int, schema: bytes, payload: bytes) -> bytes:
    return bytes([control & 0xFF]) + schema + SEPARATOR + payload[:MAX_SEED]


class Corpus:
    def __init__(self, out: Path):
        self.out = out
        self.counts: dict[str, int] = {}

    def add(self, target: str, data: bytes) -> None:
        folder = self.out / target
        folder.mkdir(parents=True, exist_ok=True)
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
        self.counts[target] = self.counts.get(target, 0) + 1


# ------------------------------------------------------------------ recordings


def from_mcap(corpus: Corpus) -> None:
    from mcap.reader import make_reader

    for path in sorted(RECORDINGS.glob("*.mcap")):
        taken: dict[int, int] = {}
        with open(path, "rb") as stream:
            for schema, channel, message in make_reader(stream).iter_messages():
                if schema is None or schema.encoding != "ros2msg":
                    continue
                if taken.get(channel.id, 0) >= PER_CHANNEL:
                    continue
                taken[channel.id] = taken.get(channel.id, 0) + 1
                ros2_seeds(corpus, schema.data, message.data)


def ros2_seeds(corpus: Corpus, schema: bytes, payload: bytes) -> None:
    control = len(corpus.counts) + len(payload)
    corpus.add("ros2_cdr", seed(control, schema, payload))
    # The same body under the other encapsulations, so that every framing
    # starts from a real message.
    body = payload[4:]
    for header in ENCAPSULATIONS[::3]:
        corpus.add("ros2_cdr", seed(control + 1, schema, header + body))
    # ROS 2 text is ROS 1 text too; the CDR body is a plausible payload.
    corpus.add("ros1", seed(control, schema, body))


def from_bags(corpus: Corpus) -> None:
    from rosbags.rosbag1 import Reader

    for path in sorted(RECORDINGS.glob("*.bag")):
        with Reader(path) as reader:
            taken: dict[str, int] = {}
            for connection, _, raw in reader.messages():
                if taken.get(connection.topic, 0) >= PER_CHANNEL:
                    continue
                taken[connection.topic] = taken.get(connection.topic, 0) + 1
                definition = connection.msgdef.data.encode()
                corpus.add("ros1", seed(len(raw), definition, raw))
                corpus.add("ros2_cdr", seed(len(raw), definition, ENCAPSULATIONS[1] + raw))


# ------------------------------------------------------------ the tests' texts


def test_definitions() -> list[bytes]:
    """The message definitions tests/python/support.py spells out."""
    tree = ast.parse((ROOT / "tests" / "python" / "support.py").read_text())
    texts = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant):
            value = node.value.value
            if isinstance(value, str) and node.targets[0].id.endswith("_MSG"):
                texts.append(value.encode())
    return texts


HAND_WRITTEN_ROS = [
    b"int32 a\n",
    b"uint8[] data\nfloat64[9] m\nstring s\nbool b\n",
    b"Header header\nPoint[] points\n=====\nMSG: std_msgs/Header\ntime stamp\nstring frame_id\n"
    b"=====\nMSG: geometry_msgs/Point\nfloat64 x\nfloat64 y\nfloat64 z\n",
    b"uint8 MODE_A=0\nuint8 MODE_B=2\nuint8 mode # the mode\n  # continued\nint32[<=3] v\n"
    b"string<=8 s\nwstring w\nbyte c\nchar d\nduration span\n",
    b"T a\nT[2] b\n=====\nMSG: p/T\nT[] self\nint8 v\n",
]


def from_texts(corpus: Corpus) -> None:
    payloads = [b"", bytes(8), bytes(range(64)), b"\x02\x00\x00\x00" * 8, b"\xff" * 16]
    for i, text in enumerate(test_definitions() + HAND_WRITTEN_ROS):
        for j, body in enumerate(payloads):
            corpus.add("ros1", seed(i * 7 + j, text, body))
            corpus.add("ros2_cdr", seed(i * 7 + j, text, ENCAPSULATIONS[(i + j) % 10] + body))


# --------------------------------------------------------------- CDR models


def from_models(corpus: Corpus) -> None:
    # Schema bytes as the cdr_model target reads them: count, then per
    # structure flags and member count, then per member kind, primitive,
    # index, shape (+ id) and dimensions.
    models = [
        bytes([0, 0, 3, 0, 3, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0]),  # final: int32, float64, string
        bytes([1, 1, 2, 0, 5, 0, 1, 1, 0, 0, 4, 0, 0, 0, 8, 1]),  # appendable with optional
        bytes([1, 2, 3, 0, 3, 0, 8, 5, 0, 0, 8, 7, 1, 0, 1, 3]),  # mutable with ids
        bytes([1, 4, 3, 0, 3, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 1, 2, 1]),  # union
        bytes([1, 0, 1, 0, 9, 0, 2, 4, 6]),  # two-dimensional float32 array
        bytes([2, 1, 2, 1, 0, 1, 1, 1, 0, 1, 0, 3, 0, 0, 1, 0, 11, 0, 0]),  # nested sequences
    ]
    payloads = [bytes(16), bytes(range(48)), b"\x03\x00\x00\x00" * 12]
    for i, model in enumerate(models):
        for j, body in enumerate(payloads):
            for k, header in enumerate(ENCAPSULATIONS):
                corpus.add("cdr_model", seed(i + j + k, model, header + body))


# ----------------------------------------------------------------------- IDL


def inline_includes(path: Path, seen: set[Path]) -> str:
    """The file's text with every #include "x" replaced by that file's text
    (resolved beside the including file, each file once), as a recording
    holds it."""
    out = []
    for line in path.read_text(errors="replace").splitlines():
        stripped = line.strip()
        if stripped.startswith("#include"):
            target = stripped.split(None, 1)[1].strip().strip('"<>') if " " in stripped else ""
            candidate = (path.parent / target).resolve()
            if not candidate.is_file():
                candidate = (path.parent / Path(target).name).resolve()
            if candidate.is_file() and candidate not in seen:
                seen.add(candidate)
                out.append(inline_includes(candidate, seen))
            continue
        out.append(line)
    return "\n".join(out) + "\n"


HAND_WRITTEN_IDL = [
    b"module m { struct P { double x; double y; }; };",
    b"module m { @mutable struct M { @id(5) long a; @optional string s; sequence<short, 4> v; }; };",
    b"module m { @appendable struct A { long a[2][3]; @key unsigned long long k; }; };",
    b"module m { enum E { A, B, C }; union U switch (E) { case A: long a; case B: string b; "
    b"default: double d; }; struct S { U u; sequence<U> us; }; };",
    b"module m { typedef sequence<octet> Bytes; struct T { Bytes b; wstring w; char c; }; };",
    b"@bit_bound(8) enum E8 { A, B, @value(200) C }; @bit_bound(12) bitmask M { f0, f1 };"
    b" bitset S { bitfield<3> lo; bitfield<9, short> hi; }; @appendable struct I { long x; };"
    b" struct T { E8 e; sequence<E8> es; M m; S s; sequence<S> ss; long double q;"
    b" map<string, I> mi; map<short, map<long, string>> mm; sequence<map<long, long>> ms; };",
    b"module a { union U switch (char) { case ':': long c; case '\\\"': short q; }; };"
    b" module b { union U switch (short) { case 1: string s; }; typedef struct X_ { U u; } X;"
    b" @final struct T { X x; a::U v; sequence<@key X, 2> xs; any no; long after; }; };",
]


def from_idl(corpus: Corpus) -> None:
    texts = list(HAND_WRITTEN_IDL)
    if IDL.is_dir():
        for path in sorted(IDL.rglob("*.idl")):
            texts.append(inline_includes(path, {path.resolve()}).encode())
    bodies = [bytes(16), bytes(range(48)), b"\x02\x00\x00\x00" * 12]
    for i, text in enumerate(texts):
        for j, body in enumerate(bodies):
            # Even control bytes are "omgidl", odd ones "ros2idl"; the rest
            # picks the root among the declared types.
            for k, header in enumerate(ENCAPSULATIONS[(i + j) % 3::3]):
                corpus.add("idl_cdr", seed((i * 2 + j * 6 + k * 10) & 0xFE, text, header + body))


# ------------------------------------------------------------------ protobuf


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def ld(number: int, payload: bytes | str) -> bytes:
    if isinstance(payload, str):
        payload = payload.encode()
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def num(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def pb_field(name: str, number: int, type_: int, label: int = 1, type_name: str = "") -> bytes:
    body = ld(1, name) + num(3, number) + num(4, label) + num(5, type_)
    return ld(2, body + (ld(6, type_name) if type_name else b""))


def pb_file(name: str, package: str, messages: list[bytes], deps=(), syntax="proto3") -> bytes:
    body = ld(1, name) + ld(2, package) + b"".join(ld(3, d) for d in deps)
    return ld(1, body + b"".join(ld(4, m) for m in messages) + ld(12, syntax))


def from_protobuf(corpus: Corpus) -> None:
    scalars = [("d", 1), ("f", 2), ("i64", 3), ("u64", 4), ("i32", 5), ("f64", 6), ("f32", 7),
               ("b", 8), ("s", 9), ("raw", 12), ("u32", 13), ("sf32", 15), ("sf64", 16),
               ("s32", 17), ("s64", 18)]
    every = ld(1, "Every") + b"".join(pb_field(n, i + 1, t) for i, (n, t) in enumerate(scalars))
    every += pb_field("child", 30, 11, type_name=".p.Every") + pb_field("many", 31, 5, label=3)
    geo = pb_file("geo.proto", "g", [ld(1, "Point") + pb_field("x", 1, 1) + pb_field("y", 2, 1)])
    shape = pb_file("shape.proto", "s", [ld(1, "Line") + pb_field("a", 1, 11, type_name=".g.Point")
                                         + pb_field("b", 2, 11, type_name=".g.Point")],
                    deps=["geo.proto"])
    sets = [pb_file("every.proto", "p", [every]), geo + shape, shape + geo]
    payloads = [
        b"",
        num(1, 0) + b"\x09" + struct.pack("<d", 1.5) + num(4, 300) + num(8, 1),
        b"\x0a\x10" + b"\x09" + struct.pack("<d", 2.0) + b"\x11" + struct.pack("<d", -1.0),
        ld(30, ld(30, num(5, 7))) + ld(31, varint(1) + varint(2)),
    ]
    for i, schema in enumerate(sets):
        for j, payload in enumerate(payloads):
            corpus.add("protobuf", seed(i * 5 + j, schema, payload))


# ---------------------------------------------------------------------- JSON


JSON_DOCUMENTS = [
    b'{"a": 1, "b": {"c": true, "d": "x"}, "e": [1, 2]}',
    b"5",
    b'"text"',
    b"[1, 2, {\"a\": 3}]",
    b'{"big": 18446744073709551615, "neg": -9223372036854775808, "f": 1.5e300}',
    b'{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":1}}}}}}}}}',
    b'{"unicode": "\\u00e9\\ud83d\\ude00", "nested.key": null}',
    b"{} trailing",
]


def from_json(corpus: Corpus) -> None:
    for i, doc in enumerate(JSON_DOCUMENTS):
        corpus.add("json", seed(i, b"", doc))


# ---------------------------------------------------------------------- whole MCAP files


def mcap_files(corpus: Corpus) -> None:
    """Whole recordings for the reader: the small shared ones, and written
    ones in every layout (chunks uncompressed, zstd and lz4, with and
    without summary, unchunked, times out of order)."""
    if RECORDINGS.is_dir():
        for path in sorted(RECORDINGS.glob("*.mcap")):
            data = path.read_bytes()
            if len(data) <= MAX_SEED:
                corpus.add("mcap_reader", data)
    try:
        import io

        from mcap.writer import CompressionType, IndexType, Writer
    except ImportError:
        return
    for chunked, compression, summary, shuffled in [
        (True, CompressionType.NONE, True, False),
        (True, CompressionType.ZSTD, True, True),
        (True, CompressionType.LZ4, False, True),
        (False, CompressionType.NONE, True, False),
        (False, CompressionType.NONE, False, True),
    ]:
        stream = io.BytesIO()
        writer = Writer(stream, chunk_size=200, use_chunking=chunked, compression=compression,
                        use_summary_offsets=summary, use_statistics=summary,
                        index_types=IndexType.ALL if summary else IndexType.NONE)
        writer.start(profile="ros2", library="seed")
        schema = writer.register_schema("t/msg/N", "ros2msg", b"int32 n")
        channels = [writer.register_channel(f"/t{i}", "cdr", schema) for i in range(3)]
        times = list(range(24))
        if shuffled:
            times = times[::3] + times[1::3] + times[2::3]
        for i, t in enumerate(times):
            writer.add_message(channels[i % 3], log_time=t, publish_time=t, data=bytes(4 + i % 7), sequence=i)
        writer.finish()
        corpus.add("mcap_reader", stream.getvalue())


def bag_files(corpus: Corpus) -> None:
    """Whole ROS 1 bags for the reader, written by the tests' bag writer:
    closed and as a stopped recorder leaves them, chunks uncompressed, bz2
    and lz4, times overlapping across chunks, messages outside chunks; and
    small bags of the shared bags' first messages with their definitions."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import bag_writer as bw

    connections = [
        bw.Connection(0, "/a", "t/N", "int32 n\n"),
        bw.Connection(1, "/b", "t/S", "string s\nfloat64[] v\n"),
    ]

    def message(i: int, time: int) -> bw.Message:
        data = struct.pack("<i", i) if i % 2 == 0 else struct.pack("<I", 3) + b"abc" + struct.pack("<I", 1) + bytes(8)
        return bw.Message(i % 2, time, data)

    for closed in (True, False):
        for compressions in (("none", "none"), ("bz2", "lz4"), ("lz4", "none")):
            times = [[5, 1, 9, 3], [2, 8, 4, 6]] if compressions[0] == "lz4" else [[1, 2, 3, 4], [5, 6, 7, 8]]
            chunks = [bw.Chunk(tuple(message(k * 4 + i, t) for i, t in enumerate(ts)), c)
                      for k, (ts, c) in enumerate(zip(times, compressions))]
            corpus.add("bag_reader", bw.build(connections, chunks, closed).data)
    loose = bw.build(connections, [], False).data + bw.record(*connections[0].record())
    loose += b"".join(bw.record(*message(2 * i, 10 - i).record()) for i in range(4))
    corpus.add("bag_reader", loose)
    if not RECORDINGS.is_dir():
        return
    from rosbags.rosbag1 import Reader

    for path in sorted(RECORDINGS.glob("*.bag")):
        with Reader(path) as reader:
            conns = [bw.Connection(c.id, c.topic, c.msgtype.replace("/msg/", "/"), c.msgdef.data) for c in reader.connections]
            kept: list[bw.Message] = []
            for connection, time, raw in reader.messages():
                if sum(1 for m in kept if m.conn == connection.id) < PER_CHANNEL:
                    kept.append(bw.Message(connection.id, time, bytes(raw)))
                if len(kept) >= PER_CHANNEL * len(conns):
                    break
        for compression in ("none", "bz2"):
            data = bw.build(conns, [bw.Chunk(tuple(kept), compression)]).data
            if len(data) <= MAX_SEED:
                corpus.add("bag_reader", data)


def bunzip2_streams(corpus: Corpus) -> None:
    """bzip2 streams of the shapes the decoder treats apart: noise, text,
    runs around four equal bytes, one byte; at the smallest and largest
    block sizes."""
    import bz2
    import random

    rng = random.Random(5)
    shapes = [
        bytes(rng.randrange(256) for _ in range(3000)),
        b"header stamp frame_id base_link 0.001\n" * 100,
        b"".join(bytes([rng.randrange(4)]) * rng.choice([1, 3, 4, 5, 255, 259, 260]) for _ in range(200)),
        b"\x2a" * 5000,
        b"",
    ]
    for data in shapes:
        for level in (1, 9):
            corpus.add("bunzip2", bz2.compress(data, level))


def main(argv: list[str]) -> int:
    out = Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "fuzz" / "corpus"
    corpus = Corpus(out)
    if RECORDINGS.is_dir():
        from_mcap(corpus)
        from_bags(corpus)
    from_texts(corpus)
    from_models(corpus)
    from_idl(corpus)
    from_protobuf(corpus)
    from_json(corpus)
    mcap_files(corpus)
    bag_files(corpus)
    bunzip2_streams(corpus)
    for target, count in sorted(corpus.counts.items()):
        print(f"make_corpus: {count} seeds for {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
