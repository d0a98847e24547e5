#!/usr/bin/env python3
"""Decode every message of an MCAP recording with tarnwell.

    python3 examples/decode_example.py [recording.mcap ...]
    python3 examples/decode_example.py --write-sample sample.mcap

One `tarnwell.CdrCodec` is built per schema, the way an MCAP reader caches
one decoder per schema, and every message of every channel whose encoding the
module decodes goes through it. The program prints, per channel, the number
of messages and bytes, the decode time and one decoded sample, then the
decode failures grouped by kind.

With no recording given it writes a small sample recording first (some
hundreds of realistic ROS 2 messages: IMU, odometry, TF, laser scans, point
clouds, camera images and chatter, serialized by rosbags) to a temporary
folder and decodes that. Writing the sample needs the `rosbags` and `numpy`
packages; reading needs only `mcap`.
"""

from __future__ import annotations

import argparse
import array
import math
import os
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field

import tarnwell

# Schema encodings the module decodes, with the message encoding their
# payloads carry.
DECODABLE = {
    "ros2msg": "cdr",
    "ros2idl": "cdr",
    "omgidl": "cdr",
    "ros1msg": "ros1",
}


# ---------------------------------------------------------------- decoding


@dataclass
class ChannelStats:
    topic: str
    schema: str
    messages: int = 0
    bytes: int = 0
    seconds: float = 0.0
    failures: int = 0
    sample: object = None


@dataclass
class Report:
    channels: dict = field(default_factory=dict)  # channel id -> ChannelStats
    failures: Counter = field(default_factory=Counter)  # (kind, text) -> count
    skipped: Counter = field(default_factory=Counter)  # reason -> messages


def decode_recording(path: str, progress=sys.stderr) -> Report:
    from mcap.reader import make_reader

    report = Report()
    codecs: dict[int, tarnwell.CdrCodec | None] = {}
    with open(path, "rb") as stream:
        reader = make_reader(stream)
        total = _message_count(reader)
        stream.seek(0)
        reader = make_reader(stream)
        shown = time.monotonic()
        seen = 0
        for schema, channel, message in reader.iter_messages():
            seen += 1
            if time.monotonic() - shown > 1.0:
                shown = time.monotonic()
                _progress(progress, seen, total)

            if schema is None or DECODABLE.get(schema.encoding) != channel.message_encoding:
                encoding = schema.encoding if schema is not None else "no schema"
                report.skipped[f"{encoding} / {channel.message_encoding}"] += 1
                continue
            if schema.id not in codecs:
                try:
                    codecs[schema.id] = tarnwell.CdrCodec(schema.encoding, schema.data, schema.name)
                except ValueError as error:
                    codecs[schema.id] = None
                    report.failures[("schema", f"{schema.name}: {error}")] += 1
            codec = codecs[schema.id]
            if codec is None:
                report.skipped["schema not usable"] += 1
                continue

            stats = report.channels.get(channel.id)
            if stats is None:
                stats = report.channels[channel.id] = ChannelStats(channel.topic, schema.name)
            start = time.perf_counter()
            try:
                value = codec.decode(message.data)
            except tarnwell.UnsupportedMessage as error:
                stats.failures += 1
                report.failures[("unsupported", str(error))] += 1
                continue
            except ValueError as error:
                stats.failures += 1
                report.failures[("decode", str(error))] += 1
                continue
            finally:
                stats.seconds += time.perf_counter() - start
            stats.messages += 1
            stats.bytes += len(message.data)
            if stats.sample is None:
                stats.sample = value
        if total and seen > 2000:
            _progress(progress, seen, total)
            print(file=progress)
    return report


def _message_count(reader) -> int | None:
    try:
        summary = reader.get_summary()
    except Exception:  # a recording without a summary section
        return None
    if summary is None or summary.statistics is None:
        return None
    return summary.statistics.message_count


def _progress(stream, seen: int, total: int | None) -> None:
    text = f"decoded {seen:,} of {total:,} messages ({100 * seen / total:.0f}%)" if total else f"decoded {seen:,} messages"
    end = "\r" if stream.isatty() else "\n"
    print(text, end=end, file=stream, flush=True)


# ---------------------------------------------------------------- printing


def brief(value, depth: int = 0):
    """A short display of a decoded value: arrays and bytes by size, long
    lists and strings cut."""
    if isinstance(value, dict):
        if depth >= 3:
            return Raw("{...}")
        items = list(value.items())
        shown = {k: brief(v, depth + 1) for k, v in items[:8]}
        if len(items) > 8:
            shown["..."] = Raw(f"{len(items) - 8} more members")
        return shown
    if isinstance(value, list):
        shown = [brief(v, depth + 1) for v in value[:2]]
        return shown + [Raw(f"... ({len(value)} items)")] if len(value) > 2 else shown
    if isinstance(value, array.array):
        head = ", ".join(f"{v:.6g}" if isinstance(v, float) else str(v) for v in value[:4])
        more = ", ..." if len(value) > 4 else ""
        return Raw(f"array('{value.typecode}', [{head}{more}]) ({len(value)} items)")
    if isinstance(value, bytes):
        return Raw(f"<{len(value):,} bytes>")
    if isinstance(value, str) and len(value) > 40:
        return value[:37] + "..."
    return value


