#!/usr/bin/env python3
"""rosbag2 SQLite files to decoded values: tarnwell against rosbags' reader
with its own deserializer, and tarnwell's two ways to the rows (the SQLite C
library inside the native reader, or Python's sqlite3 module feeding the
codec).

    PYTHONPATH=build/bench:python python3 bench/rosbag2.py                # a generated ~1 GB file
    PYTHONPATH=build/bench:python python3 bench/rosbag2.py --size-mb 100  # smaller
    PYTHONPATH=build/bench:python python3 bench/rosbag2.py --shared       # the shared .db3 files too

Every way reads every message in timestamp order and builds its values:
- `rosbags`: `rosbags.rosbag2.Reader(path).messages()` and
  `typestore.deserialize_cdr(raw, msgtype)` per message;
- `tarnwell (SQLite C library)`: `read_messages(path)`: the native reader
  steps one statement and lends each payload to the codec;
- `tarnwell (Python sqlite3)`: `sqlite3` opened read-only and immutable,
  `SELECT topic_id, timestamp, data ... ORDER BY timestamp, id`, and the
  topic's `CdrCodec.decode` per row.
Times are seconds for the whole file (best of --reps runs, the file in the
page cache after a first reading), and the ratio to rosbags.

The generated recording is a robot's usual mix, by rate: IMU at 100 Hz,
odometry and TF at 20 Hz, a 32-beam lidar's packets (VelodyneScan, 10 Hz)
and a small point cloud (10 Hz), or (--mix structured) its structured topics
alone; --by-type adds decoding alone per type. Its definitions are stored in the
message_definitions table, as recorders from Iron on keep them. It is
written once to --dir (default: a temporary folder) and reused when --keep
leaves it there.

Not part of the test run: timings on a shared machine are noise unless
compared within one run.
"""

from __future__ import annotations

import argparse
import gc
import os
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SHARED = ROOT.parent / "shared" / "data" / "recordings"
DEFINITIONS = ROOT / "tests" / "python" / "definitions"

SEPARATOR = "=" * 80
# The shared databases' types and the lidar packets of the generated file,
# which the standard type store lacks.
EXTRA_TYPES = {
    "velodyne_msgs/msg/VelodyneScan": "std_msgs/Header header\nvelodyne_msgs/VelodynePacket[] packets",
    "velodyne_msgs/msg/VelodynePacket": "builtin_interfaces/Time stamp\nuint8[1206] data",
    "nebula_msgs/msg/NebulaPackets": "std_msgs/Header header\nnebula_msgs/NebulaPacket[] packets",
    "nebula_msgs/msg/NebulaPacket": "builtin_interfaces/Time stamp\nuint8[] data",
}


def typestore():
    from rosbags.typesys import Stores, get_types_from_msg, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    types = {}
    for name, text in EXTRA_TYPES.items():
        types.update(get_types_from_msg(text, name))
    store.register(types)
    return store


def definition(store, typename: str) -> str:
    """The text a recorder stores: the type's, then its dependencies named
    pkg/msg/Type."""
    text, _ = store.generate_msgdef(typename, ros_version=2)
    out = []
    for line in text.split("\n"):
        if line.startswith("MSG: ") and line.count("/") == 1:
            package, name = line[5:].split("/")
            line = f"MSG: {package}/msg/{name}"
        out.append(line)
    return "\n".join(out)


