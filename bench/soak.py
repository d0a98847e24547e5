"""Soak: many decodes through the Python module with memory and reference
counts watched, then threads sharing one codec.

    PYTHONPATH=build/test python3 bench/soak.py              # 1,000,000 decodes, 8 threads x 20 s
    PYTHONPATH=build/test python3 bench/soak.py --quick      # 100,000 decodes, 8 threads x 3 s

Part 1 decodes real payloads (every ROS 2 message of many_types.mcap and
the first messages of a ROS 1 bag from ../shared/data/recordings) and
failing ones (each real payload cut short, with bytes flipped, a wrong
encapsulation, a wide string) in turn, `decode` and `decode_fields` alike,
and samples the resident set size as it goes: after a warm-up it must stay
flat. The reference counts of the codecs, payloads and path lists and the
number of objects the collector tracks must come back to where they were.

Part 2 runs eight threads on one shared codec per message type, each
decoding and failing in turn, while a logging handler on the library's
loggers decodes again from inside the record (re-entrantly) whenever a
protobuf codec built in a thread reports its type. Every call must return
the value the first call returned or raise the error it raised.

Exit status 1 when any of these checks fails.
"""

from __future__ import annotations

import argparse
import gc
import logging
import random
import sys
import threading
import time
from pathlib import Path

import tarnwell

RECORDINGS = Path(__file__).resolve().parents[2] / "shared" / "data" / "recordings"
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from protobuf_bytes import point_descriptor_set  # noqa: E402


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def real_cases():
    """(codec, payload, paths) for the recordings' messages, or a small
    fallback when ../shared is absent."""
    cases = []
    codecs = {}
    if RECORDINGS.is_dir():
        from mcap.reader import make_reader

        with open(RECORDINGS / "many_types.mcap", "rb") as stream:
            for schema, channel, message in make_reader(stream).iter_messages():
                key = (schema.encoding, schema.name)
                if key not in codecs:
                    codecs[key] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
                cases.append((codecs[key], message.data))
        from rosbags.rosbag1 import Reader

        with Reader(RECORDINGS / "robot_localization_jackal.bag") as reader:
            taken = {}
            for connection, _, raw in reader.messages():
                if taken.get(connection.topic, 0) >= 20:
                    continue
                taken[connection.topic] = taken.get(connection.topic, 0) + 1
                key = ("ros1msg", connection.msgtype)
                if key not in codecs:
                    codecs[key] = tarnwell.CdrCodec("ros1msg", connection.msgdef.data.encode(),
                                                    connection.msgtype)
                cases.append((codecs[key], raw))
    else:
        codec = tarnwell.CdrCodec("ros2msg", b"int32 a\nstring s\nfloat64[] v\n", "t/A")
        cases.append((codec, b"\x00\x01\x00\x00\x07\x00\x00\x00\x02\x00\x00\x00a\x00\x00\x00"
                             b"\x01\x00\x00\x00" + bytes(8)))
    return cases


