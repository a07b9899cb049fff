"""The `trevalle` command: the strategy against the simulated table.

The commands are listed once, in commands/__init__.py (COMMANDS); each has
its module in commands/ (sweep's in sweep/). The simulated host they play
against is host/; what they share at the terminal is console/ (options,
output forms, errors and exit statuses, progress), the figures they report
figures/, and the typed setting they pass down setting.py.

Bad input ends the command with one line on standard error and a non-zero
exit status (console/errors.py names them: 2 for arguments, 1 for a failed
command, 3 when the table and the strategy's books disagree after a session,
130 when interrupted); a reader of standard output that goes away ends it
quietly with status 141. `--json` and `--csv` print only the data on
standard output.
"""
from __future__ import annotations

import argparse
import importlib
import multiprocessing
import re
import sys
import textwrap
from collections.abc import Sequence
from typing import NoReturn

from . import __version__
from .commands import COMMANDS
from .console.errors import CheckFailed, CommandError, Status, UsageError, tidied
from .console.options import did_you_mean, nearest
from .console.output import OutputFailed, guarded_stdout, output_failure, silence_stdout, terminal_width
from .extras import MissingExtra

PROG = "trevalle"
__all__ = ["main", "build_parser", "CheckFailed", "CommandError", "UsageError"]

# Options of earlier versions, pointed to their names of now.
RENAMED = {"--rule": "--mode", "--max-dozen": "--table-limit"}


class HelpFormatter(argparse.HelpFormatter):
    """--help fitted to the terminal (COLUMNS honoured), lines broken between
    words only: an option name such as --round-seconds is never split at its
    hyphen."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None):
        super().__init__(prog, indent_increment, max_help_position,
                         width if width is not None else terminal_width() - 2)

    def _split_lines(self, text: str, width: int) -> list[str]:
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False, break_long_words=False)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False, break_long_words=False)


class Parser(argparse.ArgumentParser):
    """Errors are one line, no usage block, with the nearest command or
    option named when the user's looks like a typo of it, and the user's
    argument quoted cut with its control characters escaped."""

    chosen: argparse.ArgumentParser | None = None  # the command the arguments name

    def error(self, message: str) -> NoReturn:
        raise UsageError(tidied(message + self.hint(message)))

    def hint(self, message: str) -> str:
        typed = re.match(r"argument COMMAND: invalid choice: '([^']*)'", message)
        if typed:
            return did_you_mean(nearest(typed.group(1), [c.name for c in COMMANDS]))
        unknown = re.match(r"unrecognized arguments: (\S+)", message)
        if unknown and unknown.group(1).startswith("--"):
            word = unknown.group(1).split("=")[0]
            return did_you_mean(RENAMED.get(word) or nearest(word, self.known_options()))
        return ""

    def known_options(self) -> list[str]:
        """The options of this parser and of the command the arguments name."""
        known = [o for action in self._actions for o in action.option_strings]
        if self.chosen is not None:
            known += [o for action in self.chosen._actions for o in action.option_strings]
        return known


def build_parser() -> Parser:
    parser = Parser(prog=PROG, formatter_class=HelpFormatter, description="The Trevalle dozens strategy against a simulated roulette table."
                    " `trevalle explain` says what the strategy does.")
    parser.add_argument("-V", "--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser, metavar="COMMAND")
    for command in COMMANDS:
        module = importlib.import_module(command.module, __package__ + ".commands")
        sub = commands.add_parser(command.name, help=command.summary, formatter_class=HelpFormatter, description=command.summary[0].upper()
                                  + command.summary[1:] + ".")
        getattr(module, command.add_arguments)(sub)
        sub.set_defaults(run=getattr(module, command.run))
    return parser


def parse(parser: Parser, argv: Sequence[str]) -> argparse.Namespace:
    # The command named, for "did you mean" among its options.
    subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    parser.chosen = next((subparsers.choices[a] for a in argv if a in subparsers.choices), None)
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    # In a frozen host, a worker process of the sweep's pool starts the
    # host's executable again: this runs the worker and never returns there.
    # Without it each worker would run the host's command and the pool would
    # break (elsewhere it does nothing).
    multiprocessing.freeze_support()
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    try:
        with guarded_stdout():
            if not argv:  # bare `trevalle`: what it can do
                parser.print_help()
                sys.stdout.flush()
                return Status.OK
            try:
                args = parse(parser, argv)
            except SystemExit:
                sys.stdout.flush()  # --help, --version: their text is out, or its failure told
                raise
            status = int(args.run(args))
            sys.stdout.flush()  # a closed pipe or a full disk shows here rather than at exit
        return status
    except BrokenPipeError:
        # The reader went away (`| head -1`): stop quietly.
        silence_stdout()
        return Status.PIPE_CLOSED
    except OutputFailed as failed:
        silence_stdout()
        print(f"{PROG}: {output_failure(failed.error)}", file=sys.stderr)
        return Status.FAILED
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return error.status
    except (CommandError, CheckFailed) as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return error.status
    except MissingExtra as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return Status.FAILED
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return Status.INTERRUPTED
