#!/usr/bin/env python3
"""Decode benchmark: tarnwell against the pure-Python peers and the floors.

    python3 bench/run.py            # full run, prints the tables
    python3 bench/run.py --quick    # a short run (fewer, shorter batches)
    python3 bench/run.py --check    # also exit 1 when a target is missed

Every decoder decodes the same payloads in the same process. For each message
type the decoders take turns (interleaved, the order rotating every round), each
turn timing one batch of calls; a decoder's time is its best batch, in
microseconds per message. See bench/README.md.
"""

from __future__ import annotations

import argparse
import gc
import importlib.metadata
import json
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from decoders import PEERS, Prepared, Tarnwell, Unavailable, contenders, expected_leaf, peer_leaf  # noqa: E402
from idl_payloads import build_idl_cases  # noqa: E402
from payloads import SEQUENCE_TYPES, Case, build_cases, first_difference  # noqa: E402

# ---------------------------------------------------------------- timing loops

_LOOP_SOURCE = """
def loop(n, f, a, b):
    t0 = perf_counter()
    for _ in repeat(None, n):
        f({args})
    return perf_counter() - t0
"""


def _make_loop(args: str):
    scope = {}
    exec(  # noqa: S102 - fixed source: a call loop without per-call Python overhead
        compile(_LOOP_SOURCE.format(args=args), "<bench-loop>", "exec"),
        {"perf_counter": time.perf_counter, "repeat": __import__("itertools").repeat},
        scope,
    )
    return scope["loop"]


LOOPS = {0: _make_loop(""), 1: _make_loop("a"), 2: _make_loop("a, b")}


def run_batch(nargs, n, fn, a, b, keep_gc: bool) -> float:
    loop = LOOPS[nargs]
    if keep_gc:
        return loop(n, fn, a, b)
    gc.disable()
    try:
        return loop(n, fn, a, b)
    finally:
        gc.enable()


def calibrate(nargs, fn, a, b, budget: float, keep_gc: bool, max_n: int = 1 << 22) -> int:
    """Calls per batch so that one batch lasts about `budget` seconds; doubles as warm-up."""
    n = 1
    while True:
        t = run_batch(nargs, n, fn, a, b, keep_gc)
        if t >= budget / 8 or n >= max_n:
            break
        n *= 2 if t > budget / 64 else 8
    return max(1, min(max_n, int(round(budget / (t / n)))))


@dataclass
class Timing:
    best: float  # seconds per call
    median: float
    calls: int


def time_interleaved(entries: dict, reps: int, budget: float, keep_gc: bool, max_n=1 << 22) -> dict:
    """entries: name -> (nargs, fn, a, b). Returns name -> Timing."""
    sizes = {}
    for name, (nargs, fn, a, b) in entries.items():
        sizes[name] = calibrate(nargs, fn, a, b, budget, keep_gc, max_n)
        run_batch(nargs, sizes[name], fn, a, b, keep_gc)  # warm-up at full size
    samples = {name: [] for name in entries}
    names = list(entries)
    for rep in range(reps):
        k = rep % len(names)
        for name in names[k:] + names[:k]:
            nargs, fn, a, b = entries[name]
            n = sizes[name]
            gc.collect()
            samples[name].append(run_batch(nargs, n, fn, a, b, keep_gc) / n)
    return {
        name: Timing(min(s), statistics.median(s), sizes[name] * reps) for name, s in samples.items()
    }


# ---------------------------------------------------------------- one case


@dataclass
class CaseResult:
    case: Case
    times: dict = field(default_factory=dict)  # contender name -> Timing
    unavailable: dict = field(default_factory=dict)  # contender name -> reason
    construction: dict = field(default_factory=dict)  # name -> Timing
    construction_unavailable: dict = field(default_factory=dict)
    wrong: list = field(default_factory=list)  # correctness failures
    wrong_rows: set = field(default_factory=set)  # contenders whose values were wrong


def check_values(case: Case, name: str, prep: Prepared, result: CaseResult):
    before = len(result.wrong)
    _check_values(case, name, prep, result)
    if len(result.wrong) > before:
        result.wrong_rows.add(name)


