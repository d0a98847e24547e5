"""Benchmark payloads: realistic messages written by an independent serializer.

Every message is built as a rosbags message object, serialized by rosbags
(ROS 2 CDR little-endian, and the ROS 1 serialization), and paired with its
concatenated message definition text as an MCAP schema record carries it.
The expected Python value of a full `decode` is derived from rosbags' own
deserialization of the same payload, so a decoder is checked against an
implementation that shares no code with it.
"""

from __future__ import annotations

import array
import math
import random
from dataclasses import dataclass, field
from typing import Any, Callable

from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from rosbags.typesys.base import Nodetype

SEPARATOR = "=" * 80

# Element kinds of numeric arrays: the `array` typecode a decoded array carries.
# uint8 arrays become `bytes`; bool and string arrays become lists.
TYPECODES = {
    "int8": "b",
    "int16": "h",
    "uint16": "H",
    "int32": "i",
    "uint32": "I",
    "int64": "q",
    "uint64": "Q",
    "float32": "f",
    "float64": "d",
}
BYTE_ARRAY_ELEMENTS = {"uint8"}


@dataclass
class Case:
    """One message type in one serialization, ready to decode."""

    key: str  # short label, e.g. "Imu"
    ros: int  # 1 or 2; 0 for an IDL schema
    typename: str  # rosbags name, pkg/msg/Type
    schema_name: str  # as an MCAP schema record names it
    schema_encoding: str  # "ros1msg", "ros2msg", "omgidl" or "ros2idl"
    schema_text: str
    payload: bytes
    expected: dict  # the value a full decode must return
    field_path: str  # one scalar leaf for decode_fields
    field_in_sequence: bool  # True when that leaf sits inside a sequence of structures
    expected_fields: dict
    array_heavy: bool
    extra: dict = field(default_factory=dict)

    @property
    def label(self) -> str:
        if self.schema_encoding == "omgidl":
            return f"{self.key} (IDL)"
        if self.schema_encoding == "ros2idl":
            return f"{self.key} (ros2idl)"
        return f"{self.key} (ROS {self.ros})"


# ---------------------------------------------------------------- definitions


def definition_text(typestore, typename: str, ros: int) -> str:
    """The concatenated definition: root, then each dependency after a separator.

    ROS 2 recordings name dependencies pkg/msg/Type in the MSG: lines, ROS 1
    recordings pkg/Type; field types are written pkg/Type in both.
    """
    text, _ = typestore.generate_msgdef(typename, ros_version=ros)
    if ros == 2:
        lines = []
        for line in text.split("\n"):
            if line.startswith("MSG: ") and line.count("/") == 1:
                pkg, name = line[5:].split("/")
                line = f"MSG: {pkg}/msg/{name}"
            lines.append(line)
        text = "\n".join(lines)
    return text


def schema_name_for(typename: str, ros: int) -> str:
    if ros == 1:
        pkg, _, name = typename.split("/")
        return f"{pkg}/{name}"
    return typename


# ---------------------------------------------------------------- message values


class Builder:
    """Builds message objects of one type store, filling unnamed fields with defaults."""

    def __init__(self, typestore, ros: int):
        self.ts = typestore
        self.ros = ros

    def default(self, desc) -> Any:
        import numpy as np

        kind, arg = desc
        if kind == Nodetype.BASE:
            name = arg[0]
            if name == "string":
                return ""
            if name == "bool":
                return False
            if name.startswith("float"):
                return 0.0
            return 0
        if kind == Nodetype.NAME:
            return self.msg(arg)
        sub, count = arg
        if sub[0] == Nodetype.BASE and sub[1][0] not in ("string", "bool"):
            dtype = {"byte": "uint8", "char": "uint8"}.get(sub[1][0], sub[1][0])
            return np.zeros(count if kind == Nodetype.ARRAY else 0, dtype=dtype)
        if kind == Nodetype.ARRAY:
            return [self.default(sub) for _ in range(count)]
        return []

    def msg(self, typename: str, **values) -> Any:
        fields = self.ts.fielddefs[typename][1]
        kwargs = {}
        for name, desc in fields:
            kwargs[name] = values.pop(name) if name in values else self.default(desc)
        if values:
            raise KeyError(f"{typename} has no fields {sorted(values)}")
        return self.ts.types[typename](**kwargs)

    # Common pieces.
    def stamp(self, rng: random.Random):
        return self.msg(
            "builtin_interfaces/msg/Time",
            sec=1_700_000_000 + rng.randrange(100_000),
            nanosec=rng.randrange(1_000_000_000),
        )

    def header(self, rng: random.Random, frame: str, seq: int = 0):
        values = {"stamp": self.stamp(rng), "frame_id": frame}
        if self.ros == 1:
            values["seq"] = seq or rng.randrange(1, 1_000_000)
        return self.msg("std_msgs/msg/Header", **values)

    def vector3(self, rng, scale=1.0):
        return self.msg(
            "geometry_msgs/msg/Vector3",
            x=rng.uniform(-scale, scale),
            y=rng.uniform(-scale, scale),
            z=rng.uniform(-scale, scale),
        )

    def point(self, rng, scale=10.0):
        return self.msg(
            "geometry_msgs/msg/Point",
            x=rng.uniform(-scale, scale),
            y=rng.uniform(-scale, scale),
            z=rng.uniform(-scale, scale),
        )

    def quaternion(self, rng):
        a, b, c, d = (rng.gauss(0, 1) for _ in range(4))
        n = math.sqrt(a * a + b * b + c * c + d * d) or 1.0
        return self.msg("geometry_msgs/msg/Quaternion", x=a / n, y=b / n, z=c / n, w=d / n)

    def pose(self, rng):
        return self.msg(
            "geometry_msgs/msg/Pose", position=self.point(rng), orientation=self.quaternion(rng)
        )

    def covariance(self, rng, n):
        import numpy as np

        cov = np.zeros(n * n, dtype="float64")
        for i in range(n):
            cov[i * n + i] = rng.uniform(1e-4, 1e-1)
        return cov

    def color(self, rng):
        import numpy as np

        r, g, b = (float(np.float32(rng.random())) for _ in range(3))
        return self.msg("std_msgs/msg/ColorRGBA", r=r, g=g, b=b, a=1.0)