def payloads(store, typename: str, count: int, rng: random.Random) -> list[bytes]:
    """A few distinct messages of `typename`, serialized by rosbags."""
    import numpy as np

    types = store.types
    Time = types["builtin_interfaces/msg/Time"]
    Header = types["std_msgs/msg/Header"]
    out = []
    for i in range(count):
        header = Header(stamp=Time(sec=i, nanosec=rng.randrange(10**9)), frame_id="base_link")
        if typename == "sensor_msgs/msg/Imu":
            Q, V = types["geometry_msgs/msg/Quaternion"], types["geometry_msgs/msg/Vector3"]
            cov = np.array([rng.random() for _ in range(9)], dtype=np.float64)
            msg = types[typename](header=header, orientation=Q(x=0.0, y=0.0, z=rng.random(), w=1.0),
                                  orientation_covariance=cov, angular_velocity=V(x=rng.random(), y=0.0, z=0.1),
                                  angular_velocity_covariance=cov, linear_acceleration=V(x=0.0, y=0.0, z=9.81),
                                  linear_acceleration_covariance=cov)
        elif typename == "nav_msgs/msg/Odometry":
            g = types
            pose = g["geometry_msgs/msg/PoseWithCovariance"](
                pose=g["geometry_msgs/msg/Pose"](position=g["geometry_msgs/msg/Point"](x=rng.random(), y=1.0, z=0.0),
                                                 orientation=g["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)),
                covariance=np.array([rng.random() for _ in range(36)]))
            twist = g["geometry_msgs/msg/TwistWithCovariance"](
                twist=g["geometry_msgs/msg/Twist"](linear=g["geometry_msgs/msg/Vector3"](x=1.0, y=0.0, z=0.0),
                                                   angular=g["geometry_msgs/msg/Vector3"](x=0.0, y=0.0, z=0.2)),
                covariance=np.array([rng.random() for _ in range(36)]))
            msg = g[typename](header=header, child_frame_id="base_link", pose=pose, twist=twist)
        elif typename == "tf2_msgs/msg/TFMessage":
            g = types
            transforms = [
                g["geometry_msgs/msg/TransformStamped"](
                    header=header, child_frame_id=f"link_{k}",
                    transform=g["geometry_msgs/msg/Transform"](
                        translation=g["geometry_msgs/msg/Vector3"](x=rng.random(), y=0.0, z=0.0),
                        rotation=g["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)))
                for k in range(4)
            ]
            msg = g[typename](transforms=transforms)
        elif typename == "sensor_msgs/msg/PointCloud2":
            g = types
            fields = [g["sensor_msgs/msg/PointField"](name=n, offset=4 * k, datatype=7, count=1)
                      for k, n in enumerate("xyz")] + [g["sensor_msgs/msg/PointField"](name="intensity", offset=12,
                                                                                         datatype=7, count=1)]
            points = 2000
            data = np.frombuffer(rng.randbytes(16 * points), dtype=np.uint8)
            msg = g[typename](header=header, height=1, width=points, fields=fields, is_bigendian=False,
                              point_step=16, row_step=16 * points, data=data, is_dense=True)
        else:  # velodyne_msgs/msg/VelodyneScan
            Packet = types["velodyne_msgs/msg/VelodynePacket"]
            packets = [Packet(stamp=Time(sec=i, nanosec=k), data=np.frombuffer(rng.randbytes(1206), dtype=np.uint8))
                       for k in range(76)]
            msg = types[typename](header=header, packets=packets)
        out.append(bytes(store.serialize_cdr(msg, typename)))
    return out


# (topic, type, period in milliseconds) of each mix: a robot's usual topics,
# and its structured ones alone (no lidar packets, no point clouds).
MIXES = {
    "robot": [
        ("/imu", "sensor_msgs/msg/Imu", 10),
        ("/odom", "nav_msgs/msg/Odometry", 50),
        ("/tf", "tf2_msgs/msg/TFMessage", 50),
        ("/velodyne_packets", "velodyne_msgs/msg/VelodyneScan", 100),
        ("/points", "sensor_msgs/msg/PointCloud2", 100),
    ],
    "structured": [
        ("/imu", "sensor_msgs/msg/Imu", 10),
        ("/odom", "nav_msgs/msg/Odometry", 50),
        ("/tf", "tf2_msgs/msg/TFMessage", 50),
    ],
}
MIX = MIXES["robot"]


def generate(path: Path, size_mb: int) -> None:
    """A rosbag2 SQLite file of about `size_mb` MB holding the mix MIX."""
    store = typestore()
    rng = random.Random(7)
    pools = {typename: payloads(store, typename, 16, rng) for _, typename, _ in MIX}
    per_second = sum(sum(map(len, pools[t])) / len(pools[t]) * 1000 / period for _, t, period in MIX)
    seconds = int(size_mb * 1e6 / per_second) + 1
    path.unlink(missing_ok=True)
    db = sqlite3.connect(path)
    db.executescript(
        """
        PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
        CREATE TABLE schema(schema_version INTEGER PRIMARY KEY, ros_distro TEXT NOT NULL);
        CREATE TABLE metadata(id INTEGER PRIMARY KEY, metadata_version INTEGER NOT NULL, metadata TEXT NOT NULL);
        CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                            serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL,
                            type_description_hash TEXT NOT NULL);
        CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT NOT NULL, encoding TEXT NOT NULL,
                                         encoded_message_definition TEXT NOT NULL, type_description_hash TEXT NOT NULL);
        CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL, timestamp INTEGER NOT NULL,
                              data BLOB NOT NULL);
        CREATE INDEX timestamp_idx ON messages (timestamp ASC);
        INSERT INTO schema VALUES (4, 'jazzy');
        """
    )
    for i, (topic, typename, _) in enumerate(MIX, 1):
        db.execute("INSERT INTO topics VALUES (?, ?, ?, 'cdr', '', '')", (i, topic, typename))
        db.execute("INSERT INTO message_definitions(topic_type, encoding, encoded_message_definition, "
                   "type_description_hash) VALUES (?, 'ros2msg', ?, '')", (typename, definition(store, typename)))
    start = 1_700_000_000 * 10**9
    rows = []
    for ms in range(seconds * 1000):
        for i, (_, typename, period) in enumerate(MIX, 1):
            if ms % period == 0:
                pool = pools[typename]
                rows.append((i, start + ms * 10**6 + i, pool[(ms // period) % len(pool)]))
        if len(rows) > 20000:
            db.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", rows)
            rows.clear()
    db.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


# ---------------------------------------------------------------- the ways


def by_rosbags(path: Path, definitions: Path | None) -> int:
    from rosbags.rosbag2 import Reader

    store = STORE
    n = 0
    with Reader(path) as reader:
        for connection, _, raw in reader.messages():
            store.deserialize_cdr(raw, connection.msgtype)
            n += 1
    return n


def by_native(path: Path, definitions: Path | None) -> int:
    from tarnwell_mcap import read_messages

    n = 0
    for _ in read_messages(path, definitions=definitions):
        n += 1
    return n


def by_python_sqlite(path: Path, definitions: Path | None) -> int:
    """tarnwell's codecs on rows from Python's sqlite3 module."""
    import tarnwell
    from tarnwell_mcap.definitions import definitions_in

    uri = f"file:{path.resolve()}?mode=ro&immutable=1"
    db = sqlite3.connect(uri, uri=True)
    codecs = {}
    stored = {}
    if db.execute("SELECT 1 FROM sqlite_master WHERE name='message_definitions'").fetchone():
        stored = {t: (e, d) for t, e, d in db.execute(
            "SELECT topic_type, encoding, encoded_message_definition FROM message_definitions")}
    for tid, typename in db.execute("SELECT id, type FROM topics"):
        encoding, text = stored.get(typename) or definitions_in((str(definitions),)).text(typename)
        codecs[tid] = tarnwell.CdrCodec(encoding, text.encode(), typename).decode
    n = 0
    for tid, _, data in db.execute("SELECT topic_id, timestamp, data FROM messages ORDER BY timestamp, id"):
        codecs[tid](data)
        n += 1
    db.close()
    return n


WAYS = [("rosbags", by_rosbags), ("tarnwell (SQLite C library)", by_native), ("tarnwell (Python sqlite3)", by_python_sqlite)]


def timed(way, path: Path, definitions: Path | None, reps: int) -> tuple[float, int]:
    best, count = float("inf"), 0
    for _ in range(reps):
        gc.collect()
        gc.disable()
        started = time.perf_counter()
        count = way(path, definitions)
        best = min(best, time.perf_counter() - started)
        gc.enable()
    return best, count


def by_type(path: Path) -> None:
    """Decoding alone, per type: the payloads of each topic in memory (up to
    2000), decoded by each decoder, values dropped as they come."""
    import tarnwell

    db = sqlite3.connect(f"file:{path.resolve()}?mode=ro&immutable=1", uri=True)
    stored = dict(db.execute("SELECT topic_type, encoded_message_definition FROM message_definitions"))
    print(f"  {'type':<32} {'messages':>9} {'bytes':>7} {'tarnwell us':>12} {'rosbags us':>11} {'ratio':>6}")
    for tid, typename in db.execute("SELECT id, type FROM topics ORDER BY id").fetchall():
        count = db.execute("SELECT COUNT(*) FROM messages WHERE topic_id = ?", (tid,)).fetchone()[0]
        datas = [d for (d,) in db.execute("SELECT data FROM messages WHERE topic_id = ? LIMIT 2000", (tid,))]
        decode = tarnwell.CdrCodec("ros2msg", stored[typename].encode(), typename).decode
        ours = timed(lambda *_: [decode(d) and None for d in datas], path, None, 3)[0] / len(datas)
        theirs = timed(lambda *_: [STORE.deserialize_cdr(d, typename) and None for d in datas], path, None, 3)[0] / len(datas)
        print(f"  {typename:<32} {count:>9,} {len(datas[0]):>7,} {1e6 * ours:>12.1f} {1e6 * theirs:>11.1f} {theirs / ours:>5.1f}x")
    db.close()


def measure(label: str, path: Path, definitions: Path | None, reps: int) -> None:
    print(f"\n{label}: {path.name}, {path.stat().st_size / 1e6:,.1f} MB")
    results = {}
    for name, way in WAYS:
        results[name] = timed(way, path, definitions, reps)
    base = results["rosbags"][0]
    print(f"  {'way':<30} {'messages':>10} {'seconds':>9} {'us/msg':>8} {'vs rosbags':>11}")
    for name, (seconds, count) in results.items():
        print(f"  {name:<30} {count:>10,} {seconds:>9.3f} {1e6 * seconds / max(count, 1):>8.1f} {base / seconds:>10.1f}x")


STORE = None


def main(argv: list[str]) -> int:
    global STORE, MIX
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=1024, help="size of the generated file (default 1024)")
    parser.add_argument("--dir", type=Path, help="where the generated file is written (default: a temporary folder)")
    parser.add_argument("--keep", action="store_true", help="leave the generated file in --dir for the next run")
    parser.add_argument("--reps", type=int, default=2, help="runs per way, the best kept (default 2)")
    parser.add_argument("--mix", choices=sorted(MIXES), default="robot",
                        help="the topics of the generated file (default robot: with lidar packets and point clouds)")
    parser.add_argument("--by-type", action="store_true", help="also decoding alone, per type of the generated file")
    parser.add_argument("--shared", action="store_true", help="also the shared .db3 files (their definitions from "
                        "tests/python/definitions)")
    args = parser.parse_args(argv)
    MIX = MIXES[args.mix]
    import rosbags
    import tarnwell

    STORE = typestore()
    print(f"Python {sys.version.split()[0]}, SQLite {sqlite3.sqlite_version} (Python's), "
          f"rosbags {getattr(rosbags, '__version__', '?')}, tarnwell {tarnwell.__version__} from {tarnwell.__file__}")
    if args.shared and SHARED.is_dir():
        for path in sorted(SHARED.glob("*.db3")):
            measure("shared", path, DEFINITIONS, max(args.reps, 5))
    folder = args.dir or Path(tempfile.mkdtemp(prefix="tarnwell-rosbag2-"))
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"generated_{args.mix}_{args.size_mb}mb.db3"
    try:
        if not path.exists():
            started = time.perf_counter()
            generate(path, args.size_mb)
            print(f"\nwrote {path} in {time.perf_counter() - started:.1f} s")
        by_native(path, None)  # into the page cache
        measure(f"generated ({args.mix} mix)", path, None, args.reps)
        if args.by_type:
            by_type(path)
    finally:
        if not args.keep:
            path.unlink(missing_ok=True)
            if args.dir is None:
                os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