def _check_values(case: Case, name: str, prep: Prepared, result: CaseResult):
    if name == "tarnwell decode":
        diff = first_difference(prep.output, case.expected)
        if diff:
            reference = "cyclonedds-idl's input" if case.ros == 0 else "rosbags"
            result.wrong.append(f"{case.label}: tarnwell decode differs from {reference}: {diff}")
    elif name == "tarnwell decode_fields":
        diff = first_difference(prep.output, case.expected_fields)
        if diff:
            result.wrong.append(f"{case.label}: tarnwell decode_fields({case.field_path!r}) differs: {diff}")
    elif name in PEERS:
        # Sanity check of the payloads and definition texts: every peer reads the
        # same leaf value as the expected result holds.
        try:
            got = peer_leaf(prep.output, case.field_path)
        except Exception as exc:  # noqa: BLE001
            got = f"<{exc}>"
        want = expected_leaf(case.expected, case.field_path)
        if got != want:
            result.wrong.append(f"{case.label}: {name} reads {case.field_path} = {got!r}, expected {want!r}")


def run_case(case: Case, rows: list, args) -> CaseResult:
    result = CaseResult(case)
    entries = {}
    for c in rows:
        try:
            prep = c.prepare(case)
        except Unavailable as exc:
            result.unavailable[c.name] = str(exc)
            continue
        if prep.output is not None:
            check_values(case, c.name, prep, result)
        entries[c.name] = (prep.nargs, prep.fn, prep.arg, prep.extra)
    result.times = time_interleaved(entries, args.reps, args.batch, args.gc)

    builds = {}
    for c in rows:
        construct = getattr(c, "construct", None)
        if construct is None or c.name == "tarnwell decode_fields":
            continue
        label = "tarnwell" if c.kind == "ours" else c.name
        try:
            builds[label] = (0, construct(case), None, None)
        except Unavailable as exc:
            result.construction_unavailable[label] = str(exc)
    if not args.no_construction and builds:
        # The ROS 1 peer writes and imports a module per construction: keep counts low.
        result.construction = time_interleaved(
            builds, args.construction_reps, args.batch, args.gc, max_n=args.construction_max_calls
        )
    return result


# ---------------------------------------------------------------- report

DECODE_COLUMNS = [
    ("tarnwell decode", "tarnwell decode"),
    ("tarnwell decode_fields", "decode_fields (1 leaf)"),
    ("mcap-ros2-support", "mcap-ros2-support"),
    ("mcap-ros2-support-fast", "mcap-ros2-support-fast"),
    ("rosbags", "rosbags"),
    ("mcap-ros1-support", "mcap-ros1-support"),
    ("cyclonedds-idl", "cyclonedds-idl"),
    ("pickle.loads floor", "pickle.loads floor"),
    ("payload copy floor", "payload copy floor"),
]
BUILD_COLUMNS = ["tarnwell", "mcap-ros2-support", "mcap-ros2-support-fast", "rosbags", "mcap-ros1-support"]


def us(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    v = seconds * 1e6
    if v < 10:
        return f"{v:.2f}"
    if v < 100:
        return f"{v:.1f}"
    return f"{v:,.0f}"


def size_text(n: int) -> str:
    if n < 10_000:
        return f"{n:,} B"
    if n < 10_000_000:
        return f"{n / 1024:,.0f} KiB"
    return f"{n / 1048576:,.1f} MiB"


def ratio(x: float) -> str:
    return f"{x:.2f}" if x < 10 else f"{x:.1f}" if x < 100 else f"{x:,.0f}"


def table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
    out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(r) for r in rows]
    return "\n".join(out)


def get(times: dict, name: str):
    t = times.get(name)
    return t.best if t else None


@dataclass
class Target:
    what: str
    value: float
    limit: float
    higher_is_better: bool

    @property
    def met(self) -> bool:
        return self.value >= self.limit if self.higher_is_better else self.value <= self.limit

    def cell(self) -> str:
        mark = "" if self.met else " ✗"
        return f"{ratio(self.value)}{mark}"

    def describe(self) -> str:
        op = "≥" if self.higher_is_better else "≤"
        return f"{self.what}: {ratio(self.value)} (target {op} {self.limit:g})"


