"""The `tarnwell` command line: `tarnwell COMMAND RECORDING ...`.

Each command is a module of this package named in `COMMANDS`, with:

    HELP: str                                   one line for `tarnwell --help`
    def add_arguments(parser) -> None           its options (argparse)
    def run(args) -> int                        the exit status

A command signals a failure the user should read by raising `CliError`
with one line of text; `main` prints it as "tarnwell: error: ..." and exits
with status 1. A command module is imported for every invocation (to build
the help), so it imports heavy or optional packages inside `run`.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import os
import sys
from collections.abc import Sequence

from tarnwell import __version__

# Command name -> module under tarnwell_mcap.cli, in the order --help lists them.
COMMANDS = {
    "info": "tarnwell_mcap.cli.info",
    "cat": "tarnwell_mcap.cli.cat",
    "export": "tarnwell_mcap.cli.export",
}


class CliError(Exception):
    """A failure reported as one line, without a traceback."""


def build_parser(prog: str = "tarnwell") -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Look into MCAP recordings and decode their messages with tarnwell.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, module_name in COMMANDS.items():
        module = importlib.import_module(module_name)
        sub = commands.add_parser(name, help=module.HELP, description=module.HELP)
        module.add_arguments(sub)
        sub.set_defaults(run=module.run)
    return parser


def main(argv: Sequence[str] | None = None, prog: str = "tarnwell") -> int:
    """Runs the command line; returns the exit status."""
    if importlib.util.find_spec("mcap") is None:
        print(
            f"{prog}: error: the command line reads recordings with the mcap package; "
            "install it with: pip install mcap zstandard lz4 (the wheel's mcap extra)",
            file=sys.stderr,
        )
        return 1
    args = build_parser(prog).parse_args(argv)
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
