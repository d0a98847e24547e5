"""The decoders under test, behind one small interface.

Each `Contender` prepares a decoder for a case (`prepare`), which returns the
function to time and its extra argument, and offers the step that turns a
schema into a ready decoder (`construct`) for construction timings. A
contender that cannot serve a case raises `Unavailable` with the reason; the
table shows that instead of a time.
"""

from __future__ import annotations

import pickle
import sys
from dataclasses import dataclass
from typing import Any, Callable

from payloads import Case, first_difference


class Unavailable(Exception):
    """This decoder cannot decode this case (not installed, other ROS version, failed)."""


@dataclass
class Prepared:
    fn: Callable
    arg: Any  # the payload, or what the floor consumes
    extra: Any = None  # second positional argument, if the call takes one
    nargs: int = 1
    output: Any = None  # one decoded value, for the correctness checks


@dataclass
class SchemaRecord:
    """What an MCAP schema record holds, as the peers' decoder factories read it."""

    id: int
    name: str
    encoding: str
    data: bytes


def _schema(case: Case) -> SchemaRecord:
    return SchemaRecord(1, case.schema_name, case.schema_encoding, case.schema_text.encode())


# ---------------------------------------------------------------- tarnwell


class Tarnwell:
    def __init__(self):
        self.module = None
        self.error = None
        try:
            import tarnwell  # noqa: PLC0415

            self.module = tarnwell
            if not hasattr(tarnwell, "CdrCodec"):
                self.error = "module has no CdrCodec yet"
        except Exception as exc:  # noqa: BLE001
            self.error = f"import failed: {exc}"

    def construct(self, case: Case):
        if self.error:
            raise Unavailable(self.error)
        try:
            return self.module.CdrCodec(case.schema_encoding, case.schema_text.encode(), case.schema_name)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"CdrCodec failed: {exc}") from exc

    def builder(self, case: Case):
        """A call that builds a new codec for the case's schema, for construction timings."""
        self.construct(case)
        codec_type = self.module.CdrCodec
        args = (case.schema_encoding, case.schema_text.encode(), case.schema_name)
        return lambda: codec_type(*args)


class TarnwellDecode:
    name = "tarnwell decode"
    kind = "ours"

    def __init__(self, tw: Tarnwell):
        self.tw = tw

    def construct(self, case: Case):
        return self.tw.builder(case)

    def prepare(self, case: Case) -> Prepared:
        codec = self.tw.construct(case)
        try:
            out = codec.decode(case.payload)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode failed: {type(exc).__name__}: {exc}") from exc
        return Prepared(codec.decode, case.payload, output=out)


class TarnwellFields:
    name = "tarnwell decode_fields"
    kind = "ours"

    def __init__(self, tw: Tarnwell):
        self.tw = tw

    def prepare(self, case: Case) -> Prepared:
        codec = self.tw.construct(case)
        paths = [case.field_path]
        try:
            out = codec.decode_fields(case.payload, paths)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode_fields failed: {type(exc).__name__}: {exc}") from exc
        return Prepared(codec.decode_fields, case.payload, paths, 2, out)


# ---------------------------------------------------------------- peers


class McapRos2:
    name = "mcap-ros2-support"
    kind = "peer"
    module = "mcap_ros2.decoder"

    def _factory(self):
        try:
            mod = __import__(self.module, fromlist=["DecoderFactory"])
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"not installed ({exc})") from exc
        return mod.DecoderFactory

    def construct(self, case: Case):
        if case.ros != 2:
            raise Unavailable("ROS 2 only")
        factory = self._factory()
        schema = _schema(case)
        return lambda: factory().decoder_for("cdr", schema)

    def prepare(self, case: Case) -> Prepared:
        decoder = self.construct(case)()
        if decoder is None:
            raise Unavailable("no decoder for this schema")
        try:
            out = decoder(case.payload)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode failed: {exc}") from exc
        return Prepared(decoder, case.payload, output=out)


class McapRos2Fast(McapRos2):
    name = "mcap-ros2-support-fast"
    module = "mcap_ros2_support_fast.decoder"


class McapRos1:
    name = "mcap-ros1-support"
    kind = "peer"

    def construct(self, case: Case):
        if case.ros != 1:
            raise Unavailable("ROS 1 only")
        try:
            from mcap_ros1.decoder import DecoderFactory  # noqa: PLC0415
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"not installed ({exc})") from exc
        schema = _schema(case)

        def build():
            # Its generator imports each generated module from a new temporary
            # directory appended to sys.path; keep sys.path from growing.
            saved = list(sys.path)
            try:
                return DecoderFactory().decoder_for("ros1", schema)
            finally:
                sys.path[:] = saved

        return build

    def prepare(self, case: Case) -> Prepared:
        decoder = self.construct(case)()
        try:
            out = decoder(case.payload)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode failed: {exc}") from exc
        return Prepared(decoder, case.payload, output=out)