class Raw(str):
    def __repr__(self) -> str:
        return str(self)


def print_report(path: str, report: Report) -> None:
    print(f"\n{path}")
    header = f"{'topic':<22} {'schema':<32} {'messages':>8} {'bytes':>11} {'decode ms':>10} {'us/msg':>8}"
    print(header)
    print("-" * len(header))
    for stats in sorted(report.channels.values(), key=lambda s: s.topic):
        per = 1e6 * stats.seconds / max(stats.messages + stats.failures, 1)
        print(
            f"{stats.topic:<22} {stats.schema:<32} {stats.messages:>8,} {stats.bytes:>11,} "
            f"{1e3 * stats.seconds:>10.2f} {per:>8.1f}"
        )
    total = sum(s.messages for s in report.channels.values())
    print(f"{total:,} messages decoded")
    for reason, count in sorted(report.skipped.items()):
        print(f"{count:,} messages skipped: {reason}")

    print("\nOne decoded message per channel:")
    for stats in sorted(report.channels.values(), key=lambda s: s.topic):
        if stats.sample is not None:
            print(f"  {stats.topic}: {brief(stats.sample)}")

    print("\nDecode failures by kind:")
    if not report.failures:
        print("  none")
    for (kind, text), count in sorted(report.failures.items()):
        print(f"  {kind:<12} {count:>6,}  {text}")


# ---------------------------------------------------------------- sample recording


