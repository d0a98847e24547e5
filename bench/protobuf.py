"""Protocol Buffers channels to Python values: tarnwell_mcap's ProtobufCodec
against the peer MCAP decoder factory for protobuf (mcap-protobuf-support,
a black box here) with its messages turned into dicts by the protobuf
package (MessageToDict, proto field names, fields without presence at their
defaults, enums as ints), on the same payloads in one process; and end to
end from a recording file through read_messages against the mcap reader
with the peer factory. Not part of the test run.

    python3 -m pip install -r bench/requirements.txt
    cmake --build build/test -j2
    PYTHONPATH=build/test:python python3 bench/protobuf.py [--messages N] [--reps R] [--results bench/RESULTS.md]

Timings are the best of R interleaved rounds (the cyclic collector off),
in microseconds per message; the target is decode >= 3x faster than the
peer's decode plus MessageToDict.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import platform
import random
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

F = descriptor_pb2.FieldDescriptorProto

# The part of RESULTS.md this script owns, kept before the end-to-end part
# that bench/e2e.py rewrites to the end of the file.
BEGIN = "<!-- protobuf: bench/protobuf.py writes from here -->"
END = "<!-- protobuf: to here -->"
E2E_MARK = "<!-- end-to-end: bench/e2e.py writes from here to the end -->"


def _field(message, name, number, type_, label=F.LABEL_OPTIONAL, type_name=None):
    f = message.field.add(name=name, number=number, type=type_, label=label)
    if type_name:
        f.type_name = type_name


def schema_file() -> descriptor_pb2.FileDescriptorProto:
    """bench.Detections: a header, a pose, a scan row, a map of labels and a
    list of detections, as perception stacks log them; bench.Pose alone for
    a small message."""
    fdp = descriptor_pb2.FileDescriptorProto(name="bench/detections.proto", package="bench", syntax="proto3")
    kind = fdp.enum_type.add(name="Kind")
    for i, name in enumerate(["UNKNOWN", "CAR", "PEDESTRIAN", "CYCLIST"]):
        kind.value.add(name=name, number=i)
    header = fdp.message_type.add(name="Header")
    _field(header, "seconds", 1, F.TYPE_INT64)
    _field(header, "nanos", 2, F.TYPE_INT32)
    _field(header, "frame_id", 3, F.TYPE_STRING)
    _field(header, "sequence", 4, F.TYPE_UINT64)
    vec = fdp.message_type.add(name="Vector3")
    for i, n in enumerate("xyz"):
        _field(vec, n, i + 1, F.TYPE_DOUBLE)
    quat = fdp.message_type.add(name="Quaternion")
    for i, n in enumerate("xyzw"):
        _field(quat, n, i + 1, F.TYPE_DOUBLE)
    pose = fdp.message_type.add(name="Pose")
    _field(pose, "header", 1, F.TYPE_MESSAGE, type_name=".bench.Header")
    _field(pose, "position", 2, F.TYPE_MESSAGE, type_name=".bench.Vector3")
    _field(pose, "orientation", 3, F.TYPE_MESSAGE, type_name=".bench.Quaternion")
    det = fdp.message_type.add(name="Detection")
    _field(det, "id", 1, F.TYPE_UINT32)
    _field(det, "kind", 2, F.TYPE_ENUM, type_name=".bench.Kind")
    _field(det, "score", 3, F.TYPE_FLOAT)
    _field(det, "label", 4, F.TYPE_STRING)
    _field(det, "bbox", 5, F.TYPE_FLOAT, F.LABEL_REPEATED)
    _field(det, "center", 6, F.TYPE_MESSAGE, type_name=".bench.Vector3")
    m = fdp.message_type.add(name="Detections")
    _field(m, "header", 1, F.TYPE_MESSAGE, type_name=".bench.Header")
    _field(m, "pose", 2, F.TYPE_MESSAGE, type_name=".bench.Pose")
    _field(m, "ranges", 3, F.TYPE_FLOAT, F.LABEL_REPEATED)
    entry = m.nested_type.add(name="TagsEntry")
    entry.options.map_entry = True
    _field(entry, "key", 1, F.TYPE_STRING)
    _field(entry, "value", 2, F.TYPE_STRING)
    _field(m, "tags", 4, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".bench.Detections.TagsEntry")
    _field(m, "detections", 5, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".bench.Detection")
    _field(m, "image", 6, F.TYPE_BYTES)
    return fdp


def messages(pool, name: str, count: int, rng: random.Random) -> list[bytes]:
    cls = message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
    out = []
    for i in range(count):
        m = cls()
        header = m.header if name == "bench.Pose" else m.pose.header
        header.seconds, header.nanos, header.frame_id, header.sequence = 1_700_000_000 + i, i * 1000, "base_link", i
        pose = m if name == "bench.Pose" else m.pose
        pose.position.x, pose.position.y, pose.position.z = rng.random(), rng.random(), rng.random()
        pose.orientation.w = 1.0
        if name == "bench.Detections":
            m.header.CopyFrom(header)
            m.ranges.extend(rng.random() * 30 for _ in range(360))
            for k in ("sensor", "site", "run", "model"):
                m.tags[k] = f"{k}-{rng.randrange(100)}"
            for j in range(12):
                d = m.detections.add(id=j, kind=rng.randrange(4), score=rng.random(), label=f"obj{j}")
                d.bbox.extend(rng.random() for _ in range(4))
                d.center.x, d.center.y = rng.random(), rng.random()
            m.image = bytes(rng.randrange(256) for _ in range(64))
        out.append(m.SerializeToString())
    return out


def best(fn, payloads, reps: int, results: dict, key: str) -> None:
    start = time.perf_counter()
    for p in payloads:
        fn(p)
    seconds = time.perf_counter() - start
    results[key] = min(results.get(key, math.inf), seconds / len(payloads) * 1e6)


def write_recording(path: Path, fds: bytes, name: str, payloads: list[bytes]) -> None:
    from mcap.writer import Writer

    with open(path, "wb") as stream:
        writer = Writer(stream)
        writer.start(profile="", library="bench")
        schema = writer.register_schema(name, "protobuf", fds)
        channel = writer.register_channel("/" + name, "protobuf", schema)
        for i, p in enumerate(payloads):
            writer.add_message(channel, log_time=i, publish_time=i, data=p)
        writer.finish()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--results", help="write the figures into this RESULTS.md")
    args = parser.parse_args()

    from mcap.reader import make_reader
    from mcap.records import Schema
    from mcap_protobuf.decoder import DecoderFactory as PeerFactory

    from tarnwell_mcap import _native, read_messages

    fdp = schema_file()
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    fds = descriptor_pb2.FileDescriptorSet(file=[fdp]).SerializeToString()
    rng = random.Random(7)

    def to_dict(message):
        return json_format.MessageToDict(
            message,
            preserving_proto_field_name=True,
            always_print_fields_with_no_presence=True,
            use_integers_for_enums=True,
        )

    rows = []
    ok = True
    for name in ("bench.Pose", "bench.Detections"):
        payloads = messages(pool, name, args.messages, rng)
        size = sum(map(len, payloads)) / len(payloads)
        ours = _native.ProtobufCodec(fds, name).decode
        schema = Schema(id=1, name=name, encoding="protobuf", data=fds)
        peer = PeerFactory().decoder_for("protobuf", schema)
        cls = message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
        candidates = {
            "tarnwell ProtobufCodec.decode": ours,
            "peer decode + MessageToDict": lambda p: to_dict(peer(p)),
            "peer decode only": peer,
            "protobuf FromString (parse floor)": cls.FromString,
        }
        results: dict[str, float] = {}
        gc.disable()
        try:
            for _ in range(args.reps):
                for key, fn in candidates.items():
                    best(fn, payloads, args.reps, results, key)
        finally:
            gc.enable()

        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "bench.mcap"
            write_recording(path, fds, name, payloads)

            def ours_e2e(_):
                for _ in read_messages(path):
                    pass

            def peer_e2e(_):
                with open(path, "rb") as stream:
                    for *_, value in make_reader(stream, decoder_factories=[PeerFactory()]).iter_decoded_messages():
                        to_dict(value)

            e2e: dict[str, float] = {}
            gc.disable()
            try:
                for _ in range(max(2, args.reps // 2)):
                    for key, fn in {"read_messages": ours_e2e, "mcap reader + peer + MessageToDict": peer_e2e}.items():
                        start = time.perf_counter()
                        fn(None)
                        e2e[key] = min(e2e.get(key, math.inf), (time.perf_counter() - start) / len(payloads) * 1e6)
            finally:
                gc.enable()
        ratio = results["peer decode + MessageToDict"] / results["tarnwell ProtobufCodec.decode"]
        e2e_ratio = e2e["mcap reader + peer + MessageToDict"] / e2e["read_messages"]
        ok = ok and ratio >= 3
        rows.append((name, size, results, e2e, ratio, e2e_ratio))

    lines = [f"Python {sys.version.split()[0]}, {args.messages} messages per type, best of {args.reps} rounds, µs per message", ""]
    for name, size, results, e2e, ratio, e2e_ratio in rows:
        lines.append(f"{name} ({size:,.0f} B payload)")
        for key, us in results.items():
            lines.append(f"  {key:<40} {us:10.2f}")
        for key, us in e2e.items():
            lines.append(f"  {'file: ' + key:<40} {us:10.2f}")
        lines.append(f"  decode: {ratio:.1f}x faster than the peer with MessageToDict (target 3x)")
        lines.append(f"  from the file: {e2e_ratio:.1f}x faster")
        lines.append("")
    print("\n".join(lines))
    if args.results:
        write_results(Path(args.results), lines, args)
    return 0 if ok else 1


def write_results(target: Path, lines: list[str], args: argparse.Namespace) -> None:
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "?"
    versions = ", ".join(f"{p} {metadata.version(p)}" for p in ("protobuf", "mcap", "mcap-protobuf-support"))
    section = "\n".join(
        [
            BEGIN,
            "",
            "## Protocol Buffers to values (`bench/protobuf.py`)",
            "",
            f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}; "
            f"{os.cpu_count()} logical CPUs, {platform.processor() or platform.machine()}",
            f"- Software: Python {sys.version.split()[0]}, {versions}",
            f"- Command: `PYTHONPATH={os.environ.get('PYTHONPATH', '')} python3 bench/protobuf.py "
            f"--messages {args.messages} --reps {args.reps} --results {target}`",
            "",
            "```",
            *lines,
            "```",
            "",
            END,
        ]
    )
    text = target.read_text() if target.exists() else ""
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + section + rest.split(END, 1)[1]
    elif E2E_MARK in text:
        head, rest = text.split(E2E_MARK, 1)
        text = head.rstrip("\n") + "\n\n" + section + "\n\n" + E2E_MARK + rest
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    target.write_text(text)


if __name__ == "__main__":
    raise SystemExit(main())
