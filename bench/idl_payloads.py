"""The OMG IDL benchmark case: a union-heavy message written by cyclonedds-idl.

A parameter event as a DDS application would declare it in IDL: every
parameter's value is a union over six kinds (an enumeration discriminator,
arms from a boolean to a nested structure), the event's source is a union
switching on a boolean, and the whole is appendable, so that under XCDR2
each union and each sequence of them sits in a DHEADER. cyclonedds-idl (an
independent XCDR implementation) writes the payload from values built here,
and those values, in the shapes `decode` returns, are the reference.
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
