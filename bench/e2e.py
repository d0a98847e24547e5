#!/usr/bin/env python3
"""End to end: from an MCAP file to decoded values, through the `mcap` reader
and through the add-on's native reader.

    python3 -m pip install -r bench/requirements.txt
    PYTHONPATH=build/bench:python python3 bench/e2e.py            # about a minute
    PYTHONPATH=build/bench:python python3 bench/e2e.py --quick
    PYTHONPATH=build/bench:python python3 bench/e2e.py --results bench/RESULTS.md

For each recording it times, in one process and interleaved:
- `reader alone`: `make_reader(stream).iter_messages()`, no decoding: the floor
  any decoder factory sits on;
- `reader + no-op factory`: `iter_decoded_messages()` with a factory whose
  decoder is `len`: what the reader's decoding loop costs by itself;
- `reader + tarnwell`: `iter_decoded_messages()` with `tarnwell_mcap.DecoderFactory`;
- `reader + <peer>`: the same with each peer's factory that takes the recording
  (mcap-ros2-support, mcap-ros2-support-fast, mcap-ros1-support);
- `native reader alone`: the add-on's native reader (`open_recording(path).messages()`),
  no decoding: chunks decompressed and CRC-checked, one Message per message;
- `read_messages`: the add-on's own iterator, from the file (native reader + tarnwell);
- `decode alone`: `codec.decode(payload)` over the payloads already in memory.

Figures are microseconds per message (best run). `factory` is everything the
factory adds besides decoding, spread over the file's messages: a fresh
factory's `decoder_for` for every channel, which builds one codec per schema
(the reader then calls the codec's bound `decode` itself, so the factory
costs nothing per message). `--profile` also prints where `reader + tarnwell`
spends its time (cProfile).

Recordings: a ROS 2 sample written by examples/decode_example.py (IMU,
odometry, TF, scans, point clouds, images, chatter); and, when ../shared is
beside the checkout, its zstd-compressed chatter recording, its many-types
recording and its Husky ROS 1 bag rewritten as an MCAP file with "ros1msg"
schemas.
"""

from __future__ import annotations

import argparse
import cProfile
import gc
import importlib.util
import io
import os
import platform
import pstats
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SHARED = ROOT.parent / "shared" / "data" / "recordings"
MARK = "<!-- end-to-end: bench/e2e.py writes from here to the end -->"


# ---------------------------------------------------------------- recordings


def sample_recording(folder: Path, seconds: float) -> Path:
    spec = importlib.util.spec_from_file_location("decode_example", ROOT / "examples" / "decode_example.py")
    example = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = example
    spec.loader.exec_module(example)
    path = folder / "sample_ros2.mcap"
    example.write_sample(str(path), seconds=seconds)
    return path


def ros1_recording(folder: Path, bag: Path) -> Path:
    """The bag's messages in an MCAP file, as a ROS 1 recorder's converter
    writes them: "ros1msg" schemas named pkg/Type, "ros1" payloads."""
    from mcap.writer import Writer
    from rosbags.rosbag1 import Reader

    path = folder / "husky_ros1.mcap"
    with Reader(bag) as reader, open(path, "wb") as stream:
        writer = Writer(stream)
        writer.start(profile="ros1", library="tarnwell bench")
        channels = {}
        for connection in reader.connections:
            name = connection.msgtype.replace("/msg/", "/")
            schema = writer.register_schema(name, "ros1msg", connection.msgdef.data.encode())
            channels[connection.id] = writer.register_channel(connection.topic, "ros1", schema)
        for connection, timestamp, data in reader.messages():
            writer.add_message(channels[connection.id], log_time=timestamp, data=bytes(data), publish_time=timestamp)
        writer.finish()
    return path


def recordings(folder: Path, quick: bool) -> list[tuple[str, Path]]:
    found = [("sample (ROS 2, 7 topics)", sample_recording(folder, 4.0 if quick else 10.0))]
    if SHARED.is_dir():
        found.append(("husky (ROS 1 bag as MCAP)", ros1_recording(folder, SHARED / "robot_localization_husky.bag")))
        found.append(("chatter (zstd chunks)", SHARED / "rosbag2_multiple_files_0.mcap"))
        found.append(("many_types (94 types)", SHARED / "many_types.mcap"))
    return found


# ---------------------------------------------------------------- contenders


def peer_factories() -> dict[str, Callable[[], object]]:
    peers: dict[str, Callable[[], object]] = {}
    for label, module in (
        ("mcap-ros2-support", "mcap_ros2.decoder"),
        ("mcap-ros2-support-fast", "mcap_ros2_support_fast.decoder"),
        ("mcap-ros1-support", "mcap_ros1.decoder"),
    ):
        try:
            peers[label] = importlib.import_module(module).DecoderFactory
        except ImportError:
            pass
    return peers


def noop_factory() -> Callable[[], object]:
    from mcap.decoder import DecoderFactory

    class NoOp(DecoderFactory):
        def decoder_for(self, message_encoding, schema):  # noqa: ANN001, ANN201
            return len

    return NoOp


