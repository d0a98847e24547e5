"""Codec construction time for the concatenated dds-types-test IDL corpus
(helpers first, then every file in name order: one 94 KB schema text), and
the decode time of a map of 1,000 string keys against dict(zip(...)) over the
two lists the same decoder builds.

    python3 bench/idl_construct.py [ROOT ...]

Compare two builds by running it alternately with each on PYTHONPATH.
"""

from __future__ import annotations

import logging
import struct
import sys
import time
from pathlib import Path

logging.disable(logging.CRITICAL)

IDL = Path(__file__).resolve().parents[2] / "shared" / "data" / "idl" / "dds-types-test" / "IDL"


def best_of(fn, rounds=9, budget=0.3):
    times = []
    for _ in range(rounds):
        n, start = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            if time.perf_counter() - start > budget:
                break
        times.append((time.perf_counter() - start) / n)
    times.sort()
    return times[0], times[len(times) // 2]


def main() -> None:
    files = sorted(IDL.glob("helpers/*.idl")) + sorted(IDL.glob("*.idl"))
    text = "\n".join(p.read_text() for p in files).encode()
    roots = sys.argv[1:] or ["ShortStruct", "MapStringInnerStructureHelper"]
    import tarnwell

    for root in roots:
        lo, mid = best_of(lambda: tarnwell.CdrCodec("omgidl", text, root))
        print(f"construct {len(text)} B corpus, root {root:30s} min {lo * 1e3:6.3f} ms  "
              f"median {mid * 1e3:6.3f} ms")
    n = 1000
    keys = [f"key_{i:05d}" for i in range(n)]
    strings = b"".join(struct.pack("<I", len(k) + 1) + k.encode() + b"\0" + bytes((-(len(k) + 1)) % 4)
                       for k in keys)
    values = struct.pack(f"<{n}i", *range(n))
    as_map = tarnwell.CdrCodec("omgidl", b"@final struct T { map<string, long> m; };", "T")
    as_lists = tarnwell.CdrCodec(
        "omgidl", b"@final struct T { sequence<string> k; sequence<long> v; };", "T")
    map_payload = b"\x00\x01\x00\x00" + struct.pack("<I", n) + b"".join(
        struct.pack("<I", len(k) + 1) + k.encode() + b"\0" + bytes((-(len(k) + 1)) % 4)
        + struct.pack("<i", i) for i, k in enumerate(keys))
    lists_payload = b"\x00\x01\x00\x00" + struct.pack("<I", n) + strings + struct.pack("<I", n) + values
    assert as_map.decode(map_payload)["m"] == dict(zip(keys, range(n)))

    def via_lists():
        d = as_lists.decode(lists_payload)
        return dict(zip(d["k"], d["v"]))

    assert via_lists() == dict(zip(keys, range(n)))
    for _ in range(1):
        m_lo, m_mid = best_of(lambda: as_map.decode(map_payload))
        l_lo, l_mid = best_of(via_lists)
        print(f"map of {n} string keys: decode {m_mid * 1e6:7.1f} us, lists + dict(zip) "
              f"{l_mid * 1e6:7.1f} us, ratio {m_mid / l_mid:4.2f} (medians)")


if __name__ == "__main__":
    main()