def build_imu(b: Builder, rng):
    return b.msg(
        "sensor_msgs/msg/Imu",
        header=b.header(rng, "imu_link"),
        orientation=b.quaternion(rng),
        orientation_covariance=b.covariance(rng, 3),
        angular_velocity=b.vector3(rng, 0.5),
        angular_velocity_covariance=b.covariance(rng, 3),
        linear_acceleration=b.msg(
            "geometry_msgs/msg/Vector3",
            x=rng.gauss(0, 0.2),
            y=rng.gauss(0, 0.2),
            z=9.81 + rng.gauss(0, 0.05),
        ),
        linear_acceleration_covariance=b.covariance(rng, 3),
    )


def build_pose_stamped(b: Builder, rng):
    return b.msg("geometry_msgs/msg/PoseStamped", header=b.header(rng, "map"), pose=b.pose(rng))


def build_odometry(b: Builder, rng):
    return b.msg(
        "nav_msgs/msg/Odometry",
        header=b.header(rng, "odom"),
        child_frame_id="base_link",
        pose=b.msg(
            "geometry_msgs/msg/PoseWithCovariance", pose=b.pose(rng), covariance=b.covariance(rng, 6)
        ),
        twist=b.msg(
            "geometry_msgs/msg/TwistWithCovariance",
            twist=b.msg(
                "geometry_msgs/msg/Twist", linear=b.vector3(rng, 2.0), angular=b.vector3(rng, 1.0)
            ),
            covariance=b.covariance(rng, 6),
        ),
    )


TF_FRAMES = [
    ("map", "odom"),
    ("odom", "base_link"),
    ("base_link", "base_footprint"),
    ("base_link", "imu_link"),
    ("base_link", "laser"),
    ("base_link", "camera_link"),
    ("camera_link", "camera_color_optical_frame"),
    ("base_link", "wheel_left_link"),
    ("base_link", "wheel_right_link"),
    ("base_link", "gps_link"),
]


def build_tf(b: Builder, rng):
    transforms = [
        b.msg(
            "geometry_msgs/msg/TransformStamped",
            header=b.header(rng, parent),
            child_frame_id=child,
            transform=b.msg(
                "geometry_msgs/msg/Transform",
                translation=b.vector3(rng, 1.5),
                rotation=b.quaternion(rng),
            ),
        )
        for parent, child in TF_FRAMES
    ]
    return b.msg("tf2_msgs/msg/TFMessage", transforms=transforms)


def build_laser_scan(b: Builder, rng):
    import numpy as np

    n = 720
    ranges = np.array([rng.uniform(0.1, 30.0) for _ in range(n)], dtype="float32")
    intensities = np.array([rng.uniform(0.0, 3000.0) for _ in range(n)], dtype="float32")
    return b.msg(
        "sensor_msgs/msg/LaserScan",
        header=b.header(rng, "laser"),
        angle_min=-math.pi,
        angle_max=math.pi,
        angle_increment=2 * math.pi / n,
        time_increment=1.0 / (10 * n),
        scan_time=0.1,
        range_min=0.1,
        range_max=30.0,
        ranges=ranges,
        intensities=intensities,
    )


