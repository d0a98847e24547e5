#!/usr/bin/env python3
"""ROS 1 bags to decoded values: tarnwell against rosbags' own reader with
its deserializer, on the shared bags and on a large generated bag.

    PYTHONPATH=build/test:python python3 bench/bags.py                 # shared bags and a 1 GB bag
    PYTHONPATH=build/test:python python3 bench/bags.py --size 200      # a 200 MB bag instead
    PYTHONPATH=build/test:python python3 bench/bags.py --results bench/RESULTS.md

Each measurement runs in a child process of its own (wall time, CPU time of
all its threads, peak resident memory), the two readers taking turns, and
the best of `--reps` runs is kept (`--big-reps` for the large bag):

- `tarnwell`: `read_messages(path)`, every message decoded to Python values;
- `rosbags`: `rosbags.rosbag1.Reader(path).messages()` and
  `typestore.deserialize_ros1` for each, the typestore built from the bag's
  own definitions (what the tests compare against);
- `tarnwell reader`, `rosbags reader`: the same readers without decoding.

The large bag is written once into build/bench/ with the tests' bag writer
(tests/python/bag_writer.py): the messages of the shared Husky bag (IMU,
odometry, GPS fixes) repeated with advancing times, in uncompressed chunks
of 768 KiB as `rosbag record` writes by default (`--compression bz2|lz4`
for others). Not part of the test run.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SHARED = ROOT.parent / "shared" / "data" / "recordings"
BAGS = ("robot_localization_husky.bag", "robot_localization_jackal.bag")
BEGIN = "<!-- ros1 bags: bench/bags.py writes from here to its end mark -->"
END = "<!-- end of ros1 bags -->"

CHILD = r'''
import json, resource, sys, time
kind, path = sys.argv[1], sys.argv[2]
# Imports are not timed; building rosbags' typestore from the bag is.
from tarnwell_mcap import read_messages
from tarnwell_mcap.recording import open_recording
from rosbags.rosbag1 import Reader
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
start = time.perf_counter()
cpu = time.process_time()
n = 0
if kind == "tarnwell":
    for _ in read_messages(path):
        n += 1
elif kind == "tarnwell reader":
    with open_recording(path) as r:
        for _ in r.messages():
            n += 1
else:
    with Reader(path) as reader:
        if kind == "rosbags":
            store = get_typestore(Stores.EMPTY)
            for c in reader.connections:
                store.register(get_types_from_msg(c.msgdef.data, c.msgtype))
            deserialize = store.deserialize_ros1
            for c, _, raw in reader.messages():
                deserialize(raw, c.msgtype)
                n += 1
        else:
            for _ in reader.messages():
                n += 1
print(json.dumps({"messages": n, "seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu,
                  "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''

KINDS = ("tarnwell", "rosbags", "tarnwell reader", "rosbags reader")


def run(kind: str, path: Path) -> dict:
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{kind} on {path} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout)


def measure(path: Path, reps: int, kinds=KINDS) -> dict[str, dict]:
    """The best run of each kind (by wall time), the kinds taking turns."""
    best: dict[str, dict] = {}
    for _ in range(reps):
        for kind in kinds:
            r = run(kind, path)
            if kind not in best or r["seconds"] < best[kind]["seconds"]:
                best[kind] = r
    counts = {r["messages"] for r in best.values()}
    if len(counts) != 1:
        raise SystemExit(f"{path}: the readers disagree on the number of messages: {best}")
    return best


# ---------------------------------------------------------------- the large bag


def source_messages():
    """Connections and messages to repeat: the Husky bag's."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import bag_writer as bw
    from rosbags.rosbag1 import Reader

    with Reader(SHARED / BAGS[0]) as reader:
        conns = [bw.Connection(c.id, c.topic, c.msgtype.replace("/msg/", "/"), c.msgdef.data) for c in reader.connections]
        messages = [(c.id, t, bytes(raw)) for c, t, raw in reader.messages()]
    return bw, conns, messages