def reader_alone(data: bytes) -> int:
    from mcap.reader import make_reader

    n = 0
    for _ in make_reader(io.BytesIO(data)).iter_messages():
        n += 1
    return n


def reader_with(factory_type: Callable[[], object]) -> Callable[[bytes], int]:
    def run(data: bytes) -> int:
        from mcap.reader import make_reader

        n = 0
        reader = make_reader(io.BytesIO(data), decoder_factories=[factory_type()])
        for _ in reader.iter_decoded_messages():
            n += 1
        return n

    return run


def add_on_iterator(path: Path) -> int:
    from tarnwell_mcap import read_messages

    n = 0
    for _ in read_messages(path):
        n += 1
    return n


def native_reader_alone(path: Path) -> int:
    from tarnwell_mcap.recording import open_recording

    n = 0
    with open_recording(path) as recording:
        for _ in recording.messages():
            n += 1
    return n


def decode_alone(pairs: list[tuple[Callable[[bytes], object], bytes]]) -> int:
    for decode, payload in pairs:
        decode(payload)
    return len(pairs)


def in_memory_pairs(data: bytes) -> list[tuple[Callable[[bytes], object], bytes]]:
    from mcap.reader import make_reader

    from tarnwell_mcap import DecoderFactory

    factory = DecoderFactory()
    pairs = []
    for schema, channel, message in make_reader(io.BytesIO(data)).iter_messages():
        decode = factory.decoder_for(channel.message_encoding, schema)
        if decode is None:
            raise SystemExit(f"tarnwell declines channel {channel.topic}")
        pairs.append((decode, message.data))
    return pairs


def factory_setup(data: bytes) -> float:
    """Seconds a fresh factory takes to answer for every channel."""
    from mcap.reader import make_reader

    from tarnwell_mcap import DecoderFactory

    summary = make_reader(io.BytesIO(data)).get_summary()
    channels = [(c.message_encoding, summary.schemas.get(c.schema_id)) for c in summary.channels.values()]
    best = float("inf")
    for _ in range(5):
        factory = DecoderFactory()
        start = time.perf_counter()
        for encoding, schema in channels:
            factory.decoder_for(encoding, schema)
        best = min(best, time.perf_counter() - start)
    return best


def peer_takes(factory_type: Callable[[], object], data: bytes) -> bool:
    """Whether the peer's factory decodes every channel of the recording."""
    from mcap.reader import make_reader

    factory = factory_type()
    summary = make_reader(io.BytesIO(data)).get_summary()
    for channel in summary.channels.values():
        schema = summary.schemas.get(channel.schema_id)
        try:
            if factory.decoder_for(channel.message_encoding, schema) is None:
                return False
        except Exception:  # noqa: BLE001 - a peer that fails on a schema does not take it
            return False
    return True


# ---------------------------------------------------------------- timing


def best_time(fn: Callable[[object], int], arg: object) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        fn(arg)
        return time.perf_counter() - start
    finally:
        gc.enable()


def measure(label: str, path: Path, reps: int) -> dict:
    data = path.read_bytes()
    messages = reader_alone(data)
    pairs = in_memory_pairs(data)
    runs: dict[str, tuple[Callable, object]] = {
        "reader alone": (reader_alone, data),
        "reader + no-op factory": (reader_with(noop_factory()), data),
        "reader + tarnwell": (reader_with(_tarnwell_factory()), data),
        "native reader alone": (native_reader_alone, path),
        "read_messages": (add_on_iterator, path),
        "decode alone": (decode_alone, pairs),
    }
    for peer, factory_type in peer_factories().items():
        if peer_takes(factory_type, data):
            runs[f"reader + {peer}"] = (reader_with(factory_type), data)
    best = {name: float("inf") for name in runs}
    order = list(runs)
    for rep in range(reps):
        order = order[1:] + order[:1]  # each contender takes each place in turn
        for name in order:
            fn, arg = runs[name]
            best[name] = min(best[name], best_time(fn, arg))
        print(f"# {label}: round {rep + 1}/{reps}", file=sys.stderr, flush=True)
    per = {name: 1e6 * seconds / messages for name, seconds in best.items()}
    per["factory"] = 1e6 * factory_setup(data) / messages
    per["ours"] = per["reader + tarnwell"] - per["reader + no-op factory"]
    return {"label": label, "messages": messages, "bytes": len(data), "us": per}


def _tarnwell_factory() -> Callable[[], object]:
    from tarnwell_mcap import DecoderFactory

    return DecoderFactory


def profile(path: Path, top: int = 14) -> str:
    data = path.read_bytes()
    run = reader_with(_tarnwell_factory())
    run(data)  # warm
    profiler = cProfile.Profile()
    profiler.enable()
    run(data)
    profiler.disable()
    out = io.StringIO()
    stats = pstats.Stats(profiler, stream=out)
    stats.sort_stats("tottime").print_stats(top)
    total = stats.total_tt
    lines = ["| function (own time) | share | calls |", "|---|---|---|"]
    for (filename, line, name), (cc, nc, tt, ct, callers) in sorted(
        stats.stats.items(), key=lambda item: item[1][2], reverse=True
    )[:top]:
        where = _short_path(filename)
        lines.append(f"| `{name}` ({where}:{line}) | {100 * tt / total:.1f}% | {nc:,} |")
    return "\n".join(lines)


