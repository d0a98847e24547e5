"""The OMG IDL benchmark cases, each written by cyclonedds-idl in XCDR2.

ParameterEvent: a union-heavy message.

A parameter event as a DDS application would declare it in IDL: every
parameter's value is a union over six kinds (an enumeration discriminator,
arms from a boolean to a nested structure), the event's source is a union
switching on a boolean, and the whole is appendable, so that under XCDR2
each union and each sequence of them sits in a DHEADER. cyclonedds-idl (an
independent XCDR implementation) writes the payload from values built here,
and those values, in the shapes `decode` returns, are the reference.

Telemetry: a mutable type (every member in a parameter list with its id)
whose optional members are partly present, with nested appendable records.

Imu: sensor_msgs/msg/Imu through the "ros2idl" schema text a ROS 2 recorder
stores (rosidl's IDL of each type after a separator and an "IDL:" header),
its types appendable as rosidl leaves them, so every nested structure sits in
a DHEADER under XCDR2.
"""

from __future__ import annotations

import random
import types
from dataclasses import dataclass

from payloads import Case

IDL_TEXT = """\
module bench {
  enum ValueKind { NONE, FLAG, INTEGER, REAL, TEXT, POINT };
  @final struct Point { double x; double y; double z; };
  @appendable union Value switch (ValueKind) {
    case FLAG: boolean flag;
    case INTEGER: long long integer;
    case REAL: double real;
    case TEXT: string text;
    case POINT: Point point;
  };
  @appendable struct Parameter { string name; Value value; };
  @final union Source switch (boolean) { case TRUE: unsigned long pid; };
  @appendable struct ParameterEvent {
    unsigned long long stamp;
    string node;
    Source source;
    sequence<Parameter> changed;
    sequence<Parameter> deleted;
  };
};
"""
SCHEMA_NAME = "bench::ParameterEvent"


def _cyclone_types():
    """The same types as cyclonedds-idl classes."""
    import cyclonedds_idl.types as ct  # noqa: PLC0415
    from cyclonedds_idl import IdlEnum, IdlStruct, IdlUnion  # noqa: PLC0415
    from cyclonedds_idl.annotations import appendable, final  # noqa: PLC0415

    def new(name, base, annotations, decorate, **kwds):
        cls = types.new_class(
            name, (base,), {"typename": f"bench::{name}", **kwds},
            lambda ns: ns.update({"__annotations__": annotations}),
        )
        cls = decorate(cls)
        return cls if base is IdlUnion else dataclass(cls)

    kind = IdlEnum("ValueKind", ["NONE", "FLAG", "INTEGER", "REAL", "TEXT", "POINT"], start=0)
    kind.__idl_typename__ = "bench::ValueKind"
    point = new("Point", IdlStruct, {"x": ct.float64, "y": ct.float64, "z": ct.float64}, final)
    value = new("Value", IdlUnion, {
        "flag": ct.case[[kind.FLAG], bool],
        "integer": ct.case[[kind.INTEGER], ct.int64],
        "real": ct.case[[kind.REAL], ct.float64],
        "text": ct.case[[kind.TEXT], str],
        "point": ct.case[[kind.POINT], point],
    }, appendable, discriminator=kind)
    parameter = new("Parameter", IdlStruct, {"name": str, "value": value}, appendable)
    source = new("Source", IdlUnion, {"pid": ct.case[[True], ct.uint32]}, final, discriminator=bool)
    event = new("ParameterEvent", IdlStruct, {
        "stamp": ct.uint64, "node": str, "source": source,
        "changed": ct.sequence[parameter], "deleted": ct.sequence[parameter],
    }, appendable)
    return kind, point, value, parameter, source, event


def _parameter(rng: random.Random, i: int, t):
    kind, point, value, parameter, _, _ = t
    name = f"controller.joint_{i // 6}.{('enabled', 'limit', 'gain', 'mode', 'target', 'unset')[i % 6]}"
    pick = i % 6
    if pick == 0:
        flag = rng.random() < 0.5
        return parameter(name=name, value=value(flag=flag)), {"discriminator": 1, "flag": flag}
    if pick == 1:
        n = rng.randrange(-(2**40), 2**40)
        return parameter(name=name, value=value(integer=n)), {"discriminator": 2, "integer": n}
    if pick == 2:
        x = rng.uniform(-100.0, 100.0)
        return parameter(name=name, value=value(real=x)), {"discriminator": 3, "real": x}
    if pick == 3:
        text = rng.choice(("position", "velocity", "effort"))
        return parameter(name=name, value=value(text=text)), {"discriminator": 4, "text": text}
    if pick == 4:
        x, y, z = (rng.uniform(-2.0, 2.0) for _ in range(3))
        return (parameter(name=name, value=value(point=point(x, y, z))),
                {"discriminator": 5, "point": {"x": x, "y": y, "z": z}})
    # NONE: no arm on the wire
    return parameter(name=name, value=value(discriminator=kind.NONE, value=None)), {"discriminator": 0}


