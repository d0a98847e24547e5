"""`tarnwell cat`: decoded messages as JSON lines."""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from collections.abc import Callable
from typing import Any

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


Decode = Callable[[bytes], dict[str, Any]]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "recording", metavar="RECORDING", help="an MCAP file, a rosbag2 .db3 file or a rosbag2 folder"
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
    render = JsonRenderer(args.bytes_mode).dumps
    out = sys.stdout
    definitions = definition_folders(args)
    decoders: dict[int, Decode | None] = {}  # by channel id; None: declined
    failures: Counter[str] = Counter()
    written = 0

    with open_recording(path, definitions) as recording:
        codecs = CodecCache()
        check_topics(recording, path, topics)
        try:
            check_fields(fields, recording.channel_types(topics))
        except UnmatchedFieldError as error:
            raise CliError(f"{path}: --fields: {error}") from None
        start, end = time_bounds(args, recording)
        total = expected_messages(recording, topics)
        if args.limit is not None and total is not None:
            total = min(total, args.limit)
        # On a terminal the progress line would mix with the messages.
        progress = Progress(total, "cat", enabled=sys.stderr.isatty() and not out.isatty())
        messages = recording.messages(topics, start, end, log_time_order=not args.file_order)
        try:
            with progress:
                for schema, channel, message in messages:
                    if args.limit is not None and written >= args.limit:
                        break
                    try:
                        decode = decoders[channel.id]
                    except KeyError:
                        codec = recording.definition_problem(schema) or codecs.get(
                            None if schema is None else schema.encoding,
                            b"" if schema is None else schema.data,
                            "" if schema is None else schema.name,
                            channel.message_encoding,
                        )
                        if isinstance(codec, str):
                            if topics is not None:
                                raise CliError(f"{path}: topic {channel.topic!r} cannot be decoded: {codec}") from None
                            stderr_note(f"skipping topic {channel.topic!r}: {codec}")
                            decode = None
                        else:
                            decode = _decoder(codec, fields)
                        decoders[channel.id] = decode
                    if decode is None:
                        continue
                    try:
                        value = decode(message.data)
                    except (ValueError, tarnwell.UnsupportedMessage) as error:
                        kind = "unsupported" if isinstance(error, tarnwell.UnsupportedMessage) else "failed"
                        failures[f"{channel.topic}: {kind}: {error}"] += 1
                        continue
                    line = render(
                        {
                            "topic": channel.topic,
                            "log_time": message.log_time,
                            "publish_time": message.publish_time,
                            "message": value,
                        }
                    )
                    out.write(line + "\n")
                    written += 1
                    progress.step()
        except READ_ERRORS as error:
            out.flush()
            raise CliError(f"{path}: {error} ({written:,} messages written before it)") from None
        if topics is not None and not recording.indexed:
            seen = {c.topic for c in recording.channels.values()}
            raise_unknown_topics(path, [t for t in topics if t not in seen], seen)

    for text, count in sorted(failures.items()):
        stderr_note(f"{count:,} message{'s' if count != 1 else ''} not decoded: {text}")
    return 1 if failures else 0


def _decoder(codec: tarnwell.CdrCodec, fields: list[str] | None) -> Decode:
    if fields is None:
        return codec.decode
    decode_fields = codec.decode_fields
    return lambda payload: decode_fields(payload, fields)