def _short_path(filename: str) -> str:
    for marker in ("site-packages/", "python/", "lib/python3"):
        if marker in filename:
            return filename.split(marker, 1)[1]
    return os.path.basename(filename) if filename != "~" else "builtin"


# ---------------------------------------------------------------- report


COLUMNS = [
    "reader alone",
    "reader + no-op factory",
    "reader + tarnwell",
    "ours",
    "decode alone",
    "factory",
    "native reader alone",
    "read_messages",
    "reader + mcap-ros2-support",
    "reader + mcap-ros2-support-fast",
    "reader + mcap-ros1-support",
]


def table(results: list[dict]) -> str:
    head = ["recording", "messages", "size", *COLUMNS]
    rows = [head, ["---"] * len(head)]
    for r in results:
        cells = [r["label"], f"{r['messages']:,}", f"{r['bytes'] / 1e6:.1f} MB"]
        for column in COLUMNS:
            value = r["us"].get(column)
            cells.append("—" if value is None else f"{value:.2f}")
        rows.append(cells)
    return "\n".join("| " + " | ".join(row) + " |" for row in rows)


def share_lines(results: list[dict]) -> str:
    lines = []
    for r in results:
        us = r["us"]
        total = us["reader + tarnwell"]
        reader = us["reader + no-op factory"]
        lines.append(
            f"- {r['label']}: of {total:.2f} µs per message, the reader and its decoding loop take "
            f"{reader:.2f} ({100 * reader / total:.0f}%), tarnwell {us['ours']:.2f} (decode alone: "
            f"{us['decode alone']:.2f}), the factory's setup {us['factory']:.3f}."
        )
        peers = [v for k, v in us.items() if k.startswith("reader + mcap-")]
        fastest = f", {min(peers) / us['read_messages']:.1f}x faster than the fastest peer's factory" if peers else ""
        lines.append(
            f"  read_messages: {us['read_messages']:.2f} µs, {us['read_messages'] / us['decode alone']:.2f}x decode alone, "
            f"{us['read_messages'] / (us['decode alone'] + us['native reader alone']):.2f}x decode alone + the native reader "
            f"alone (which decompresses, checks CRCs and makes each Message){fastest}."
        )
    return "\n".join(lines)


def versions() -> str:
    from importlib.metadata import PackageNotFoundError, version

    parts = [f"Python {platform.python_version()}"]
    for name in ("mcap", "mcap-ros2-support", "mcap-ros2-support-fast", "mcap-ros1-support"):
        try:
            parts.append(f"{name} {version(name)}")
        except PackageNotFoundError:
            pass
    import tarnwell

    parts.append(f"tarnwell {tarnwell.__version__} from {tarnwell.__file__}")
    return ", ".join(parts)


def revision() -> str:
    try:
        return subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=ROOT, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds, a smaller sample")
    ap.add_argument("--reps", type=int, help="rounds per recording (default 7, quick 3)")
    ap.add_argument("--profile", action="store_true", help="also profile reader + tarnwell on the sample")
    ap.add_argument("--results", help="write the figures and the profile into this RESULTS.md")
    args = ap.parse_args(argv)
    reps = args.reps or (3 if args.quick else 7)

    with tempfile.TemporaryDirectory() as folder:
        found = recordings(Path(folder), args.quick)
        results = [measure(label, path, reps) for label, path in found]
        text = table(results)
        print(text)
        print()
        print(share_lines(results))
        hot = profile(found[0][1]) if (args.profile or args.results) else ""
        if hot:
            print(f"\nWhere reader + tarnwell spends its time ({found[0][0]}):\n{hot}")

    if args.results:
        section = "\n".join(
            [
                MARK,
                "",
                "## End to end: MCAP file to decoded values",
                "",
                f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {revision()}",
                f"- Software: {versions()}",
                f"- Command: `PYTHONPATH={os.environ.get('PYTHONPATH', '')} python3 bench/e2e.py --results {args.results}`",
                "",
                f"µs per message, best of {reps} interleaved runs over the whole file (read from memory).",
                "`ours` = reader + tarnwell − reader + no-op factory: what tarnwell adds to the reader's loop.",
                "`factory`: a fresh factory's `decoder_for` for every channel (one codec built per schema),",
                "spread over the file's messages; per message it adds nothing, since the reader calls",
                "the codec's bound `decode` directly.",
                "",
                text,
                "",
                share_lines(results),
                "",
                f"Profile of reader + tarnwell on the {found[0][0]} recording (cProfile, own time):",
                "",
                hot,
                "",
            ]
        )
        target = Path(args.results)
        before = target.read_text() if target.exists() else ""
        kept = before.split(MARK, 1)[0].rstrip("\n")
        target.write_text((kept + "\n\n" if kept else "") + section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
