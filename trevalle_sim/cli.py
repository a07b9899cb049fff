"""The `trevalle` command: the strategy against the simulated table.

    trevalle advise  the best base unit for a session, with each candidate's figures (commands/advise.py)
    trevalle play    one live session against the simulated table (commands/play.py)
    trevalle history the sessions stored so far, or one session's rounds (commands/history.py)
    trevalle install / remove   the installer's page edits on a given page (commands/page.py)
    trevalle exact   the exact figures of a session, solved from its chain (commands/exact.py)
    trevalle sweep   a whole grid of settings solved exactly (sweep/)

The simulated host the commands play against is host/; what they share at
the terminal is console/, the figures they report figures/.

Bad input ends the command with one line on standard error and a non-zero
exit status: 2 for arguments, 1 for a failed command, 3 when the table and
the strategy's books disagree after a session; a reader of standard output
that goes away ends it quietly with status 141. `--json` and `--csv` print
only the data on standard output.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys

from . import __version__
from .commands import exact as exact_command
from .commands.advise import cmd_advise
from .console.arguments import address, name, number, number_list, path, seed, show
from .console.errors import CheckFailed, CommandError, UsageError
from .commands.history import cmd_history
from .modules import MODES
from .console.output import PIPE_CLOSED_STATUS
from .commands.play import cmd_play
from .extras import MissingExtra
from .host.host import DEFAULT_BASE_UNITS, DEFAULT_CASINO, DEFAULT_CURRENCY, TABLE_NAMES
from .host.table import DEFAULT_MAX_DOZEN, PLACEMENTS

PROG = "trevalle"
DEFAULT_TO_ADDR = "player@localhost"
__all__ = ["main", "build_parser", "CheckFailed", "CommandError", "UsageError"]


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        raise UsageError(message)


# -- the parser ---------------------------------------------------------------------
def table_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--casino", type=name, default=DEFAULT_CASINO, help="casino name (default: %(default)s)")
    parser.add_argument("--table", type=name, default=None, help="table name (default: after the wheel)")
    parser.add_argument("--currency", type=name, default=DEFAULT_CURRENCY, help="currency (default: %(default)s)")
    parser.add_argument("--wheel", choices=sorted(TABLE_NAMES), default="european",
                        help="single zero (european) or double zero (american)")
    parser.add_argument("--seed", type=seed, help="seed of the spins, to repeat a run")


def session_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--mode", choices=MODES, default="Conservative", help="progression mode (default: %(default)s)")
    parser.add_argument("--table-limit", type=number, default=DEFAULT_MAX_DOZEN,
                        help="largest stake on one dozen (default: %(default)s)")


def data_forms(parser: argparse.ArgumentParser, csv: bool = True) -> None:
    forms = parser.add_mutually_exclusive_group()
    forms.add_argument("--json", action="store_true", help="print the data as JSON (and nothing else)")
    if csv:
        forms.add_argument("--csv", action="store_true", help="print the table as CSV (and nothing else)")


def storage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data-dir", type=path, help="folder for the database, reports and charts"
                        " (default: trevalle in the user's data folder)")
    parser.add_argument("--db", type=path, help="session database file")


def build_parser() -> Parser:
    parser = Parser(prog=PROG, description="The Trevalle dozens strategy against a simulated roulette table.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser, metavar="COMMAND")

    advise = commands.add_parser("advise", help="advise the base unit with the best chance of reaching the goal")
    advise.add_argument("--balance", type=number, default=200, help="initial balance (default: %(default)s)")
    advise.add_argument("--goal", type=number, default=20, help="profit goal (default: %(default)s)")
    advise.add_argument("--max-loss", type=number, default=100, help="loss limit (default: %(default)s)")
    advise.add_argument("--units", type=number_list, default=list(DEFAULT_BASE_UNITS),
                        help="candidate base units, comma-separated (default: %s)"
                        % ",".join(show(u) for u in DEFAULT_BASE_UNITS))
    session_options(advise)
    table_options(advise)
    data_forms(advise)
    advise.set_defaults(run=cmd_advise)

    play = commands.add_parser("play", help="play one live session against the simulated table")
    play.add_argument("--base-unit", type=number, required=True)
    play.add_argument("--balance", type=number, required=True, help="initial balance")
    play.add_argument("--goal", type=number, required=True, help="profit goal")
    play.add_argument("--max-loss", type=number, required=True, help="loss limit")
    session_options(play)
    play.add_argument("--to", type=address, default=DEFAULT_TO_ADDR,
                      help="recipient of the report, one address (default: %(default)s)")
    play.add_argument("--placement", choices=PLACEMENTS, default="auto",
                      help="how the table has stakes placed: chip by chip, by doubling, or the fewer clicks")
    table_options(play)
    storage_options(play)
    play.add_argument("--outbox", type=path, help="folder for the report messages")
    play.add_argument("--charts", type=path, help="folder for the charts")
    play.set_defaults(run=cmd_play)

    history = commands.add_parser("history", help="list the stored sessions, or show one session's rounds")
    history.add_argument("show", nargs="?", choices=["show"], help="show one session's rounds")
    history.add_argument("id", nargs="?", type=int, help="the session to show")
    history.add_argument("--limit", type=int, help="only the latest N sessions")
    storage_options(history)
    data_forms(history)
    history.set_defaults(run=cmd_history)

    from .commands.page import add_page_commands
    add_page_commands(commands)

    exact_command.register(commands)

    from .sweep.command import add_parser as add_sweep
    add_sweep(commands)
    return parser


def main(argv=None) -> int:
    # In a frozen host, a worker process of the sweep's pool starts the
    # host's executable again: this runs the worker and never returns there.
    # Without it each worker would run the host's command and the pool would
    # break (elsewhere it does nothing).
    multiprocessing.freeze_support()
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        status = args.run(args)
        sys.stdout.flush()  # a closed pipe shows here rather than at exit
        return status
    except BrokenPipeError:
        # The reader went away (`| head -1`): stop quietly. Standard output
        # is pointed at the null device so that the flush at exit stays quiet.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return PIPE_CLOSED_STATUS
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except (CommandError, MissingExtra) as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except CheckFailed as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
