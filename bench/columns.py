#!/usr/bin/env python3
"""Building Arrow columns against decoding into Python values, per message
type: `TableBuilder.append` (columns filled by the decode plans, or with
`--walker` by the event walker) against `CdrCodec.decode`, on the payloads
of bench/run.py, with no reading or Parquet around them.

    PYTHONPATH=build/bench:python python3 bench/columns.py [--reps 9] [--walker]

A ratio under 1 means building the row costs less than making the Python
value. Each timed round appends about 20 ms of rows to one batch, taken and
dropped after the round, as a table keeps its rows; `decode, kept` keeps the
values of a round in a list likewise. Types of big arrays (LaserScan here)
then pay, on both sides, for first touching the memory their rows fill: on
a virtual machine a page fault every 4 KiB costs more than copying the data.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tarnwell  # noqa: E402
from payloads import build_cases  # noqa: E402
from tarnwell_mcap._native import TableBuilder  # noqa: E402


def per_call(fn, calls: int, reps: int) -> float:
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        fn(calls)
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--walker", action="store_true", help="fill columns by the event walker instead of plans")
    args = ap.parse_args()
    print("| message | decode µs | decode, kept µs | columns µs | columns / decode | columns / decode kept |")
    print("|---|---|---|---|---|---|")
    for case in build_cases():
        if case.array_heavy:
            continue  # one copy of a big array either way: nothing to compare
        codec = tarnwell.CdrCodec(case.schema_encoding, case.schema_text.encode(), case.schema_name)
        builder = TableBuilder(case.schema_encoding, case.schema_text.encode(), case.schema_name, plans=not args.walker)
        payload = case.payload
        # Enough calls for about 20 ms a round.
        start = time.perf_counter()
        codec.decode(payload)
        calls = max(50, int(0.02 / max(time.perf_counter() - start, 1e-7)))

        def decode(n: int) -> None:
            for _ in range(n):
                codec.decode(payload)

        def decode_kept(n: int) -> None:
            kept = []
            for _ in range(n):
                kept.append(codec.decode(payload))

        def columns(n: int) -> None:
            for _ in range(n):
                builder.append(payload, 0, 0)
            builder.flush()
            builder.take()

        d = per_call(decode, calls, args.reps)
        k = per_call(decode_kept, calls, args.reps)
        c = per_call(columns, calls, args.reps)
        label = f"{case.key} (ROS {case.ros})" if case.ros else f"{case.key} (IDL)"
        print(f"| {label} | {d:.2f} | {k:.2f} | {c:.2f} | {c / d:.2f} | {c / k:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
