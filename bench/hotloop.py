#!/usr/bin/env python3
"""Decode one benchmark payload in a loop, for a profiler to watch.

    perf record -g -o /tmp/perf.data python3 bench/hotloop.py Imu --ros 2 --seconds 3
    perf report -i /tmp/perf.data --no-children --sort symbol
    valgrind --tool=callgrind --toggle-collect='tarnwell::(anonymous namespace)::codec_decode(*' \
        "$(python3 -c 'import sys; print(sys.executable)')" bench/hotloop.py Imu --calls 2000

(valgrind needs the interpreter binary itself, not a launcher script such as a pyenv shim.)

`--fields` profiles `decode_fields` of the benchmark's leaf instead of `decode`;
`--walker` the same call through the event walker alone (`CdrCodec._walk`,
what the decode plans replace; callgrind's toggle is then
`tarnwell::(anonymous namespace)::codec_walk(*`); `--construct` the
construction of the message's codec from its schema (toggle `*codec_new*`);
`--peer NAME` profiles a peer (mcap-ros2-support-fast, rosbags, ...) for
comparison.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from decoders import Tarnwell, contenders  # noqa: E402
from idl_payloads import IDL_CASES  # noqa: E402
from payloads import build_cases  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("message", help="message type key, e.g. Imu, TFMessage, ParameterEvent (IDL)")
    ap.add_argument("--idl", action="store_true", help="the IDL case of that key (Imu: through ros2idl)")
    ap.add_argument("--ros", choices=["1", "2"], default="2")
    ap.add_argument("--fields", action="store_true", help="decode_fields of the benchmark leaf")
    ap.add_argument("--walker", action="store_true", help="the event walker alone, without plans")
    ap.add_argument("--construct", action="store_true", help="the codec's construction from its schema")
    ap.add_argument("--peer", help="profile this peer or floor instead of tarnwell")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--calls", type=int, help="a fixed number of calls instead of --seconds")
    ap.add_argument("--gc", action="store_true", help="keep the cyclic garbage collector on, as run.py --gc")
    args = ap.parse_args()

    if args.idl or args.message in ("ParameterEvent", "Telemetry"):
        case = IDL_CASES[args.message]()
    else:
        (case,) = build_cases((int(args.ros),), {args.message})
    name = args.peer or ("tarnwell decode_fields" if args.fields else "tarnwell decode")
    (row,) = [c for c in contenders(Tarnwell()) if c.name == name]
    prep = row.prepare(case)
    fn, a, b = prep.fn, prep.arg, prep.extra
    call = (lambda: fn(a, b)) if prep.nargs == 2 else (lambda: fn(a))
    if args.walker:
        walk = fn.__self__._walk
        paths = b if args.fields else None
        call = lambda: walk(a, paths)  # noqa: E731
        name += " (walker)"
    if args.construct:
        # A codec pickles as its constructor's arguments.
        cls, schema_args = fn.__self__.__reduce__()
        call = lambda: cls(*schema_args)  # noqa: E731
        name = "tarnwell construction"

    if not args.gc:
        gc.disable()  # as run.py times: collections would land in whichever call triggers them
    calls = 0
    t0 = time.perf_counter()
    if args.calls:
        for _ in range(args.calls):
            call()
        calls = args.calls
    else:
        deadline = t0 + args.seconds
        while time.perf_counter() < deadline:
            for _ in range(1000):
                call()
            calls += 1000
    dt = time.perf_counter() - t0
    print(f"{case.label} {name}: {calls} calls, {dt / calls * 1e6:.2f} µs per call", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