def failing_payloads(payload: bytes, rng: random.Random) -> list[bytes]:
    flipped = bytearray(payload)
    for _ in range(4):
        if flipped:
            flipped[rng.randrange(len(flipped))] ^= 0xFF
    return [payload[: len(payload) // 2], bytes(flipped), b"\x00\x7f\x00\x00" + payload[4:], b""]


def first_leaf_paths(value, prefix="") -> list[str]:
    paths = []
    if isinstance(value, dict):
        for key, child in value.items():
            paths += first_leaf_paths(child, f"{prefix}.{key}" if prefix else key)[:2]
    elif prefix:
        paths.append(prefix)
    return paths[:3]


def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - every error kind is compared as it is
        return (type(e).__name__, str(e))


def soak_jobs(real, rng: random.Random):
    """(codec, payload, paths or None) for every real payload, whole and
    with a few paths, and for its failing variants."""
    jobs = []
    for codec, payload in real:
        jobs.append((codec, payload, None))
        jobs.append((codec, payload, first_leaf_paths(codec.decode(payload))))
        for bad in failing_payloads(payload, rng):
            jobs.append((codec, bad, None))
    wide = tarnwell.CdrCodec("ros2idl", b"module m { struct W { wstring w; }; };", "m/W")
    jobs.append((wide, b"\x00\x01\x00\x00" + bytes(8), None))
    return jobs


def soak(decodes: int) -> bool:
    real = real_cases()
    jobs = soak_jobs(real, random.Random(7))

    unique = {id(o): o for job in jobs for o in job if o is not None}
    watched = list(unique.values())
    del unique
    refs_before = [sys.getrefcount(o) for o in watched]
    gc.collect()
    objects_before = len(gc.get_objects())

    errors = 0
    samples = []
    warmup = decodes // 10
    start = time.perf_counter()
    for i in range(decodes):
        codec, payload, paths = jobs[i % len(jobs)]
        try:
            if paths is None:
                codec.decode(payload)
            else:
                codec.decode_fields(payload, paths)
        except (ValueError, tarnwell.UnsupportedMessage):
            errors += 1
        if i % (decodes // 20) == 0:
            samples.append(rss_kib())
    elapsed = time.perf_counter() - start
    samples.append(rss_kib())
    del codec, payload, paths  # the loop's last references

    gc.collect()
    objects_after = len(gc.get_objects())
    refs_after = [sys.getrefcount(o) for o in watched]
    after_warmup = [s for k, s in enumerate(samples) if k * (decodes // 20) >= warmup]
    growth = max(after_warmup) - min(after_warmup)
    print(f"soak: {decodes} decodes of {len(real)} real payloads and their failing variants "
          f"({len(jobs)} jobs, {errors} raised) in {elapsed:.1f} s, "
          f"{elapsed / decodes * 1e6:.2f} us per call")
    print(f"soak: RSS {samples[0]} KiB at start, {min(after_warmup)}..{max(after_warmup)} KiB "
          f"after warm-up (growth {growth} KiB), {samples[-1]} KiB at end")
    changed = [(type(o).__name__, b - a) for o, a, b in zip(watched, refs_before, refs_after) if a != b]
    ref_changes = len(changed)
    if changed:
        print(f"soak: changed reference counts: {changed[:10]}")
    print(f"soak: reference counts changed for {ref_changes} of {len(watched)} watched objects; "
          f"tracked objects {objects_before} -> {objects_after}")
    return growth < 2048 and ref_changes == 0 and abs(objects_after - objects_before) < 100


class ReentrantHandler(logging.Handler):
    """Decodes with the shared codec from inside a log record."""

    def __init__(self, codec, payload):
        super().__init__(logging.DEBUG)
        self.codec, self.payload, self.calls = codec, payload, 0
        self.count_lock = threading.Lock()

    def emit(self, record):
        self.codec.decode(self.payload)
        with self.count_lock:
            self.calls += 1


def threads(seconds: float, count: int = 8) -> bool:
    real = real_cases()
    rng = random.Random(11)
    jobs = []
    for codec, payload in real[:: max(1, len(real) // 40)]:
        jobs.append((codec, payload))
        jobs.append((codec, failing_payloads(payload, rng)[0]))
    expected = [outcome(lambda c=c, p=p: c.decode(p)) for c, p in jobs]
    handler = ReentrantHandler(*real[0])
    logger = logging.getLogger("brindle")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    schema = point_descriptor_set()

    calls = [0] * count
    mismatches = [0] * count
    deadline = time.perf_counter() + seconds

    def work(k):
        local = random.Random(k)
        while time.perf_counter() < deadline:
            for _ in range(200):
                j = local.randrange(len(jobs))
                codec, payload = jobs[j]
                if outcome(lambda: codec.decode(payload)) != expected[j]:
                    mismatches[k] += 1
                calls[k] += 1
            # A protobuf codec logs its resolved type at debug level; the
            # handler then decodes from inside the record.
            tarnwell.CdrCodec("protobuf", schema, "pkg.Point")
            calls[k] += 1

    pool = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - start
    logger.removeHandler(handler)
    print(f"threads: {count} threads sharing {len({id(c) for c, _ in jobs})} codecs for "
          f"{elapsed:.1f} s: {sum(calls)} calls, {sum(mismatches)} results differing from the "
          f"first call's, {handler.calls} re-entrant decodes from log records")
    return sum(mismatches) == 0 and handler.calls > 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--decodes", type=int)
    parser.add_argument("--seconds", type=float)
    args = parser.parse_args()
    decodes = args.decodes or (100_000 if args.quick else 1_000_000)
    seconds = args.seconds or (3.0 if args.quick else 20.0)
    ok = soak(decodes)
    ok = threads(seconds) and ok
    print("soak: PASS" if ok else "soak: FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
