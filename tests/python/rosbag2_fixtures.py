"""Small rosbag2 recordings written with Python's sqlite3: databases of the
shapes recorders wrote over the years (with and without a timestamp index,
with and without the message_definitions table) and bag folders with their
metadata.yaml."""

from __future__ import annotations

import sqlite3
import struct
from pathlib import Path

LE = b"\x00\x01\x00\x00"

# A type with one int32 member, and one using it with a stamp.
COUNT_MSG = "int32 n"
STAMPED_MSG = "builtin_interfaces/Time stamp\ntest_msgs/Count count"
TIME_MSG = "int32 sec\nuint32 nanosec"
SEPARATOR = "=" * 80
STAMPED_TEXT = f"{STAMPED_MSG}\n{SEPARATOR}\nMSG: builtin_interfaces/msg/Time\n{TIME_MSG}\n{SEPARATOR}\nMSG: test_msgs/msg/Count\n{COUNT_MSG}"


def count(n: int) -> bytes:
    return LE + struct.pack("<i", n)


def stamped(sec: int, nanosec: int, n: int) -> bytes:
    return LE + struct.pack("<iIi", sec, nanosec, n)


def write_definitions(folder: Path) -> Path:
    """A definitions folder laid out as pkg/msg/Type.msg for the types above."""
    for name, text in {
        "test_msgs/msg/Count": COUNT_MSG,
        "test_msgs/msg/Stamped": STAMPED_MSG.replace("test_msgs/Count", "Count"),
        "builtin_interfaces/msg/Time": TIME_MSG,
    }.items():
        path = folder.joinpath(*name.split("/")).with_suffix(".msg")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"# {name}\n{text}\n")
    return folder


def write_db3(
    path: Path,
    topics: list[tuple[int, str, str]],
    messages: list[tuple[int, int, bytes]],
    definitions: list[tuple[str, str, str]] | None = None,
    index: bool = True,
    distro: str | None = "humble",
) -> Path:
    """A rosbag2 SQLite file: `topics` as (id, name, type), `messages` as
    (topic id, timestamp, payload) in the order they are inserted, and with
    `definitions` a message_definitions table of (type, encoding, text)."""
    db = sqlite3.connect(path)
    db.executescript(
        """
        CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                            serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);
        CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL, timestamp INTEGER NOT NULL,
                              data BLOB NOT NULL);
        """
    )
    if index:
        db.execute("CREATE INDEX timestamp_idx ON messages (timestamp ASC)")
    if distro is not None:
        db.execute("CREATE TABLE schema(schema_version INTEGER PRIMARY KEY, ros_distro TEXT NOT NULL)")
        db.execute("INSERT INTO schema VALUES (3, ?)", (distro,))
    if definitions is not None:
        db.execute(
            "CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT NOT NULL, "
            "encoding TEXT NOT NULL, encoded_message_definition TEXT NOT NULL, type_description_hash TEXT NOT NULL)"
        )
        db.executemany(
            "INSERT INTO message_definitions(topic_type, encoding, encoded_message_definition, type_description_hash) "
            "VALUES (?, ?, ?, '')",
            definitions,
        )
    db.executemany("INSERT INTO topics VALUES (?, ?, ?, 'cdr', '')", topics)
    db.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", messages)
    db.commit()
    db.close()
    return path


def write_metadata(folder: Path, files: list[str], storage: str = "sqlite3", extra: str = "") -> Path:
    """metadata.yaml as recorders write it, listing `files`."""
    listed = "\n".join(f"    - {name}" for name in files)
    entries = "\n".join(f"    - path: {name}\n      message_count: 0" for name in files)
    (folder / "metadata.yaml").write_text(
        f"""rosbag2_bagfile_information:
  version: 5
  storage_identifier: {storage}
  duration:
    nanoseconds: 0
  starting_time:
    nanoseconds_since_epoch: 0
  message_count: 0
  topics_with_message_count:
    - topic_metadata:
        name: /count
        type: test_msgs/msg/Count
        serialization_format: cdr
        offered_qos_profiles: "- history: 3\\n  depth: 0\\n  reliability: 1"
      message_count: 0
  compression_format: ""
  compression_mode: ""
  relative_file_paths:
{listed}
  files:
{entries}
{extra}"""
    )
    return folder
