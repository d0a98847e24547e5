#!/usr/bin/env python3
"""JSON lines: the library's writer against the Python renderer, in MB/s of
JSON text per core.

    PYTHONPATH=build/bench:python python3 bench/json_lines.py          # about a minute
    PYTHONPATH=build/bench:python python3 bench/json_lines.py --quick

(build/bench needs the add-on's extension: `--target _native tarnwell`.)

For each set of messages it times, in one process, single-threaded and
interleaved:
- `python`: `JsonRenderer(mode).dumps(codec.decode(payload))`, what
  `tarnwell cat` does per message today;
- `native`: `tarnwell_mcap._native.render_json(...)`, the same text written
  from the walk (its Python call and the returned str included).
Both are checked to give the same text first. Figures: microseconds per
message and MB/s of JSON output (best of the rounds).

Sets: the benchmark's synthetic messages (bench/payloads.py: Imu, TF,
LaserScan, a 1 MiB PointCloud2, a 640x480 Image, markers, ... in ROS 2 CDR;
bench/idl_payloads.py: unions and a mutable type), and, when ../shared is
beside the checkout, every message of each shared recording.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import tarnwell
from tarnwell_mcap._native import render_json
from tarnwell_mcap.cli.jsonlines import JsonRenderer

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
RECORDINGS = HERE.parents[1] / "shared" / "data" / "recordings"


class Set:
    """Messages of one channel kind: (encoding, schema, name, payload) each."""

    def __init__(self, label: str, messages: list[tuple[str, bytes, str, bytes]]):
        self.label = label
        self.messages = messages


def synthetic_sets(only: set[str] | None) -> list[Set]:
    from idl_payloads import build_idl_cases
    from payloads import build_cases

    sets = []
    for case in build_cases(ros_versions=(2, 1), only=only) + build_idl_cases(only):
        message = (case.schema_encoding, case.schema_text.encode(), case.schema_name, case.payload)
        sets.append(Set(case.label, [message]))
    return sets


def recording_sets() -> list[Set]:
    if not RECORDINGS.is_dir():
        return []
    from mcap.reader import make_reader

    sets = []
    for path in sorted(RECORDINGS.glob("*.mcap")):
        with open(path, "rb") as stream:
            messages = [
                (schema.encoding, schema.data, schema.name, message.data)
                for schema, _, message in make_reader(stream).iter_messages()
                if schema is not None and schema.encoding == "ros2msg"
            ]
        sets.append(Set(path.name, messages))
    try:
        from rosbags.rosbag1 import Reader
    except ImportError:
        return sets
    for path in sorted(RECORDINGS.glob("*.bag")):
        with Reader(path) as reader:
            messages = []
            schemas = {}  # one bytes object per connection, as a reader's schema record
            for connection, _, raw in reader.messages():
                if connection.id not in schemas:
                    package, _, name = connection.msgtype.split("/")
                    schemas[connection.id] = (connection.msgdef.data.encode(), f"{package}/{name}")
                data, name = schemas[connection.id]
                messages.append(("ros1msg", data, name, raw))
        sets.append(Set(path.name, messages))
    return sets


def timed(run, batch: float) -> float:
    """Seconds for one run of `run`, the best of a batch of at least `batch` seconds."""
    best = float("inf")
    deadline = time.perf_counter() + batch
    while True:
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
        if time.perf_counter() >= deadline:
            return best


def measure(s: Set, mode: str, reps: int, batch: float):
    renderer = JsonRenderer(mode)
    codecs = {}
    python_calls, native_calls = [], []
    size = 0
    for encoding, data, name, payload in s.messages:
        key = (encoding, data, name)
        if key not in codecs:
            codecs[key] = tarnwell.CdrCodec(encoding, data, name)
        decode = codecs[key].decode
        want = renderer.dumps(decode(payload))
        got = render_json(encoding, data, name, payload, None, mode)
        if got != want:
            raise SystemExit(f"{s.label}: the texts differ (native {'fell back' if got is None else 'differs'})")
        size += len(want.encode())
        python_calls.append((decode, payload))
        native_calls.append((encoding, data, name, payload))
    dumps = renderer.dumps

    def python_run():
        for decode, payload in python_calls:
            dumps(decode(payload))

    def native_run():
        for encoding, data, name, payload in native_calls:
            render_json(encoding, data, name, payload, None, mode)

    best = {"python": float("inf"), "native": float("inf")}
    for _ in range(reps):  # interleaved, so that both see the same machine
        best["python"] = min(best["python"], timed(python_run, batch))
        best["native"] = min(best["native"], timed(native_run, batch))
    return size, len(s.messages), best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    parser.add_argument("--reps", type=int, help="interleaved rounds per set (default 7, quick 2)")
    parser.add_argument("--batch", type=float, help="seconds per timed batch (default 0.05, quick 0.01)")
    parser.add_argument("--mode", default="base64", choices=("base64", "hex", "length"), help="bytes mode")
    parser.add_argument("--only", help="synthetic message keys, e.g. Imu,Image (recordings left out)")
    args = parser.parse_args()
    reps = args.reps or (2 if args.quick else 7)
    batch = args.batch or (0.01 if args.quick else 0.05)
    only = set(args.only.split(",")) if args.only else None

    sets = synthetic_sets(only) + ([] if only else recording_sets())
    gc.disable()
    print(f"bytes mode {args.mode}; best of {reps} rounds; MB/s = 10^6 bytes of JSON text per second, one core")
    header = f"{'set':38} {'msgs':>6} {'JSON/msg':>10} {'python us':>10} {'native us':>10} {'python MB/s':>12} {'native MB/s':>12} {'x':>6}"
    print(header)
    print("-" * len(header))
    for s in sets:
        size, count, best = measure(s, args.mode, reps, batch)
        py, nat = best["python"], best["native"]
        print(
            f"{s.label:38} {count:6d} {size / count:10.0f} {py / count * 1e6:10.2f} {nat / count * 1e6:10.2f}"
            f" {size / py / 1e6:12.1f} {size / nat / 1e6:12.1f} {py / nat:6.1f}"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
