#!/usr/bin/env python3
"""The include graph of src/, folder by folder, held against the layers the
code is built in: a folder may include its own headers and those of the
layers below it, never those above.

    python3 scripts/layers.py          # the edges between folders, and any that run upwards
    python3 scripts/layers.py --dot    # the graph in Graphviz dot

Exit status 1 when an include runs upwards (or a folder is in no layer).
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"

# Lowest first. A folder's subfolders sit where they are listed.
LAYERS = [
    ["brindle"],                                         # errors, text, logging
    ["brindle/decode/schema", "brindle/decode/schema/idl"],  # the schema model and its parsers
    ["brindle/decode/wire", "brindle/decode/wire/cdr"],  # events, sinks, the walkers
    ["brindle/decode"],                                  # decoders and the factory
    ["brindle/decode/plan"],                             # decode plans over the decoders
    ["recording"],                                       # what every container reader shares
    ["recording/mcap", "recording/bag", "recording/rosbag2"],  # one folder per container
    ["recording/open"],                                  # the reader of any container
    ["columns", "jsonlines"],                            # Arrow columns, JSON text
    ["pyedge"],                                          # helpers of the Python edges
    ["tarnwell", "addon"],                               # the two extension modules
]
RANK = {folder: rank for rank, group in enumerate(LAYERS) for folder in group}
INCLUDE = re.compile(r'#include "([^"]+)"')


def edges() -> Counter[tuple[str, str]]:
    found: Counter[tuple[str, str]] = Counter()
    for path in sorted(SRC.rglob("*.[ch]pp")):
        folder = path.parent.relative_to(SRC).as_posix()
        for line in path.read_text(errors="replace").splitlines():
            m = INCLUDE.match(line)
            if m and "/" in m.group(1):
                target = m.group(1).rsplit("/", 1)[0]
                if target != folder:
                    found[(folder, target)] += 1
    return found


def main(argv: list[str]) -> int:
    found = edges()
    if "--dot" in argv:
        print("digraph includes {")
        for (a, b), n in sorted(found.items()):
            print(f'  "{a}" -> "{b}" [label={n}];')
        print("}")
        return 0
    bad = []
    for (a, b), n in sorted(found.items()):
        ra, rb = RANK.get(a), RANK.get(b)
        upward = ra is None or rb is None or rb > ra
        print(f"{'UP ' if upward else '   '}{a} -> {b} ({n})")
        if upward:
            bad.append((a, b))
    if bad:
        print(f"{len(bad)} include edge(s) run upwards or leave the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
