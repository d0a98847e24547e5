#!/usr/bin/env python3
"""How far down decode_fields of one leaf can go on DiagnosticArray.

    PYTHONPATH=build/bench python3 bench/experiments/fields_floor.py

Times, as shares of a full decode: decode_fields of the benchmark's leaf,
decode_fields of nothing (every member passed over, only the result dict
made), the same leaf through the event walker alone (`_walk`, which also
builds its selection per call), and decode_fields of a one-member message
(the cost of a call). A selection that keeps nothing still has to pass over
every string of the message to find where each member starts (and to fail
as the full decode would on a payload cut short), and each string's length
is read from where the previous one ended: the position is a chain of
dependent loads, not work that runs in parallel.
"""

from __future__ import annotations

import gc
import os
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import tarnwell  # noqa: E402
from payloads import build_cases  # noqa: E402


def main() -> None:
    gc.disable()
    for ros in (2, 1):
        (case,) = build_cases((ros,), {"DiagnosticArray"})
        codec = tarnwell.CdrCodec(case.schema_encoding, case.schema_text.encode(), case.schema_name)
        small = tarnwell.CdrCodec(case.schema_encoding, b"int32 a", "pkg/msg/T")
        tiny = (b"\x00\x01\x00\x00" if ros == 2 else b"") + b"\x07\x00\x00\x00"
        payload, leaf, nothing = case.payload, [case.field_path], []
        calls = {
            "decode": lambda: codec.decode(payload),
            "decode_fields (leaf)": lambda: codec.decode_fields(payload, leaf),
            "decode_fields (nothing)": lambda: codec.decode_fields(payload, nothing),
            "walker, leaf": lambda: codec._walk(payload, leaf),
            "one-member message": lambda: small.decode_fields(tiny, ["a"]),
        }
        best = {}
        for _ in range(5):  # interleaved rounds, best of each
            for name, call in calls.items():
                t = min(timeit.repeat(call, number=3000, repeat=5)) / 3000 * 1e6
                best[name] = min(best.get(name, t), t)
        full = best["decode"]
        print(f"DiagnosticArray (ROS {ros}):")
        for name, t in best.items():
            print(f"  {name:26s} {t:7.3f} µs  {t / full * 100:5.1f} % of decode")


if __name__ == "__main__":
    main()