FIELDS_MIN_DECODE = 3e-6  # decode_fields target applies above this full-decode time


def targets_for(r: CaseResult) -> dict:
    """Ratio targets of one case, keyed by column. Empty when tarnwell did not run."""
    c, t = r.case, r.times
    ours = get(t, "tarnwell decode")
    if ours is None:
        return {}
    out = {}
    peers = {p: get(t, p) for p in PEERS if get(t, p) is not None}
    if peers:
        fastest = min(peers, key=peers.get)
        need = 1.0 if c.array_heavy else 3.0 if c.key in SEQUENCE_TYPES else 1.5
        out["peer"] = (fastest, Target(f"{c.label} speed-up over {fastest}", peers[fastest] / ours, need, True))
    m2 = get(t, "mcap-ros2-support")
    if m2 is not None and not c.array_heavy:
        out["mcap2"] = Target(f"{c.label} speed-up over mcap-ros2-support", m2 / ours, 10.0, True)
    pk = get(t, "pickle.loads floor")
    if pk is not None:
        out["pickle"] = Target(f"{c.label} decode / pickle.loads floor", ours / pk, 0.5, False)
    cp = get(t, "payload copy floor")
    if cp is not None:
        out["copy"] = Target(f"{c.label} decode / payload copy floor", ours / cp, 1.3, False)
    fl = get(t, "tarnwell decode_fields")
    if fl is not None:
        tg = Target(f"{c.label} decode_fields / decode", fl / ours, 0.05, False)
        out["fields"] = (tg, not c.field_in_sequence and ours > FIELDS_MIN_DECODE)
    b = r.construction
    if "tarnwell" in b:
        bp = {p: b[p].best for p in BUILD_COLUMNS[1:] if p in b}
        if bp:
            fastest = min(bp, key=bp.get)
            out["build"] = (
                fastest,
                Target(f"{c.label} construction speed-up over {fastest}", bp[fastest] / b["tarnwell"].best, 1.0, True),
            )
    return out


def timing_misses(r: CaseResult) -> bool:
    """Whether a timing target of this case is missed (value checks aside)."""
    for key, item in targets_for(r).items():
        if key in ("peer", "build"):
            target, applies = item[1], True
        elif key == "fields":
            target, applies = item
        else:
            target, applies = item, True
        if applies and not target.met:
            return True
    return False


def merge_best(a: CaseResult, b: CaseResult) -> CaseResult:
    """The two measurements of one case, each decoder keeping its better timing."""
    def best(x: dict, y: dict) -> dict:
        out = dict(x)
        for name, t in y.items():
            if name not in out or t.best < out[name].best:
                out[name] = t
        return out

    a.times = best(a.times, b.times)
    a.construction = best(a.construction, b.construction)
    a.wrong = list(dict.fromkeys(a.wrong + b.wrong))
    a.wrong_rows |= b.wrong_rows
    return a