_TIME_TYPES = (
    ("builtin_interfaces/msg/Time", "int32 sec\nuint32 nanosec"),
    ("builtin_interfaces/msg/Duration", "int32 sec\nuint32 nanosec"),
)


class Rosbags:
    name = "rosbags"
    kind = "peer"

    def construct(self, case: Case):
        if case.ros == 0:
            raise Unavailable("ROS message definitions only")
        try:
            from rosbags.typesys import get_types_from_msg  # noqa: PLC0415
            from rosbags.typesys.store import Typestore  # noqa: PLC0415
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"not installed ({exc})") from exc

        def build():
            store = Typestore()
            if case.ros == 1:
                # ROS 1 definitions use the built-in time and duration, which
                # rosbags maps onto these two structures.
                for name, text in _TIME_TYPES:
                    store.register(get_types_from_msg(text, name))
            store.register(get_types_from_msg(case.schema_text, case.typename))
            store.get_msgdef(case.typename)  # generates the (de)serializer code
            return store

        return build

    def prepare(self, case: Case) -> Prepared:
        store = self.construct(case)()
        fn = store.deserialize_cdr if case.ros == 2 else store.deserialize_ros1
        try:
            out = fn(case.payload, case.typename)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode failed: {exc}") from exc
        return Prepared(fn, case.payload, case.typename, 2, out)


class CycloneIdl:
    """cyclonedds-idl's own reader, over the types that wrote the IDL case."""

    name = "cyclonedds-idl"
    kind = "peer"

    def prepare(self, case: Case) -> Prepared:
        cls = case.extra.get("cyclone_type")
        if cls is None:
            raise Unavailable("IDL schemas only")
        try:
            out = cls.deserialize(case.payload)
        except Exception as exc:  # noqa: BLE001
            raise Unavailable(f"decode failed: {exc}") from exc
        return Prepared(cls.deserialize, case.payload, output=out)


# ---------------------------------------------------------------- floors


class PickleFloor:
    """Rebuilding the decoded value from pickle: CPython's fastest generic object builder."""

    name = "pickle.loads floor"
    kind = "floor"

    def __init__(self, tw: Tarnwell):
        self.tw = tw

    def prepare(self, case: Case) -> Prepared:
        value = case.expected
        try:
            decoded = self.tw.construct(case).decode(case.payload)
            if first_difference(decoded, case.expected) is None:
                value = decoded
        except Exception:  # noqa: BLE001
            pass  # until tarnwell decodes right, the identical expected value stands in
        blob = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        return Prepared(pickle.loads, blob, output=None)


def _copy(payload: bytes) -> bytes:
    return bytes(memoryview(payload))


class CopyFloor:
    """One plain copy of the payload: what any decoder returning owned bytes must pay."""

    name = "payload copy floor"
    kind = "floor"

    def prepare(self, case: Case) -> Prepared:
        if not case.array_heavy:
            raise Unavailable("array-heavy types only")
        return Prepared(_copy, case.payload)


def contenders(tw: Tarnwell) -> list:
    return [
        TarnwellDecode(tw),
        TarnwellFields(tw),
        McapRos2(),
        McapRos2Fast(),
        Rosbags(),
        McapRos1(),
        CycloneIdl(),
        PickleFloor(tw),
        CopyFloor(),
    ]


PEERS = ("mcap-ros2-support", "mcap-ros2-support-fast", "rosbags", "mcap-ros1-support", "cyclonedds-idl")


# ---------------------------------------------------------------- peer value check


def peer_leaf(obj: Any, path: str) -> Any:
    """Follow a dotted path through a peer's message objects; sequences give lists."""
    parts = path.split(".")
    for i, part in enumerate(parts):
        if isinstance(obj, list):
            return [peer_leaf(o, ".".join(parts[i:])) for o in obj]
        if not hasattr(obj, part) and part in _GENPY_TIME:
            part = _GENPY_TIME[part]  # genpy's time type names its members secs, nsecs
        obj = getattr(obj, part)
    return obj


_GENPY_TIME = {"sec": "secs", "nanosec": "nsecs"}


def expected_leaf(value: Any, path: str) -> Any:
    for i, part in enumerate(path.split(".")):
        if isinstance(value, list):
            rest = ".".join(path.split(".")[i:])
            return [expected_leaf(v, rest) for v in value]
        value = value[part]
    return value