def big_bag(size_mb: int, compression: str) -> Path:
    path = ROOT / "build" / "bench" / f"generated-{size_mb}mb-{compression}.bag"
    if path.exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    bw, conns, messages = source_messages()
    span = messages[-1][1] - messages[0][1] + 10_000_000
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as stream:
        writer = bw.BagFile(stream, compression)
        for c in conns:
            writer.add_connection(c)
        rounds = 0
        while stream.tell() < size_mb * 1_000_000:
            for conn, t, data in messages:
                writer.write(conn, t + rounds * span, data)
            rounds += 1
        writer.close()
    tmp.rename(path)
    return path


# ---------------------------------------------------------------- report


def row(label: str, path: Path, best: dict[str, dict]) -> str:
    t, r = best["tarnwell"], best["rosbags"]
    n = t["messages"]
    size = path.stat().st_size / 1e6
    cells = [label, f"{n:,}", f"{size:,.1f} MB"]
    for kind in KINDS:
        b = best.get(kind)
        cells.append("—" if b is None else f"{b['seconds']:.3f} s ({b['cpu']:.3f} CPU, {b['rss_mb']:.0f} MB)")
    cells.append(f"**{r['seconds'] / t['seconds']:.1f}x**")
    cells.append(f"{r['cpu'] / t['cpu']:.1f}x")
    return "| " + " | ".join(cells) + " |"


HEADER = (
    "| bag | messages | size | tarnwell (read_messages) | rosbags (reader + deserialize_ros1) | tarnwell reader alone "
    "| rosbags reader alone | wall-time ratio | CPU-time ratio |\n|" + " --- |" * 9
)


def versions() -> str:
    from importlib.metadata import version

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=ROOT)
    return f"Python {platform.python_version()}, rosbags {version('rosbags')}; tarnwell at commit {commit.stdout.strip()}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=int, default=1000, help="MB of the generated bag (default 1000; 0: none)")
    ap.add_argument("--compression", default="none", choices=("none", "bz2", "lz4"))
    ap.add_argument("--reps", type=int, default=5, help="runs of each reader on the shared bags")
    ap.add_argument("--big-reps", type=int, default=2, help="runs of each reader on the generated bag")
    ap.add_argument("--results", help="write the table into this RESULTS.md")
    args = ap.parse_args()
    if not SHARED.is_dir():
        raise SystemExit(f"needs the shared bags in {SHARED}")
    rows = []
    for name in BAGS:
        best = measure(SHARED / name, args.reps)
        rows.append(row(name.removesuffix(".bag"), SHARED / name, best))
        print(rows[-1], flush=True)
    if args.size:
        path = big_bag(args.size, args.compression)
        best = measure(path, args.big_reps)
        rows.append(row(f"generated ({args.compression} chunks)", path, best))
        print(rows[-1], flush=True)
    table = HEADER + "\n" + "\n".join(rows)
    print()
    print(table)
    if args.results:
        command = " ".join(["python3", "bench/bags.py", *sys.argv[1:]])
        section = "\n".join([
            BEGIN,
            "",
            "## ROS 1 bags to decoded values (`bench/bags.py`)",
            "",
            f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} logical CPUs, load "
            f"{os.getloadavg()[0]:.1f} at the end",
            f"- Software: {versions()}",
            f"- Command: `PYTHONPATH={os.environ.get('PYTHONPATH', '')} {command}`",
            "",
            "Best of the runs, each in a child process: wall time (CPU time of all its threads, peak resident memory).",
            "The shared bags' chunks are bz2, most of what reading them costs: rosbags decompresses them with",
            "libbz2, tarnwell with its own decoder (1.4x libbz2; libbz2 where it gives up) on worker threads",
            "while the caller decodes. On a machine whose cores are busy the threads find none free, and the",
            "wall-time ratio of those bags falls toward the CPU-time ratio (at load 3-5 on the 2 cores, with libbz2 alone: 3.4x",
            "and 4.4x; the generated bag 5.7x).",
            "",
            table,
            "",
            END,
        ])
        target = Path(args.results)
        text = target.read_text() if target.exists() else ""
        if BEGIN in text:
            head, rest = text.split(BEGIN, 1)
            text = head + section + rest.split(END, 1)[1]
        else:
            mark = "<!-- end-to-end: bench/e2e.py writes from here to the end -->"
            head, sep, rest = text.partition(mark)
            text = head.rstrip("\n") + "\n\n" + section + "\n\n" + sep + rest if sep else text + "\n" + section + "\n"
        target.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