def write_sample(path: str, seconds: float = 3.0) -> int:
    """Writes a recording of realistic ROS 2 messages, as a robot's recorder
    would: one channel per topic, CDR payloads, ros2msg schemas. Returns the
    number of messages written."""
    import numpy as np
    from mcap.writer import Writer
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    rng = np.random.default_rng(20240611)
    T = store.types

    def stamp(t):
        sec = int(t)
        return T["builtin_interfaces/msg/Time"](sec=1_700_000_000 + sec, nanosec=int((t - sec) * 1e9))

    def header(t, frame):
        return T["std_msgs/msg/Header"](stamp=stamp(t), frame_id=frame)

    def vec(x, y, z):
        return T["geometry_msgs/msg/Vector3"](x=float(x), y=float(y), z=float(z))

    def quat(yaw):
        return T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=math.sin(yaw / 2), w=math.cos(yaw / 2))

    def imu(t):
        return T["sensor_msgs/msg/Imu"](
            header=header(t, "imu_link"),
            orientation=quat(0.1 * t),
            orientation_covariance=np.diag([1e-3] * 3).ravel(),
            angular_velocity=vec(*rng.normal(0, 0.01, 3)),
            angular_velocity_covariance=np.diag([1e-4] * 3).ravel(),
            linear_acceleration=vec(*rng.normal(0, 0.1, 2), 9.81),
            linear_acceleration_covariance=np.diag([1e-2] * 3).ravel(),
        )

    def odometry(t):
        pose = T["geometry_msgs/msg/Pose"](
            position=T["geometry_msgs/msg/Point"](x=math.cos(0.1 * t), y=math.sin(0.1 * t), z=0.0),
            orientation=quat(0.1 * t + math.pi / 2),
        )
        twist = T["geometry_msgs/msg/Twist"](linear=vec(0.1, 0, 0), angular=vec(0, 0, 0.1))
        return T["nav_msgs/msg/Odometry"](
            header=header(t, "odom"),
            child_frame_id="base_link",
            pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose, covariance=np.eye(6).ravel() * 0.01),
            twist=T["geometry_msgs/msg/TwistWithCovariance"](twist=twist, covariance=np.eye(6).ravel() * 0.02),
        )

    def tf(t):
        def transform(parent, child, x, yaw):
            return T["geometry_msgs/msg/TransformStamped"](
                header=header(t, parent),
                child_frame_id=child,
                transform=T["geometry_msgs/msg/Transform"](translation=vec(x, 0, 0.2), rotation=quat(yaw)),
            )

        return T["tf2_msgs/msg/TFMessage"](
            transforms=[
                transform("odom", "base_link", 0.1 * t, 0.1 * t),
                transform("base_link", "laser", 0.2, 0.0),
                transform("base_link", "camera", 0.15, 0.0),
            ]
        )

    def scan(t):
        n = 360
        ranges = (5 + np.sin(np.linspace(0, 8 * np.pi, n) + t) + rng.normal(0, 0.02, n)).astype(np.float32)
        return T["sensor_msgs/msg/LaserScan"](
            header=header(t, "laser"),
            angle_min=-math.pi,
            angle_max=math.pi,
            angle_increment=2 * math.pi / n,
            time_increment=0.0,
            scan_time=0.1,
            range_min=0.1,
            range_max=30.0,
            ranges=ranges,
            intensities=np.full(n, 100.0, dtype=np.float32),
        )

    def cloud(t):
        n = 2048
        points = np.zeros(n, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<f4")])
        angle = np.linspace(0, 2 * np.pi, n, dtype=np.float32)
        points["x"], points["y"] = 10 * np.cos(angle), 10 * np.sin(angle)
        points["z"] = rng.normal(0, 0.05, n)
        points["intensity"] = rng.uniform(0, 255, n)
        fields = [
            T["sensor_msgs/msg/PointField"](name=name, offset=4 * i, datatype=7, count=1)
            for i, name in enumerate(["x", "y", "z", "intensity"])
        ]
        return T["sensor_msgs/msg/PointCloud2"](
            header=header(t, "lidar"),
            height=1,
            width=n,
            fields=fields,
            is_bigendian=False,
            point_step=16,
            row_step=16 * n,
            data=np.frombuffer(points.tobytes(), dtype=np.uint8),
            is_dense=True,
        )

    def image(t):
        height, width = 120, 160
        pixels = rng.integers(0, 255, size=(height, width, 3), dtype=np.uint8)
        return T["sensor_msgs/msg/Image"](
            header=header(t, "camera"),
            height=height,
            width=width,
            encoding="rgb8",
            is_bigendian=0,
            step=3 * width,
            data=pixels.ravel(),
        )

    def chatter(t):
        return T["std_msgs/msg/String"](data=f"hello world {int(t * 10)}")

    topics = [
        # topic, type, rate in Hz, builder
        ("/imu", "sensor_msgs/msg/Imu", 100, imu),
        ("/odom", "nav_msgs/msg/Odometry", 50, odometry),
        ("/tf", "tf2_msgs/msg/TFMessage", 50, tf),
        ("/scan", "sensor_msgs/msg/LaserScan", 10, scan),
        ("/points", "sensor_msgs/msg/PointCloud2", 10, cloud),
        ("/camera/image_raw", "sensor_msgs/msg/Image", 5, image),
        ("/chatter", "std_msgs/msg/String", 10, chatter),
    ]

    events = []
    with open(path, "wb") as stream:
        writer = Writer(stream)
        writer.start(profile="ros2", library="tarnwell example")
        for topic, typename, rate, build in topics:
            schema_id = writer.register_schema(typename, "ros2msg", _ros2_definition(store, typename).encode())
            channel_id = writer.register_channel(topic, "cdr", schema_id)
            events += [(i / rate, channel_id, typename, build) for i in range(int(seconds * rate))]
        for t, channel_id, typename, build in sorted(events, key=lambda e: (e[0], e[1])):
            payload = bytes(store.serialize_cdr(build(t), typename))
            log_time = int((1_700_000_000 + t) * 1e9)
            writer.add_message(channel_id, log_time=log_time, data=payload, publish_time=log_time)
        writer.finish()
    return len(events)


def _ros2_definition(store, typename: str) -> str:
    """The schema text a ROS 2 recorder stores: the type's definition, then
    each dependency after a separator, named pkg/msg/Type."""
    text, _ = store.generate_msgdef(typename, ros_version=2)
    lines = []
    for line in text.split("\n"):
        if line.startswith("MSG: ") and line.count("/") == 1:
            package, name = line[5:].split("/")
            line = f"MSG: {package}/msg/{name}"
        lines.append(line)
    return "\n".join(lines)


# ---------------------------------------------------------------- main


def _missing_packages(names):
    import importlib.util

    return [name for name in names if importlib.util.find_spec(name) is None]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recordings", nargs="*", help="MCAP files (default: a generated sample)")
    parser.add_argument("--write-sample", metavar="PATH", help="only write the sample recording to PATH")
    args = parser.parse_args(argv)

    if args.write_sample:
        count = write_sample(args.write_sample)
        print(f"wrote {count} messages to {args.write_sample}")
        return 0

    paths = args.recordings
    missing = _missing_packages(["mcap"] + ([] if paths else ["rosbags", "numpy"]))
    if missing:
        print(
            f"this example needs {', '.join(missing)}: python3 -m pip install {' '.join(missing)}",
            file=sys.stderr,
        )
        return 2
    with tempfile.TemporaryDirectory() as folder:
        if not paths:
            sample = os.path.join(folder, "sample.mcap")
            count = write_sample(sample)
            print(f"no recording given: wrote a sample of {count} messages ({os.path.getsize(sample):,} bytes)")
            paths = [sample]
        for path in paths:
            print_report(path, decode_recording(path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