def build_idl_case(seed: int = 20240611) -> Case:
    t = _cyclone_types()
    event = t[5]
    source = t[4]
    rng = random.Random(f"{seed}/ParameterEvent")
    changed = [_parameter(rng, i, t) for i in range(36)]
    deleted = [_parameter(rng, 36 + 6 * i + 5, t) for i in range(4)]
    stamp = 1_700_000_000_000_000_000 + rng.randrange(10**9)
    message = event(
        stamp=stamp, node="/arm_controller", source=source(pid=4242),
        changed=[p for p, _ in changed], deleted=[p for p, _ in deleted],
    )
    payload = bytes(message.serialize(use_version_2=True))
    expected = {
        "stamp": stamp,
        "node": "/arm_controller",
        "source": {"discriminator": True, "pid": 4242},
        "changed": [{"name": p.name, "value": v} for p, v in changed],
        "deleted": [{"name": p.name, "value": v} for p, v in deleted],
    }
    return Case(
        key="ParameterEvent",
        ros=0,
        typename=SCHEMA_NAME,
        schema_name=SCHEMA_NAME,
        schema_encoding="omgidl",
        schema_text=IDL_TEXT,
        payload=payload,
        expected=expected,
        field_path="source.pid",
        field_in_sequence=False,
        expected_fields={"source": {"discriminator": True, "pid": 4242}},
        array_heavy=False,
        extra={"cyclone_type": event},
    )


# ---------------------------------------------------------------- Telemetry

TELEMETRY_IDL = """\
module bench {
  @final struct Vec3 { double x; double y; double z; };
  @appendable struct Reading { string sensor; Vec3 value; @optional double variance; };
  @mutable struct Telemetry {
    @id(1) unsigned long long stamp;
    @id(2) string source;
    @id(3) @optional Vec3 position;
    @id(4) @optional double battery;
    @id(5) @optional string note;
    @id(6) sequence<Reading> readings;
    @id(7) sequence<float> samples;
    @id(8) @optional sequence<long> codes;
  };
};
"""


def build_telemetry_case(seed: int = 20240611) -> Case:
    import array  # noqa: PLC0415
    from typing import Optional  # noqa: PLC0415

    import cyclonedds_idl.types as ct  # noqa: PLC0415
    from cyclonedds_idl import IdlStruct  # noqa: PLC0415
    from cyclonedds_idl.annotations import appendable, final, mutable  # noqa: PLC0415

    def new(name, annotations, decorate, ids=None):
        def body(ns):
            ns["__annotations__"] = annotations
            for member, value in (ids or {}).items():
                ns["__idl_field_annotations__"].setdefault(member, {})["id"] = value

        cls = types.new_class(name, (IdlStruct,), {"typename": f"bench::{name}"}, body)
        return dataclass(decorate(cls))

    vec3 = new("Vec3", {"x": ct.float64, "y": ct.float64, "z": ct.float64}, final)
    reading = new("Reading", {"sensor": str, "value": vec3, "variance": Optional[ct.float64]}, appendable)
    members = {
        "stamp": ct.uint64, "source": str, "position": Optional[vec3], "battery": Optional[ct.float64],
        "note": Optional[str], "readings": ct.sequence[reading], "samples": ct.sequence[ct.float32],
        "codes": Optional[ct.sequence[ct.int32]],
    }
    telemetry = new("Telemetry", members, mutable, {name: i + 1 for i, name in enumerate(members)})

    rng = random.Random(f"{seed}/Telemetry")
    readings, expected_readings = [], []
    for i in range(12):
        v = vec3(*(rng.uniform(-50.0, 50.0) for _ in range(3)))
        variance = rng.uniform(0.0, 1.0) if i % 3 else None
        readings.append(reading(f"sensor_{i}", v, variance))
        expected_readings.append({"sensor": f"sensor_{i}", "value": {"x": v.x, "y": v.y, "z": v.z},
                                  **({"variance": variance} if variance is not None else {})})
    samples = [rng.randrange(-4096, 4096) / 16 for _ in range(64)]  # exact in float32
    stamp = 1_700_000_000_000_000_000 + rng.randrange(10**9)
    message = telemetry(stamp=stamp, source="/rover/telemetry", position=vec3(1.5, -2.25, 0.125),
                        battery=None, note="nominal", readings=readings, samples=samples, codes=None)
    return Case(
        key="Telemetry",
        ros=0,
        typename="bench::Telemetry",
        schema_name="bench::Telemetry",
        schema_encoding="omgidl",
        schema_text=TELEMETRY_IDL,
        payload=bytes(message.serialize(use_version_2=True)),
        expected={
            "stamp": stamp, "source": "/rover/telemetry", "position": {"x": 1.5, "y": -2.25, "z": 0.125},
            "note": "nominal", "readings": expected_readings, "samples": array.array("f", samples),
        },
        field_path="note",
        field_in_sequence=False,
        expected_fields={"note": "nominal"},
        array_heavy=False,
        extra={"cyclone_type": telemetry},
    )


# ---------------------------------------------------------------- Imu (ros2idl)

