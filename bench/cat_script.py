#!/usr/bin/env python3
"""The ten-line baseline `tarnwell cat` is held against: the `mcap` package's
reader with a pure-Python decoder factory (mcap-ros2-support) and json.dumps,
one line per message. Bytes and arrays become lists, as `cat` writes them.

    python3 bench/cat_script.py RECORDING > /dev/null
"""
import json, sys
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory

def plain(v):
    if hasattr(v, "__slots__"): return {k: plain(getattr(v, k)) for k in v.__slots__}
    if isinstance(v, (list, tuple)): return [plain(x) for x in v]
    if isinstance(v, (bytes, bytearray)): return list(v)
    return v

with open(sys.argv[1], "rb") as f:
    for s, c, m, v in make_reader(f, decoder_factories=[DecoderFactory()]).iter_decoded_messages():
        print(json.dumps({"topic": c.topic, "log_time": m.log_time, "publish_time": m.publish_time, "message": plain(v)}))