def build_point_cloud(b: Builder, rng):
    import numpy as np

    height, width, point_step = 64, 1024, 16  # x, y, z, intensity: float32 each -> 1 MiB
    nprng = np.random.default_rng(rng.randrange(2**32))
    points = nprng.normal(0.0, 8.0, size=(height * width, 4)).astype("float32")
    fields = [
        b.msg("sensor_msgs/msg/PointField", name=name, offset=4 * i, datatype=7, count=1)
        for i, name in enumerate(("x", "y", "z", "intensity"))
    ]
    return b.msg(
        "sensor_msgs/msg/PointCloud2",
        header=b.header(rng, "os_sensor"),
        height=height,
        width=width,
        fields=fields,
        is_bigendian=False,
        point_step=point_step,
        row_step=point_step * width,
        data=np.frombuffer(points.tobytes(), dtype="uint8"),
        is_dense=True,
    )


def build_image(b: Builder, rng):
    import numpy as np

    height, width = 480, 640
    nprng = np.random.default_rng(rng.randrange(2**32))
    data = nprng.integers(0, 256, size=height * width * 3, dtype="uint8")
    return b.msg(
        "sensor_msgs/msg/Image",
        header=b.header(rng, "camera_color_optical_frame"),
        height=height,
        width=width,
        encoding="rgb8",
        is_bigendian=0,
        step=width * 3,
        data=data,
    )


def build_diagnostics(b: Builder, rng):
    statuses = []
    for i in range(10):
        level = rng.choice([0, 0, 0, 1, 2])
        values = [
            b.msg("diagnostic_msgs/msg/KeyValue", key=key, value=value)
            for key, value in (
                ("temperature", f"{rng.uniform(30, 80):.1f} C"),
                ("voltage", f"{rng.uniform(11.5, 12.6):.2f} V"),
                ("uptime", f"{rng.randrange(100000)} s"),
                ("frame_rate", f"{rng.uniform(9.5, 30.0):.2f} Hz"),
                ("errors", str(rng.randrange(5))),
            )
        ]
        statuses.append(
            b.msg(
                "diagnostic_msgs/msg/DiagnosticStatus",
                level=level,
                name=f"robot/sensors/device_{i}",
                message=("OK", "Warning: high temperature", "Error: no data")[level],
                hardware_id=f"hw-{1000 + i}",
                values=values,
            )
        )
    return b.msg(
        "diagnostic_msgs/msg/DiagnosticArray", header=b.header(rng, ""), status=statuses
    )


def build_markers(b: Builder, rng):
    markers = []
    for i in range(20):
        kind = i % 4
        values = dict(
            header=b.header(rng, "map"),
            ns="planner",
            id=i,
            action=0,
            pose=b.pose(rng),
            scale=b.msg("geometry_msgs/msg/Vector3", x=0.2, y=0.2, z=0.2),
            color=b.color(rng),
            lifetime=b.msg("builtin_interfaces/msg/Duration", sec=0, nanosec=500_000_000),
            frame_locked=False,
        )
        if kind == 0:
            values["type"] = 2  # sphere
        elif kind == 1:
            values["type"] = 4  # line strip
            values["points"] = [b.point(rng) for _ in range(16)]
            values["colors"] = [b.color(rng) for _ in range(16)]
        elif kind == 2:
            values["type"] = 9  # text
            values["text"] = f"waypoint {i}: {rng.uniform(0, 100):.1f} m"
        else:
            values["type"] = 0  # arrow
        markers.append(b.msg("visualization_msgs/msg/Marker", **values))
    return b.msg("visualization_msgs/msg/MarkerArray", markers=markers)


# key, typename, builder, decode_fields leaf, leaf inside a sequence, array-heavy
MESSAGE_TYPES: list[tuple[str, str, Callable, str, bool, bool]] = [
    ("Imu", "sensor_msgs/msg/Imu", build_imu, "linear_acceleration.z", False, False),
    ("PoseStamped", "geometry_msgs/msg/PoseStamped", build_pose_stamped, "pose.orientation.w", False, False),
    ("Odometry", "nav_msgs/msg/Odometry", build_odometry, "twist.twist.angular.z", False, False),
    ("TFMessage", "tf2_msgs/msg/TFMessage", build_tf, "transforms.transform.translation.x", True, False),
    ("LaserScan", "sensor_msgs/msg/LaserScan", build_laser_scan, "range_max", False, False),
    ("PointCloud2", "sensor_msgs/msg/PointCloud2", build_point_cloud, "is_dense", False, True),
    ("Image", "sensor_msgs/msg/Image", build_image, "step", False, True),
    ("DiagnosticArray", "diagnostic_msgs/msg/DiagnosticArray", build_diagnostics, "header.stamp.sec", False, False),
    ("MarkerArray", "visualization_msgs/msg/MarkerArray", build_markers, "markers.id", True, False),
]

# Types made of sequences of structures and strings.
SEQUENCE_TYPES = {"TFMessage", "MarkerArray", "DiagnosticArray"}


