"""`tarnwell cat`: decoded messages as JSON lines."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable

import tarnwell
from tarnwell_mcap.cli import CliError
from tarnwell_mcap.cli.common import (
    READ_ERRORS,
    Progress,
    add_definitions_argument,
    add_time_arguments,
    check_topics,
    definition_folders,
    expected_messages,
    open_recording,
    raise_unknown_topics,
    split_list,
    stderr_note,
    time_bounds,
)
from tarnwell_mcap.cli.jsonlines import JsonRenderer
from tarnwell_mcap.codecs import CodecCache
from tarnwell_mcap.fields import UnmatchedFieldError, check_fields

# Names for annotations only: `typing` is not imported at run time, where
# it would cost a small command a noticeable share of its start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    Decode = Callable[[bytes], dict[str, Any]]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recording",
        metavar="RECORDING",
        help="an MCAP file, a ROS 1 bag, a rosbag2 .db3 file or a rosbag2 folder",
    )
    add_definitions_argument(parser)
    parser.add_argument(
        "--topics", action="append", metavar="TOPIC[,TOPIC...]", help="only these topics (repeatable)"
    )
    parser.add_argument(
        "--fields",
        action="append",
        metavar="PATH[,PATH...]",
        help="only these dotted member paths of each message, e.g. header.stamp,pose.position (repeatable)",
    )
    add_time_arguments(parser)
    parser.add_argument("--limit", type=int, metavar="N", help="stop after N messages")
    parser.add_argument(
        "--bytes",
        dest="bytes_mode",
        choices=("base64", "hex", "length"),
        default="base64",
        help="how byte arrays (images, point data) are written (default: base64)",
    )
    parser.add_argument(
        "--file-order",
        action="store_true",
        help="messages in the order the file holds them, not by log time",
    )


def run(args: argparse.Namespace) -> int:
    if args.limit is not None and args.limit < 0:
        raise CliError("--limit must be 0 or more")
    path: str = args.recording
    topics = split_list(args.topics)
    fields = split_list(args.fields)
    renderer = JsonRenderer(args.bytes_mode)
    out = sys.stdout
    codecs = CodecCache()
    definitions = definition_folders(args)

    def on_channel(channel: Any, schema: Any) -> tuple[bool, Callable[[bytes], str] | None]:
        # How the channel's messages are written: from the payload in C++
        # (the codec's own schema, read again there), with a Python path for
        # what that hands back and for channels only Python decodes.
        topic, encoding = channel[2], channel[3]
        # The schema as the recording gives it to Python: with a definition
        # from the --definitions folders when the recording holds none.
        resolved = None if schema is None else recording.schemas.get(schema[0])
        codec = recording.definition_problem(resolved) or codecs.get(
            None if resolved is None else resolved.encoding,
            b"" if resolved is None else resolved.data,
            "" if resolved is None else resolved.name,
            encoding,
        )
        if isinstance(codec, str):
            if topics is not None:
                raise CliError(f"{path}: topic {topic!r} cannot be decoded: {codec}")
            stderr_note(f"skipping topic {topic!r}: {codec}")
            return False, None
        decode = _decoder(codec, fields)
        dumps = renderer.dumps
        # C++ reads the recording's own schema: a supplied definition is
        # written through the Python path.
        native = isinstance(codec, tarnwell.CdrCodec) and (resolved is None or bytes(schema[3]) == resolved.data)
        return native, lambda payload: dumps(decode(payload))

    with open_recording(path, definitions) as recording:
        check_topics(recording, path, topics)
        try:
            check_fields(fields, recording.channel_types(topics))
        except UnmatchedFieldError as error:
            raise CliError(f"{path}: --fields: {error}") from None
        start, end = time_bounds(args, recording)
        total = expected_messages(recording, topics)
        if args.limit is not None and total is not None:
            total = min(total, args.limit)
        if args.limit == 0:
            return 0
        # On a terminal the progress line would mix with the messages.
        progress = Progress(total, "cat", enabled=sys.stderr.isatty() and not out.isatty())
        lines = recording.native.json_lines(
            on_channel,
            topics=topics,
            start=start,
            end=end,
            log_time_order=not args.file_order,
            fields=fields,
            bytes_mode=args.bytes_mode,
            limit=args.limit or 0,
        )
        out.flush()
        binary = getattr(out, "buffer", None)
        try:
            with progress:
                for block in lines:
                    if binary is not None:
                        binary.write(block)
                    else:
                        out.write(block.decode())
                    progress.advance_to(lines.written)
        except READ_ERRORS as error:
            out.flush()
            raise CliError(f"{path}: {error} ({lines.written:,} messages written before it)") from None
        finally:
            if binary is not None:
                binary.flush()
        if topics is not None and not recording.indexed:
            seen = {c.topic for c in recording.channels.values()}
            raise_unknown_topics(path, [t for t in topics if t not in seen], seen)

    failures = lines.failures()
    for topic, kind, count, text in sorted(failures):
        stderr_note(f"{count:,} message{'s' if count != 1 else ''} not decoded: {topic}: {kind}: {text}")
    return 1 if failures else 0


def _decoder(codec: Any, fields: list[str] | None) -> Decode:
    if fields is None:
        return codec.decode  # type: ignore[no-any-return]
    decode_fields = codec.decode_fields
    return lambda payload: decode_fields(payload, fields)  # type: ignore[no-any-return]
