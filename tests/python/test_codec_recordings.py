"""Every ROS 2 message of the real recordings beside the project, decoded and
compared with rosbags reading the same payload with types built from the same
schema text. Skipped when the recordings folder is absent (a user's checkout).
"""

from __future__ import annotations

import re

import pytest

import tarnwell
from support import (
    RECORDINGS,
    SQLITE_DEFINITIONS,
    expected_value,
    first_difference,
    mcap_messages,
    recording_files,
    ros1_schema_name,
)

pytestmark = pytest.mark.skipif(not RECORDINGS.is_dir(), reason="no recordings folder")

pytest.importorskip("mcap.reader")
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402

SEPARATOR = re.compile(r"^=+\s*$")


def full_name(name: str) -> str:
    """pkg/Type or pkg/msg/Type, as rosbags names types: pkg/msg/Type."""
    parts = name.split("/")
    return f"{parts[0]}/msg/{parts[-1]}" if len(parts) == 2 else name


def reference_store(schema_name: str, text: str):
    """A rosbags type store holding exactly the types of one schema text."""
    sections, current = [], []
    for line in text.splitlines():
        if SEPARATOR.match(line):
            sections.append(current)
            current = []
        else:
            current.append(line)
    sections.append(current)
    types = {}
    for i, lines in enumerate(sections):
        name = schema_name
        if i > 0:
            header = next(l for l in lines if l.startswith("MSG: "))
            name = header[5:].strip()
            lines = [l for l in lines if not l.startswith("MSG: ")]
        types.update(get_types_from_msg("\n".join(lines), full_name(name)))
    store = get_typestore(Stores.EMPTY)
    store.register(types)
    return store


# Raw service text ("---" between request and response) that rosbags cannot
# read; tarnwell reads it as one message of all the fields.
NO_REFERENCE = {"example_interfaces/srv/AddTwoInts_Event"}


def messages(file_name, wanted):
    """(schema, channel, message) of every ros2msg/CDR message whose schema
    name passes `wanted`."""
    for schema, channel, message in mcap_messages(RECORDINGS / file_name):
        if schema is None or schema.encoding != "ros2msg" or channel.message_encoding != "cdr":
            continue
        if wanted(schema.name):
            yield schema, channel, message


def compare(schema, message, codecs, stores):
    if schema.id not in codecs:
        codecs[schema.id] = tarnwell.CdrCodec("ros2msg", schema.data, schema.name)
        stores[schema.id] = reference_store(schema.name, schema.data.decode())
    store = stores[schema.id]
    typename = full_name(schema.name)
    want = expected_value(typename, store.deserialize_cdr(message.data, typename), store)
    return first_difference(codecs[schema.id].decode(message.data), want)


@pytest.mark.parametrize("file_name", recording_files("*.mcap"))
def test_every_ros2_message_matches_rosbags(file_name):
    codecs, stores = {}, {}
    checked = 0
    for schema, channel, message in messages(
        file_name, lambda name: name not in NO_REFERENCE
    ):
        found = compare(schema, message, codecs, stores)
        assert found is None, f"{channel.topic} ({schema.name}): {found}"
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("file_name", recording_files("*.mcap"))
def test_schemas_without_reference_still_decode(file_name):
    for schema, _, message in messages(file_name, lambda name: name in NO_REFERENCE):
        codec = tarnwell.CdrCodec("ros2msg", schema.data, schema.name)
        assert isinstance(codec.decode(message.data), dict)


@pytest.mark.parametrize("file_name", ["nebula_vlp32.db3", "nebula_ars548.db3"])
def test_rosbag2_sqlite_packets_match_rosbags(file_name):
    rosbag2 = pytest.importorskip("rosbags.rosbag2")
    checked = 0
    with rosbag2.Reader(RECORDINGS / file_name) as reader:
        for connection, _, raw in reader.messages():
            text = SQLITE_DEFINITIONS[connection.msgtype]
            store = reference_store(connection.msgtype, text)
            typename = connection.msgtype
            want = expected_value(typename, store.deserialize_cdr(raw, typename), store)
            codec = tarnwell.CdrCodec("ros2msg", text.encode(), typename)
            found = first_difference(codec.decode(raw), want)
            assert found is None, f"{file_name}: {found}"
            checked += 1
    assert checked > 0


@pytest.mark.parametrize("file_name", recording_files("*.bag"))
def test_every_ros1_message_matches_rosbags(file_name):
    rosbag1 = pytest.importorskip("rosbags.rosbag1")
    codecs, stores = {}, {}
    checked = 0
    with rosbag1.Reader(RECORDINGS / file_name) as reader:
        for connection, _, raw in reader.messages():
            typename = connection.msgtype  # pkg/msg/Type
            if connection.id not in codecs:
                text = connection.msgdef.data
                codecs[connection.id] = tarnwell.CdrCodec(
                    "ros1msg", text.encode(), ros1_schema_name(typename)
                )
                stores[connection.id] = reference_store(typename, text)
            store = stores[connection.id]
            want = expected_value(typename, store.deserialize_ros1(raw, typename), store, ros=1)
            found = first_difference(codecs[connection.id].decode(raw), want)
            assert found is None, f"{file_name} {connection.topic}: {found}"
            checked += 1
    assert checked > 0
