#!/usr/bin/env python3
"""A large recording end to end: memory and time of every entry point.

    PYTHONPATH=build/bench:python python3 bench/big.py              # 1 GB, written once to build/bench/
    PYTHONPATH=build/bench:python python3 bench/big.py --size 200   # MB

Writes (once, kept in build/bench/) a recording of about `--size` MB: the
messages of the ROS 2 sample of examples/decode_example.py repeated with
advancing times, zstd chunks of 4 MiB, with a summary. Then runs each entry
point in a child process and reports its wall time and peak resident memory
(ru_maxrss): `info --no-decode` (summary and message indexes only), the
native reader alone, `read_messages`, `cat` to /dev/null, `read_tables`
and `export`; `decode alone` is timed on the first messages in memory and
scaled to the file, and the `mcap` reader with the fastest peer's factory on
a prefix, scaled likewise.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CHILD = r'''
import json, resource, sys, time
kind, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
n = 0
if kind == "native":
    from tarnwell_mcap.recording import open_recording
    with open_recording(path) as r:
        for _ in r.messages():
            n += 1
elif kind == "read_messages":
    from tarnwell_mcap import read_messages
    for _ in read_messages(path):
        n += 1
elif kind == "tables":
    from tarnwell_mcap.tables import read_tables
    tables = read_tables(path)
    n = sum(t.num_rows for t in tables.values())
elif kind.startswith("cli:"):
    import io, contextlib, os
    from tarnwell_mcap.cli import main
    args = json.loads(kind[4:])
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        status = main([a.replace("{path}", path) for a in args])
    n = status
elif kind == "peer":
    from mcap.reader import make_reader
    factory = json.loads(sys.argv[3])
    module = __import__(factory, fromlist=["DecoderFactory"])
    limit = int(sys.argv[4])
    with open(path, "rb") as stream:
        for _ in make_reader(stream, decoder_factories=[module.DecoderFactory()]).iter_decoded_messages():
            n += 1
            if n >= limit:
                break
elif kind == "decode":
    import tarnwell
    from tarnwell_mcap.recording import open_recording
    limit = int(sys.argv[3])
    pairs, codecs = [], {}
    with open_recording(path) as r:
        for s, c, m in r.messages():
            key = (s.encoding, s.name, s.data)
            if key not in codecs:
                codecs[key] = tarnwell.CdrCodec(s.encoding, s.data, s.name).decode
            pairs.append((codecs[key], m.data))
            if len(pairs) >= limit:
                break
    start = time.perf_counter()
    for decode, payload in pairs:
        decode(payload)
    n = len(pairs)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "n": n, "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''


def write_big(path: Path, megabytes: int) -> None:
    spec = importlib.util.spec_from_file_location("decode_example", ROOT / "examples" / "decode_example.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    from mcap.reader import make_reader
    from mcap.writer import CompressionType, Writer

    with tempfile.TemporaryDirectory() as folder:
        sample = Path(folder) / "sample.mcap"
        example.write_sample(str(sample), seconds=10.0)
        with open(sample, "rb") as stream:
            reader = make_reader(stream)
            summary = reader.get_summary()
            messages = [(channel.topic, message.log_time, message.data) for _, channel, message in reader.iter_messages()]
    span = messages[-1][1] - messages[0][1] + 1
    target = megabytes << 20
    with open(path, "wb") as out:
        writer = Writer(out, chunk_size=4 << 20, compression=CompressionType.ZSTD)
        writer.start(profile="ros2", library="tarnwell bench/big.py")
        schema_ids = {sid: writer.register_schema(s.name, s.encoding, s.data) for sid, s in summary.schemas.items()}
        channel_ids = {
            c.topic: writer.register_channel(c.topic, c.message_encoding, schema_ids[c.schema_id])
            for c in summary.channels.values()
        }
        written, lap = 0, 0
        while written < target:
            for topic, log_time, data in messages:
                t = log_time + lap * span
                writer.add_message(channel_ids[topic], log_time=t, publish_time=t, data=data)
                written += len(data)
            lap += 1
        writer.finish()


def child(kind: str, path: Path, *extra: str) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(path), *extra], capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        raise SystemExit(f"{kind} failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", type=int, default=1024, help="megabytes of payload (default 1024)")
    args = ap.parse_args()
    path = ROOT / "build" / "bench" / f"big-{args.size}.mcap"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"writing {path} ...", file=sys.stderr)
        write_big(path, args.size)
    size = path.stat().st_size
    # Read through once so that every entry point finds the file in the page
    # cache: the first one timed would otherwise pay the disk for all.
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass
    native = child("native", path)
    messages = native["n"]
    rows = [("native reader alone", native)]
    rows.append(("read_messages", child("read_messages", path)))
    sample = min(messages, 20_000)
    decode = child("decode", path, str(sample))
    decode_scaled = {"seconds": decode["seconds"] * messages / decode["n"], "n": messages, "rss_mb": decode["rss_mb"]}
    rows.append((f"decode alone (timed on {decode['n']:,}, scaled)", decode_scaled))
    rows.append(("info --no-decode", child('cli:' + json.dumps(["info", "--no-decode", "{path}"]), path)))
    rows.append(("cat > /dev/null", child('cli:' + json.dumps(["cat", "{path}"]), path)))
    rows.append(("read_tables", child("tables", path)))
    with tempfile.TemporaryDirectory() as out:
        rows.append(("export", child('cli:' + json.dumps(["export", "{path}", "--out", out]), path)))
    prefix = min(messages, 5_000)
    for peer in ("mcap_ros2_support_fast.decoder", "mcap_ros2.decoder"):
        try:
            found = child("peer", path, json.dumps(peer), str(prefix))
        except SystemExit:
            continue
        scaled = {"seconds": found["seconds"] * messages / found["n"], "n": messages, "rss_mb": found["rss_mb"]}
        rows.append((f"mcap reader + {peer.split('.')[0]} (first {found['n']:,}, scaled)", scaled))
    print(f"{path.name}: {size / 1e6:,.0f} MB, {messages:,} messages\n")
    print("| entry point | seconds | µs per message | peak RSS (MB) |")
    print("|---|---|---|---|")
    for label, r in rows:
        print(f"| {label} | {r['seconds']:.3f} | {1e6 * r['seconds'] / messages:.2f} | {r['rss_mb']:,.0f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
