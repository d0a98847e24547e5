"""Columns filled by decode plans against columns filled by the walker.

A TableBuilder fills its rows with the plan compiled for its schema where
the plan covers it, and with the event walker otherwise (plans=False makes
the walker fill every row). Both must give the same batches, value for
value and type for type: random messages of every type of rosbags' ROS 2
and ROS 1 stores (both byte orders), XCDR2 payloads of an independent
encoder, every message of the shared MCAP recordings, truncated payloads
mixed in (a row the plan hands back is decoded by the walker, a failed one
leaves no trace), with and without field selections and timestamps.
"""

from __future__ import annotations

import random
import zlib

import pytest

pa = pytest.importorskip("pyarrow")

from support import (  # noqa: E402
    RECORDINGS,
    ROS1_STORE,
    STORE,
    definition_text,
    mcap_messages,
    random_message,
    recording_files,
    ros1_definition_text,
    ros1_schema_name,
)

from tarnwell_mcap import _native  # noqa: E402
from tarnwell_mcap.tables import take_batches  # noqa: E402


def tables(encoding, text, name, payloads, fields=None, timestamps=False):
    """The table of `payloads` built with plans and with the walker alone,
    and the failures each counted."""
    out = []
    for plans in (True, False):
        try:
            builder = _native.TableBuilder(encoding, text, name, fields, timestamps, 1 << 20, 64 << 20, plans)
        except ValueError:
            return None
        for i, payload in enumerate(payloads):
            builder.append(payload, i, i)
        builder.flush()
        batches = take_batches(builder)
        out.append((pa.Table.from_batches(batches) if batches else None, builder.failures(), builder.rows))
    return out


def assert_same(encoding, text, name, payloads, label, fields=None, timestamps=False):
    found = tables(encoding, text, name, payloads, fields, timestamps)
    if found is None:
        return  # the schema gives no columns (recursive types, a reserved name)
    (planned, planned_failures, planned_rows), (walked, walked_failures, walked_rows) = found
    assert planned_rows == walked_rows, label
    assert planned_failures == walked_failures, label
    if walked is None:
        assert planned is None, label
        return
    assert planned.schema.equals(walked.schema), label
    assert planned.to_pylist() == walked.to_pylist(), label


def with_cuts(payloads, rng):
    """The payloads with a few truncated ones among them."""
    out = []
    for payload in payloads:
        out.append(payload)
        if len(payload) > 8 and rng.random() < 0.3:
            out.append(payload[: rng.randrange(4, len(payload))])
    return out


ROS2_TYPES = sorted(STORE.fielddefs)
ROS1_TYPES = sorted(t for t in ROS1_STORE.fielddefs if not t.startswith("builtin_interfaces/"))


@pytest.mark.parametrize("typename", ROS2_TYPES)
def test_random_ros2_messages(typename):
    rng = random.Random(zlib.crc32(typename.encode()))
    text = definition_text(typename).encode()
    messages = [random_message(rng, typename) for _ in range(3)]
    payloads = [bytes(STORE.serialize_cdr(m, typename, little_endian=le)) for m in messages for le in (True, False)]
    payloads = with_cuts(payloads, rng)
    assert_same("ros2msg", text, typename, payloads, typename)
    assert_same("ros2msg", text, typename, payloads, typename, timestamps=True)
    first = STORE.fielddefs[typename][1]
    if first:
        assert_same("ros2msg", text, typename, payloads, typename, fields=[first[0][0], first[-1][0]])


@pytest.mark.parametrize("typename", ROS1_TYPES)
def test_random_ros1_messages(typename):
    rng = random.Random(zlib.crc32(typename.encode()) + 1)
    text = ros1_definition_text(typename).encode()
    name = ros1_schema_name(typename)
    messages = [random_message(rng, typename, store=ROS1_STORE) for _ in range(3)]
    payloads = with_cuts([bytes(ROS1_STORE.serialize_ros1(m, typename)) for m in messages], rng)
    assert_same("ros1msg", text, name, payloads, typename)
    assert_same("ros1msg", text, name, payloads, typename, timestamps=True)


@pytest.mark.skipif(not RECORDINGS.is_dir(), reason="needs ../shared/data/recordings")
@pytest.mark.parametrize("file_name", recording_files("*.mcap"))
def test_every_message_of_the_mcap_recordings(file_name):
    by_schema = {}
    for schema, channel, message in mcap_messages(RECORDINGS / file_name):
        by_schema.setdefault((schema.encoding, schema.data, schema.name), []).append(message.data)
    for (encoding, data, name), payloads in by_schema.items():
        assert_same(encoding, data, name, payloads, f"{file_name}: {name}")
        assert_same(encoding, data, name, payloads, f"{file_name}: {name}", timestamps=True)


def test_xcdr2_payloads_of_an_independent_encoder():
    pytest.importorskip("cyclonedds_idl")
    from cyclonedds_idl._support import Endianness
    from xcdr2_support import XCDR2_TYPES, random_message as xcdr2_message

    for typename in XCDR2_TYPES:
        rng = random.Random(zlib.crc32(typename.encode()))
        payloads = []
        for _ in range(2):
            message, _ = xcdr2_message(rng, typename)
            payloads += [message.serialize(use_version_2=True, endianness=e) for e in (Endianness.Little, Endianness.Big)]
        assert_same("ros2msg", definition_text(typename).encode(), typename, payloads, typename)