def report(results: list[CaseResult], args, tw: Tarnwell) -> tuple[str, list[str]]:
    parts = []
    misses = []
    for r in results:
        misses += r.wrong
    if tw.error:
        misses.append(f"tarnwell unavailable: {tw.error}")

    stat = "best" if not args.median else "median"
    pick = (lambda t: t.best) if not args.median else (lambda t: t.median)

    rows = []
    for r in results:
        row = [r.case.label, size_text(len(r.case.payload))]
        for name, _ in DECODE_COLUMNS:
            tm = r.times.get(name)
            cell = us(pick(tm)) if tm else "—"
            row.append(f"{cell} (wrong value)" if name in r.wrong_rows else cell)
        rows.append(row)
    parts.append(f"### Decode, µs per message ({stat} of {args.reps} interleaved batches)\n")
    parts.append(table(["message", "payload"] + [h for _, h in DECODE_COLUMNS], rows))

    rows = []
    for r in results:
        tg = targets_for(r)
        if not tg:
            rows.append([r.case.label] + ["tarnwell n/a"] + ["—"] * 5)
            continue
        peer = tg.get("peer")
        fields = tg.get("fields")
        row = [
            r.case.label,
            f"{peer[1].cell()} ({peer[0]})" if peer else "—",
            tg["mcap2"].cell() if "mcap2" in tg else "—",
            tg["pickle"].cell() if "pickle" in tg else "—",
            tg["copy"].cell() if "copy" in tg else "—",
        ]
        if fields:
            cell = fields[0].cell() if fields[1] else f"{ratio(fields[0].value)} (no target)"
            row.append(cell)
        else:
            row.append("—")
        build = tg.get("build")
        row.append(f"{build[1].cell()} ({build[0]})" if build else "—")
        rows.append(row)
        for key, item in tg.items():
            target, applies = (item[1], True) if key in ("peer", "build") else (item if key == "fields" else (item, True))
            if applies and not target.met:
                misses.append(target.describe())
    parts.append("\n\n### Ratios (✗ = target missed)\n")
    parts.append(
        table(
            [
                "message",
                "× faster than fastest peer",
                "× faster than mcap-ros2-support",
                "decode / pickle floor",
                "decode / copy floor",
                "decode_fields / decode",
                "construction × faster than fastest peer",
            ],
            rows,
        )
    )

    if any(r.construction for r in results):
        rows = []
        for r in results:
            row = [r.case.label]
            for name in BUILD_COLUMNS:
                tm = r.construction.get(name)
                row.append(us(pick(tm)) if tm else "—")
            rows.append(row)
        parts.append(f"\n\n### Codec construction, µs per schema ({stat} of {args.construction_reps} batches)\n")
        parts.append(table(["message"] + BUILD_COLUMNS, rows))

    notes = []
    for r in results:
        for name, why in r.unavailable.items():
            if name.startswith("tarnwell") and tw.error:
                continue
            if name.startswith("tarnwell") or why not in (
                "ROS 2 only", "ROS 1 only", "array-heavy types only", "ROS message definitions only", "IDL schemas only"
            ):
                notes.append(f"- {r.case.label}: {name} unavailable: {why}")
    if notes:
        parts.append("\n\nUnavailable:\n" + "\n".join(dict.fromkeys(notes)))
    parts.append(
        "\n\nTargets: speed-up over the fastest peer ≥ 1.5 (≥ 3 for TFMessage, MarkerArray, DiagnosticArray; "
        "> 1 for PointCloud2, Image); ≥ 10 over mcap-ros2-support (not for PointCloud2, Image); "
        "decode ≤ 0.5 × pickle floor; ≤ 1.3 × copy floor (PointCloud2, Image); decode_fields ≤ 0.05 × decode "
        "when decode > 3 µs and the leaf is not inside a sequence; construction faster than every peer."
    )
    return "\n".join(parts), misses


def machine() -> str:
    model, cpus = "unknown", 0
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model == "unknown":
                    model = line.split(":", 1)[1].strip()
                if line.startswith("processor"):
                    cpus += 1
    except OSError:
        pass
    return f"{cpus or os.cpu_count()} logical CPUs, {model}; {platform.system()} {platform.release()}"


def source_revision() -> str:
    """The commit the module was built from, when the benchmark runs in a checkout."""
    import subprocess  # noqa: PLC0415

    try:
        rev = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return rev


def versions(tw: Tarnwell) -> str:
    items = [f"Python {platform.python_version()}"]
    for dist in ("rosbags", "mcap-ros2-support", "mcap-ros2-support-fast", "mcap-ros1-support", "cyclonedds-idl"):
        try:
            items.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            items.append(f"{dist} (not installed)")
    where = getattr(tw.module, "__file__", None) if tw.module else None
    items.append(f"tarnwell from {where}" if where else "tarnwell unavailable")
    return ", ".join(items)


