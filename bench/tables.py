#!/usr/bin/env python3
"""Recording to Parquet: tarnwell's tables against a plain Python baseline.

    PYTHONPATH=build/bench:python python3 bench/tables.py [--copies 8] [--reps 5] [--no-dask]

Exports the sample recording of examples/decode_example.py (705 ROS 2
messages: IMU, odometry, TF, laser scans, point clouds, images, chatter) to
one Parquet file per topic, on one core, two ways, each split into stages
(best of --reps runs per stage):

- baseline: the `mcap` reader (iter_messages), the fastest peer decoder
  (mcap-ros2-support-fast's DecoderFactory), the decoded objects flattened
  into one dict per message by hand and pyarrow.Table.from_pylist per topic,
  pyarrow.parquet.write_table;
- tarnwell: the native reader alone (chunks read, decompressed and
  CRC-checked); reading, decoding and appending to typed columns in one C++
  pass (the reader's table filler); batches handed to pyarrow (Arrow C data
  interface), ParquetWriter; and the whole `export_parquet` call end to end.

`tarnwell decode` is CdrCodec.decode of every payload into Python values:
the C++ pass of decoding and column building together is set against it.
Then the Dask export of --copies copies of the sample on a LocalCluster of 1
and of 2 worker processes (one thread each).
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))


def best(fn, reps: int) -> float:
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# ---------------------------------------------------------------- baseline


def plain(value):
    if hasattr(value, "__slots__"):
        return {name: plain(getattr(value, name)) for name in value.__slots__}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, memoryview):
        return value.tobytes() if value.format in ("B", "b", "c") else value.tolist()
    if hasattr(value, "tolist"):
        return value.tolist()
    return value


def flat_row(message, prefix: str, row: dict) -> dict:
    for name in message.__slots__:
        value = getattr(message, name)
        if hasattr(value, "__slots__"):
            flat_row(value, f"{prefix}{name}.", row)
        else:
            row[prefix + name] = plain(value)
    return row


def baseline_stages(path: str, out: str, reps: int) -> dict[str, float]:
    import pyarrow as pa
    import pyarrow.parquet as pq
    from mcap.reader import make_reader
    from mcap_ros2_support_fast.decoder import DecoderFactory

    def read():
        with open(path, "rb") as stream:
            return list(make_reader(stream).iter_messages())

    messages = read()
    factory = DecoderFactory()
    decoders = {}
    for schema, channel, _ in messages:
        if schema.id not in decoders:
            decoders[schema.id] = factory.decoder_for(channel.message_encoding, schema)

    def decode():
        return [(channel.topic, decoders[schema.id](message.data), message) for schema, channel, message in messages]

    decoded = decode()

    def columns():
        rows: dict[str, list] = {}
        for topic, value, message in decoded:
            row = {"log_time": message.log_time, "publish_time": message.publish_time}
            rows.setdefault(topic, []).append(flat_row(value, "", row))
        return {topic: pa.Table.from_pylist(r) for topic, r in rows.items()}

    tables = columns()

    def write():
        for topic, table in tables.items():
            pq.write_table(table, os.path.join(out, topic.strip("/").replace("/", ".") + ".parquet"))

    return {
        "reading": best(read, reps),
        "decoding": best(decode, reps),
        "column building": best(columns, reps),
        "writing": best(write, reps),
    }


# ---------------------------------------------------------------- tarnwell


def tarnwell_stages(path: str, out: str, reps: int) -> dict[str, float]:
    import pyarrow.parquet as pq

    import tarnwell
    from tarnwell_mcap.parquet import export_parquet
    from tarnwell_mcap.recording import open_recording
    from tarnwell_mcap.tables import Options, make_builder, read_index, take_batches

    options = Options.make()
    index = read_index(path)

    def read():
        with open_recording(path) as recording:
            for _ in recording.messages():
                pass

    def builders():
        return {cid: make_builder(channel, options) for cid, channel in index.channels.items()}

    made = builders()

    def decode_native():
        # The native reader hands each payload to its channel's builder: one
        # C++ pass of reading, decoding and column building.
        nonlocal made
        made = builders()
        with open_recording(path) as recording:
            filler = recording.native.filler(lambda channel, schema: made.get(channel[0]))
            while filler.run(1 << 30):
                pass
        for builder in made.values():
            builder.flush()

    def handover():
        return {cid: take_batches(b) for cid, b in made.items()}

    decode_native()
    batches = handover()
    handover_time = 0.0
    for _ in range(reps):
        decode_native()
        start = time.perf_counter()
        batches = handover()
        handover_time = min(handover_time or 1e9, time.perf_counter() - start)

    def write():
        for cid, found in batches.items():
            topic = index.channels[cid].topic
            with pq.ParquetWriter(os.path.join(out, topic.strip("/").replace("/", ".") + ".parquet"), found[0].schema) as w:
                for batch in found:
                    w.write_batch(batch)

    # tarnwell's decode of the same payloads into Python values
    codecs = {}
    pairs = []
    with open_recording(path) as recording:
        for schema, _, message in recording.messages():
            if schema.id not in codecs:
                codecs[schema.id] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
            pairs.append((codecs[schema.id].decode, message.data))

    def decode_only():
        for decode, data in pairs:
            decode(data)

    export_dir = os.path.join(out, "export")
    return {
        "reading (native reader alone)": best(read, reps),
        "reading + decoding + column building": best(decode_native, reps),
        "handover to pyarrow": handover_time,
        "writing": best(write, reps),
        "end to end (export_parquet)": best(lambda: export_parquet(path, export_dir, overwrite=True), reps),
        "tarnwell decode (to Python values)": best(decode_only, reps),
    }


def payload_stats(path: str) -> tuple[int, int]:
    from mcap.reader import make_reader

    with open(path, "rb") as stream:
        sizes = [len(m.data) for _, _, m in make_reader(stream).iter_messages()]
    return len(sizes), sum(sizes)


# ---------------------------------------------------------------- Dask


def dask_export(paths: list[str], out: str, workers: int, reps: int) -> float:
    from distributed import Client, LocalCluster

    from tarnwell_mcap.dask import export_parquet

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, Client(cluster) as client:
        export_parquet(paths, out, client=client, overwrite=True)  # warm the workers
        return best(lambda: export_parquet(paths, out, client=client, overwrite=True), reps)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--copies", type=int, default=8, help="recordings in the Dask run")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the sample recording")
    parser.add_argument("--no-dask", action="store_true")
    args = parser.parse_args()

    from decode_example import write_sample

    folder = tempfile.mkdtemp(prefix="tarnwell-tables-")
    try:
        sample = os.path.join(folder, "sample.mcap")
        write_sample(sample, args.seconds)
        count, size = payload_stats(sample)
        base_out = os.path.join(folder, "base")
        ours_out = os.path.join(folder, "ours")
        os.makedirs(base_out)
        os.makedirs(ours_out)
        base = baseline_stages(sample, base_out, args.reps)
        ours = tarnwell_stages(sample, ours_out, args.reps)

        print(f"- Machine: {os.cpu_count()} logical CPUs, {platform.processor() or platform.machine()}; Python {platform.python_version()}")
        import mcap
        import pyarrow

        print(f"- pyarrow {pyarrow.__version__}, mcap {getattr(mcap, '__version__', '?')}; commit {git_commit()}")
        print(f"- Sample recording: {count} messages, {size / 1e6:.2f} MB of payload, {os.path.getsize(sample) / 1e6:.2f} MB file")
        print()
        print("| stage | baseline ms | µs/msg | tarnwell ms | µs/msg |")
        print("|---|---|---|---|---|")
        rows = [
            ("reading", base["reading"], ours["reading (native reader alone)"]),
            ("decoding", base["decoding"], None),
            ("column building", base["column building"], None),
            ("reading + decoding + column building (one C++ pass)", None, ours["reading + decoding + column building"]),
            ("handover to pyarrow", None, ours["handover to pyarrow"]),
            ("writing Parquet", base["writing"], ours["writing"]),
        ]
        for name, b, o in rows:
            print(f"| {name} | {fmt_ms(b)} | {fmt_us(b, count)} | {fmt_ms(o)} | {fmt_us(o, count)} |")
        base_total = sum(base.values())
        ours_total = ours["reading + decoding + column building"] + ours["handover to pyarrow"] + ours["writing"]
        print(f"| **sum of stages** | {fmt_ms(base_total)} | {fmt_us(base_total, count)} | {fmt_ms(ours_total)} | {fmt_us(ours_total, count)} |")
        e2e = ours["end to end (export_parquet)"]
        print(f"| end to end (`export_parquet`) | | | {fmt_ms(e2e)} | {fmt_us(e2e, count)} |")
        dec = ours["tarnwell decode (to Python values)"]
        print(f"| tarnwell decode to Python values (reference) | | | {fmt_ms(dec)} | {fmt_us(dec, count)} |")
        print()
        print(f"- Throughput: baseline {count / base_total:,.0f} msg/s, {size / base_total / 1e6:,.1f} MB/s; "
              f"tarnwell end to end {count / e2e:,.0f} msg/s, {size / e2e / 1e6:,.1f} MB/s "
              f"(**{base_total / e2e:.1f}x** the baseline)")
        print(f"- The mcap reader alone takes {base['reading'] / base_total:.0%} of the baseline "
              f"({1e6 * base['reading'] / count:.1f} µs/msg); tarnwell's native reader alone takes "
              f"{ours['reading (native reader alone)'] / e2e:.0%} of its export.")
        print(f"- Reading, decoding and column building in one pass cost "
              f"{ours['reading + decoding + column building'] / dec:.2f}x tarnwell's decode to Python values.")

        if not args.no_dask:
            copies = []
            for i in range(args.copies):
                copy = os.path.join(folder, f"run{i}.mcap")
                shutil.copyfile(sample, copy)
                copies.append(copy)
            from tarnwell_mcap.parquet import export_parquet

            single = best(lambda: export_parquet(copies, os.path.join(folder, "one"), partition=True, overwrite=True), args.reps)
            one = dask_export(copies, os.path.join(folder, "d1"), 1, args.reps)
            two = dask_export(copies, os.path.join(folder, "d2"), 2, args.reps)
            print()
            print(f"Dask export of {args.copies} copies ({args.copies * count:,} messages, "
                  f"{args.copies * size / 1e6:.1f} MB payload), LocalCluster, one thread per worker:")
            print()
            print("| run | ms | msg/s | speed-up |")
            print("|---|---|---|---|")
            print(f"| single process (`tarnwell_mcap.parquet`, partitioned) | {fmt_ms(single)} | {args.copies * count / single:,.0f} | |")
            print(f"| Dask, 1 worker | {fmt_ms(one)} | {args.copies * count / one:,.0f} | 1.00 |")
            print(f"| Dask, 2 workers | {fmt_ms(two)} | {args.copies * count / two:,.0f} | {one / two:.2f} |")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def fmt_ms(seconds: float | None) -> str:
    return "" if seconds is None else f"{1e3 * seconds:.1f}"


def fmt_us(seconds: float | None, count: int) -> str:
    return "" if seconds is None else f"{1e6 * seconds / count:.1f}"


def git_commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=HERE).stdout.strip()
    except OSError:
        return "?"


if __name__ == "__main__":
    sys.exit(main())
