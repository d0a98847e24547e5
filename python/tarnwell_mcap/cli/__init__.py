"""The `tarnwell` command line: `tarnwell COMMAND RECORDING ...`.

Each command is a module of this package named in `COMMANDS` (with its line
for `tarnwell --help`), with:

    def add_arguments(parser) -> None           its options (argparse)
    def run(args) -> int                        the exit status

A command signals a failure the user should read by raising `CliError`
with one line of text; `main` prints it as "tarnwell: error: ..." and exits
with status 1. Only the module of the command being run is imported (the
help lines of the others are kept here), and it imports heavy or optional
packages inside `run`, so that `tarnwell --version` or a `cat` of a small
file starts quickly.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Sequence

from tarnwell import __version__

# Command name -> (module under tarnwell_mcap.cli, its HELP), in the order
# --help lists them.
COMMANDS = {
    "info": (
        "tarnwell_mcap.cli.info",
        "list a recording's channels and schemas, and decode every message to check and time it",
    ),
    "cat": ("tarnwell_mcap.cli.cat", "print decoded messages as JSON lines"),
    "export": ("tarnwell_mcap.cli.export", "write the messages of recordings to Parquet files, one per topic"),
}


class CliError(Exception):
    """A failure reported as one line, without a traceback."""


def build_parser(prog: str = "tarnwell", only: str | None = None) -> argparse.ArgumentParser:
    """The parser of the command line; with `only`, the options of that
    command alone are set up (the others are listed, not imported)."""
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Look into recordings (MCAP files, ROS 1 bags, rosbag2 databases and folders) and decode their messages with tarnwell.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, (module_name, help_text) in COMMANDS.items():
        sub = commands.add_parser(name, help=help_text, description=help_text)
        if only is None or name == only:
            module = importlib.import_module(module_name)
            module.add_arguments(sub)
            sub.set_defaults(run=module.run)
    return parser


def _command_of(argv: Sequence[str]) -> str | None:
    """The command named on the line (the first word that is one)."""
    for word in argv:
        if word in COMMANDS:
            return word
        if not word.startswith("-"):
            return None
    return None


def main(argv: Sequence[str] | None = None, prog: str = "tarnwell") -> int:
    """Runs the command line; returns the exit status."""
    words = list(sys.argv[1:] if argv is None else argv)
    command = _command_of(words)
    args = build_parser(prog, command if command is not None else "").parse_args(words)
    try:
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except CliError as error:
        # One line: a cause that spans several (an IDL parse report, whose
        # further lines show the failing line with a caret) keeps its first,
        # which names the place and the reason.
        text = str(error)
        print(f"{prog}: error: {text.splitlines()[0] if text else text}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of our output went away (`tarnwell cat ... | head`):
        # nothing more to do. Point stdout at /dev/null so that the final
        # flush at exit does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