# ---------------------------------------------------------------- main


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="short run: 3 rounds of ~3 ms batches")
    ap.add_argument("--check", action="store_true", help="exit 1 when a target is missed or a value is wrong")
    ap.add_argument("--reps", type=int, help="interleaved rounds per message type (default 15, quick 3)")
    ap.add_argument("--batch", type=float, help="seconds per timed batch (default 0.01, quick 0.003)")
    ap.add_argument("--only", help="comma-separated message types, e.g. Imu,TFMessage")
    ap.add_argument("--ros", choices=["1", "2", "both"], default="both")
    ap.add_argument("--median", action="store_true", help="report the median batch instead of the best")
    ap.add_argument(
        "--retries", type=int, default=1, help="with --check: measure a case that misses a timing target again (default 1)"
    )
    ap.add_argument("--gc", action="store_true", help="keep the cyclic garbage collector on while timing")
    ap.add_argument("--no-construction", action="store_true", help="skip the codec construction timings")
    ap.add_argument("--json", help="also write the raw timings to this file")
    ap.add_argument("--results", help="write a RESULTS.md-style report to this file")
    args = ap.parse_args(argv)
    args.reps = args.reps or (3 if args.quick else 15)
    args.batch = args.batch or (0.003 if args.quick else 0.01)
    args.construction_reps = 3 if args.quick else 5
    args.construction_max_calls = 200 if args.quick else 1000

    tw = Tarnwell()
    ros = (2, 1) if args.ros == "both" else (int(args.ros),)
    only = set(args.only.split(",")) if args.only else None
    cases = build_cases(ros, only)
    if 2 in ros:
        cases.extend(build_idl_cases(only))
    rows = contenders(tw)

    print(f"# {machine()}", file=sys.stderr)
    print(f"# {versions(tw)}", file=sys.stderr)
    results = []
    for case in cases:
        print(f"# {case.label}: {len(case.payload):,} bytes", file=sys.stderr, flush=True)
        results.append(run_case(case, rows, args))
    if args.check and args.retries:
        # A shared machine makes single runs noisy: a case that misses a timing
        # target is measured again, and each decoder keeps its better result.
        for _ in range(args.retries):
            missing = [i for i, r in enumerate(results) if timing_misses(r)]
            if not missing:
                break
            for i in missing:
                print(f"# again: {results[i].case.label}", file=sys.stderr, flush=True)
                results[i] = merge_best(results[i], run_case(results[i].case, rows, args))

    text, misses = report(results, args, tw)
    print(text)
    print()
    if misses:
        print("Targets missed or values wrong:")
        for m in misses:
            print(f"  - {m}")
    else:
        print("All targets met.")

    if args.json:
        raw = [
            {
                "message": r.case.label,
                "payload_bytes": len(r.case.payload),
                "decode_us": {k: {"best": v.best * 1e6, "median": v.median * 1e6} for k, v in r.times.items()},
                "construction_us": {k: {"best": v.best * 1e6, "median": v.median * 1e6} for k, v in r.construction.items()},
                "unavailable": r.unavailable,
            }
            for r in results
        ]
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    if args.results:
        given = list(argv if argv is not None else sys.argv[1:])
        shown = []
        for i, a in enumerate(given):
            if a.startswith("--results") or (i and given[i - 1] == "--results"):
                continue
            shown.append(a)
        command = " ".join(["python3 bench/run.py", *shown])
        if os.environ.get("PYTHONPATH"):
            command = f"PYTHONPATH={os.environ['PYTHONPATH']} {command}"
        # bench/e2e.py keeps its end-to-end figures at the end of the same file.
        kept = ""
        if os.path.exists(args.results):
            with open(args.results) as f:
                previous = f.read()
            mark = "<!-- end-to-end: bench/e2e.py"
            if mark in previous:
                kept = previous[previous.index(mark):]
        with open(args.results, "w") as f:
            f.write("# Benchmark results\n\n")
            f.write(f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}\n")
            f.write(f"- Machine: {machine()}\n")
            f.write(f"- Software: {versions(tw)}\n")
            f.write(f"- Repository at commit {source_revision()} when run; the module is the file named above\n")
            f.write(f"- Command: `{command.strip()}`\n\n")
            f.write(text + "\n\n")
            if misses:
                f.write("Targets missed or values wrong:\n\n" + "\n".join(f"- {m}" for m in misses) + "\n")
            else:
                f.write("All targets met.\n")
            if kept:
                f.write("\n" + kept)
    return 1 if (args.check and misses) else 0


if __name__ == "__main__":
    sys.exit(main())
