#!/usr/bin/env python3
"""Decode the messages of an MCAP recording with tarnwell.

    python3 examples/decode_example.py [recording.mcap ...]
    python3 examples/decode_example.py --write-sample sample.mcap

Reads each recording with `tarnwell_mcap.read_messages` (the add-on's
native reader, one `tarnwell.CdrCodec` per schema), and prints how many
messages each topic holds and the first one decoded.
`tarnwell info RECORDING` prints the full report: schemas, decode times and
failures by kind.

With no recording given it writes a small sample recording first (some
hundreds of realistic ROS 2 messages: IMU, odometry, TF, laser scans, point
clouds, camera images and chatter, serialized by rosbags) to a temporary
folder and decodes that. Writing the sample needs the `mcap`, `rosbags` and
`numpy` packages; reading needs nothing beyond tarnwell.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
from collections import Counter

from tarnwell_mcap.cli.info import brief


def decode_recording(path: str) -> tuple[Counter, dict]:
    """Messages per topic, and the first decoded message of each topic.
    Channels tarnwell does not decode, and payloads that fail, are left out."""
    from tarnwell_mcap import read_messages

    counts: Counter = Counter()
    first: dict = {}
    for schema, channel, message, value in read_messages(path, errors="skip"):
        counts[channel.topic] += 1
        first.setdefault(channel.topic, value)
    return counts, first


def print_summary(path: str, counts: Counter, first: dict) -> None:
    print(f"\n{path}: {sum(counts.values()):,} messages decoded")
    for topic in sorted(counts):
        print(f"  {topic} ({counts[topic]:,} messages): {brief(first[topic])!r}")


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
    missing = _missing_packages([] if paths else ["mcap", "rosbags", "numpy"])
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
            print_summary(path, *decode_recording(path))
    print("\nFor schemas, decode times and failures: tarnwell info RECORDING")
    return 0


if __name__ == "__main__":
    sys.exit(main())