# ---------------------------------------------------------------- expected values


def plain(typestore, typename: str, msg) -> dict:
    """The value `decode` returns for a message object of `typename`."""
    out = {}
    for name, desc in typestore.fielddefs[typename][1]:
        out[name] = plain_value(typestore, desc, getattr(msg, name))
    return out


def plain_value(typestore, desc, value):
    kind, arg = desc
    if kind == Nodetype.BASE:
        if arg[0] == "bool":
            return bool(value)
        if arg[0].startswith("float"):
            return float(value)
        if arg[0] == "string":
            return str(value)
        return int(value)
    if kind == Nodetype.NAME:
        return plain(typestore, arg, value)
    sub, _ = arg
    if sub[0] == Nodetype.BASE:
        elem = {"byte": "uint8", "char": "uint8"}.get(sub[1][0], sub[1][0])
        if elem in BYTE_ARRAY_ELEMENTS:
            return bytes(memoryview(value).cast("B"))
        if elem in TYPECODES:
            import numpy as np

            return array.array(TYPECODES[elem], np.asarray(value, dtype=elem).tobytes())
        return [plain_value(typestore, sub, v) for v in value]
    return [plain_value(typestore, sub, v) for v in value]


def select(value: Any, path: list[str], atomic_time: bool) -> Any:
    """The part of a full decode that `decode_fields` with one path keeps.

    ROS 1 `time`/`duration` members are single leaves on the wire: a path
    through one (header.stamp.sec) selects the whole {"sec", "nanosec"} value.
    """
    if isinstance(value, list):
        return [select(v, path, atomic_time) for v in value]
    head, rest = path[0], path[1:]
    if not rest or (atomic_time and _is_time(value[head])):
        return {head: value[head]}
    return {head: select(value[head], rest, atomic_time)}


def _is_time(value: Any) -> bool:
    return isinstance(value, dict) and list(value) == ["sec", "nanosec"]


def first_difference(got: Any, want: Any, where: str = "") -> str | None:
    """Path and description of the first place two decoded values differ, else None.

    Types, key order and values must all match.
    """
    if type(got) is not type(want):
        return f"{where or '<root>'}: {type(got).__name__} instead of {type(want).__name__}"
    if isinstance(want, dict):
        if list(got) != list(want):
            return f"{where or '<root>'}: keys {list(got)} instead of {list(want)}"
        for k in want:
            d = first_difference(got[k], want[k], f"{where}.{k}" if where else k)
            if d:
                return d
        return None
    if isinstance(want, list):
        if len(got) != len(want):
            return f"{where}: {len(got)} elements instead of {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            d = first_difference(g, w, f"{where}[{i}]")
            if d:
                return d
        return None
    if isinstance(want, array.array):
        if got.typecode != want.typecode:
            return f"{where}: array('{got.typecode}') instead of array('{want.typecode}')"
        if got != want:
            return f"{where}: array contents differ"
        return None
    if got != want:
        g, w = repr(got), repr(want)
        return f"{where}: {g[:60]} instead of {w[:60]}"
    return None


# ---------------------------------------------------------------- cases

_STORES = {2: Stores.ROS2_HUMBLE, 1: Stores.ROS1_NOETIC}


def build_cases(ros_versions=(2, 1), only: set[str] | None = None, seed: int = 20240611) -> list[Case]:
    cases = []
    for ros in ros_versions:
        ts = get_typestore(_STORES[ros])
        if "tf2_msgs/msg/TFMessage" not in ts.fielddefs:
            # Not every stock type store carries tf2_msgs; its definition is one line.
            ts.register(
                get_types_from_msg("geometry_msgs/TransformStamped[] transforms", "tf2_msgs/msg/TFMessage")
            )
        b = Builder(ts, ros)
        for key, typename, build, leaf, leaf_in_seq, heavy in MESSAGE_TYPES:
            if only and key not in only:
                continue
            rng = random.Random(f"{seed}/{key}")
            msg = build(b, rng)
            if ros == 2:
                payload = bytes(ts.serialize_cdr(msg, typename))
                back = ts.deserialize_cdr(payload, typename)
            else:
                payload = bytes(ts.serialize_ros1(msg, typename))
                back = ts.deserialize_ros1(payload, typename)
            expected = plain(ts, typename, back)
            cases.append(
                Case(
                    key=key,
                    ros=ros,
                    typename=typename,
                    schema_name=schema_name_for(typename, ros),
                    schema_encoding="ros2msg" if ros == 2 else "ros1msg",
                    schema_text=definition_text(ts, typename, ros),
                    payload=payload,
                    expected=expected,
                    field_path=leaf,
                    field_in_sequence=leaf_in_seq,
                    expected_fields=select(expected, leaf.split("."), ros == 1),
                    array_heavy=heavy,
                )
            )
    return cases