_SEP = "=" * 80
IMU_IDL = f"""\
// generated from rosidl_adapter/resource/msg.idl.em
// with input from sensor_msgs/msg/Imu.msg
// generated code does not contain a copyright notice

#include "geometry_msgs/msg/Quaternion.idl"
#include "geometry_msgs/msg/Vector3.idl"
#include "std_msgs/msg/Header.idl"

module sensor_msgs {{
  module msg {{
    typedef double double__9[9];
    @verbatim (language="comment", text=
      "This is a message to hold data from an IMU (Inertial Measurement Unit)")
    struct Imu {{
      std_msgs::msg::Header header;
      geometry_msgs::msg::Quaternion orientation;
      @verbatim (language="comment", text=
        "Row major about x, y, z axes")
      double__9 orientation_covariance;
      geometry_msgs::msg::Vector3 angular_velocity;
      double__9 angular_velocity_covariance;
      geometry_msgs::msg::Vector3 linear_acceleration;
      double__9 linear_acceleration_covariance;
    }};
  }};
}};

{_SEP}
IDL: std_msgs/msg/Header
#include "builtin_interfaces/msg/Time.idl"

module std_msgs {{
  module msg {{
    struct Header {{
      builtin_interfaces::msg::Time stamp;
      string frame_id;
    }};
  }};
}};

{_SEP}
IDL: builtin_interfaces/msg/Time
module builtin_interfaces {{
  module msg {{
    struct Time {{
      int32 sec;
      uint32 nanosec;
    }};
  }};
}};

{_SEP}
IDL: geometry_msgs/msg/Quaternion
module geometry_msgs {{
  module msg {{
    struct Quaternion {{
      @default (value=0.0)
      double x;
      @default (value=0.0)
      double y;
      @default (value=0.0)
      double z;
      @default (value=1.0)
      double w;
    }};
  }};
}};

{_SEP}
IDL: geometry_msgs/msg/Vector3
module geometry_msgs {{
  module msg {{
    struct Vector3 {{
      double x;
      double y;
      double z;
    }};
  }};
}};
"""


def build_imu_case(seed: int = 20240611) -> Case:
    import array  # noqa: PLC0415

    import cyclonedds_idl.types as ct  # noqa: PLC0415
    from cyclonedds_idl import IdlStruct  # noqa: PLC0415
    from cyclonedds_idl.annotations import appendable  # noqa: PLC0415

    def new(name, annotations):
        cls = types.new_class(name.replace("/", "_"), (IdlStruct,), {"typename": name.replace("/", "::")},
                              lambda ns: ns.update({"__annotations__": annotations}))
        return dataclass(appendable(cls))

    time = new("builtin_interfaces/msg/Time", {"sec": ct.int32, "nanosec": ct.uint32})
    header = new("std_msgs/msg/Header", {"stamp": time, "frame_id": str})
    quaternion = new("geometry_msgs/msg/Quaternion", {k: ct.float64 for k in "xyzw"})
    vector3 = new("geometry_msgs/msg/Vector3", {k: ct.float64 for k in "xyz"})
    cov = ct.array[ct.float64, 9]
    imu = new("sensor_msgs/msg/Imu", {
        "header": header, "orientation": quaternion, "orientation_covariance": cov,
        "angular_velocity": vector3, "angular_velocity_covariance": cov,
        "linear_acceleration": vector3, "linear_acceleration_covariance": cov,
    })

    rng = random.Random(f"{seed}/IdlImu")
    q = [rng.uniform(-1.0, 1.0) for _ in range(4)]
    av = [rng.uniform(-3.0, 3.0) for _ in range(3)]
    la = [rng.uniform(-10.0, 10.0) for _ in range(3)]
    covs = [[rng.uniform(0.0, 0.1) for _ in range(9)] for _ in range(3)]
    message = imu(header(time(1_700_000_000, 123_456_789), "imu_link"), quaternion(*q), covs[0],
                  vector3(*av), covs[1], vector3(*la), covs[2])
    xyz = "xyz"
    return Case(
        key="Imu",
        ros=0,
        typename="sensor_msgs/msg/Imu",
        schema_name="sensor_msgs/msg/Imu",
        schema_encoding="ros2idl",
        schema_text=IMU_IDL,
        payload=bytes(message.serialize(use_version_2=True)),
        expected={
            "header": {"stamp": {"sec": 1_700_000_000, "nanosec": 123_456_789}, "frame_id": "imu_link"},
            "orientation": dict(zip("xyzw", q)),
            "orientation_covariance": array.array("d", covs[0]),
            "angular_velocity": dict(zip(xyz, av)),
            "angular_velocity_covariance": array.array("d", covs[1]),
            "linear_acceleration": dict(zip(xyz, la)),
            "linear_acceleration_covariance": array.array("d", covs[2]),
        },
        field_path="linear_acceleration.z",
        field_in_sequence=False,
        expected_fields={"linear_acceleration": {"z": la[2]}},
        array_heavy=False,
        extra={"cyclone_type": imu},
    )


IDL_CASES = {"ParameterEvent": build_idl_case, "Telemetry": build_telemetry_case, "Imu": build_imu_case}


def build_idl_cases(only=None) -> list:
    """The IDL cases whose keys `only` names (all without it)."""
    return [build() for key, build in IDL_CASES.items() if not only or key in only]
