"""The `trevalle` command: the strategy against the simulated table.

    trevalle advise  the best base unit for a session, with each candidate's chance
    trevalle play    one live session against the simulated table
    trevalle history the sessions stored so far
    trevalle install / remove   the installer's page edits on a given page
    trevalle exact   the exact figures of a session, solved from its chain
    trevalle sweep   a whole grid of settings solved exactly (trevalle_sim/sweep/)

Bad input ends the command with one line on standard error and a non-zero
exit status: 2 for arguments, 1 for a failed command, 3 when the table and
the strategy's books disagree after a session.
"""
from __future__ import annotations

import argparse
import contextlib
import math
import os
import random
import sqlite3
import sys
from collections.abc import Iterator

from . import __version__, exact_command
from .estimates import SESSIONS, SimulatorTally, wilson_interval
from .extras import MissingExtra
from .host import DEFAULT_BASE_UNITS, DEFAULT_CASINO, DEFAULT_CURRENCY, TABLE_NAMES, SimHost
from .host_modules import attached, registered
from .money import format_money, to_cents
from .outbox import Outbox
from .paths import default_charts, default_db, default_outbox
from .storage import SessionStore
from .table import DEFAULT_CHIPS, DEFAULT_MAX_DOZEN, PLACEMENTS

PROG = "trevalle"
MODES = ("Conservative", "Agressive")  # the strategy spells it so
DEFAULT_TO_ADDR = "player@localhost"
HOST_VERSION = f"trevalle-sim {__version__}"


class UsageError(Exception):
    """Bad arguments: exit status 2."""


class CommandError(Exception):
    """The command could not do its job: exit status 1."""


class CheckFailed(Exception):
    """The table and the strategy's books disagree: exit status 3."""


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        raise UsageError(message)


# -- argument types --------------------------------------------------------------
def number(text: str):
    """A finite number; an int when the text is a whole number, else a float."""
    value: int | float
    try:
        value = int(text)
    except ValueError:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if isinstance(value, float) and not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def number_list(text: str) -> list:
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {text!r}")
    return [number(item) for item in items]


def positive(value, option: str):
    if value <= 0:
        raise UsageError(f"{option} must be above 0, got {value}")
    return value


def show(value) -> str:
    """A number as the user typed it: 0.5, 1, 2.25."""
    return repr(value) if isinstance(value, float) else str(value)


# -- loading the extension modules ---------------------------------------------
# The commands import the modules by name where they use them, so that type
# checkers see each call against the modules' stubs.
@contextlib.contextmanager
def importing(module: str) -> Iterator[None]:
    """Turns a failed import of one of our extension modules into the command's one-line error."""
    try:
        yield
    except ImportError as error:
        raise CommandError(f"cannot import the {module} module ({error}); install the project first") from None


# -- advise ---------------------------------------------------------------------------
def ineligibility(unit, balance, goal, max_loss) -> str | None:
    """Why the search skips `unit`, tested in the search's order; None when it is estimated."""
    if not unit <= goal:
        return "above the goal"
    if not unit <= balance:
        return "above the balance"
    if not unit <= max_loss:
        return "above the loss limit"
    return None


class Progress:
    """Progress of the estimates on standard error: a line per base unit,
    redrawn in place on a terminal."""

    def __init__(self, units: list, stream=None):
        self.units = units
        self.stream = sys.stderr if stream is None else stream
        self.live = self.stream.isatty()

    def start(self, index: int) -> None:
        text = self._label(index)
        if self.live:
            self.stream.write(f"\r{text} 0/{SESSIONS} sessions")
        else:
            self.stream.write(f"{text} ...\n")
        self.stream.flush()

    def progress(self, index: int, done: int) -> None:
        if self.live:
            end = "\n" if done == SESSIONS else ""
            self.stream.write(f"\r{self._label(index)} {done}/{SESSIONS} sessions{end}")
            self.stream.flush()

    def _label(self, index: int) -> str:
        unit = self.units[index] if index < len(self.units) else "?"
        return f"[{index + 1}/{len(self.units)}] estimating base unit {show(unit)}:"


def cmd_advise(args) -> int:
    balance = positive(args.balance, "--balance")
    goal = positive(args.goal, "--goal")
    max_loss = positive(args.max_loss, "--max-loss")
    if max_loss > balance:
        raise UsageError(f"--max-loss {show(max_loss)} is above the balance {show(balance)}")
    units = args.units
    for unit in units:
        positive(unit, "every base unit in --units")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    host = SimHost(casino=args.casino, table_name=args.table, currency=args.currency,
                   wheel=args.wheel, seed=seed, base_units=units)
    reasons = [ineligibility(u, balance, goal, max_loss) for u in units]
    candidates = [u for u, why in zip(units, reasons) if why is None]

    progress = Progress(candidates)
    with registered(host) as modules:
        with importing("Trevalle"):
            import Trevalle as strategy
        tally = SimulatorTally(strategy.Trevalle_Simulator, candidates,
                               on_start=progress.start, on_progress=progress.progress)
        with attached(strategy, host, modules), rebound(strategy, "Trevalle_Simulator", tally):
            try:
                best_unit, best = strategy.Trevalle_Optimal_Base_Unit(
                    host.casino, host.table_name, host.currency, balance, goal, max_loss)
            except Exception as error:
                raise CommandError(f"the base-unit search failed: {type(error).__name__}: {error}") from None

    estimates = tally.estimates()
    if estimates and max(estimates) != best:
        estimates = None  # what we counted is not what the search chose from
    print(f"Base units for a balance of {show(balance)}, a goal of {show(goal)} and a loss limit of"
          f" {show(max_loss)} at {host.casino}, {host.table_name} ({host.currency}); seed {seed}")
    print(f"Chance: the share of {SESSIONS} simulated sessions that reached the goal, with its 95% Wilson interval.")
    print()
    rows = [("base unit", "eligible", "chance", "95% interval")]
    found = iter(estimates or [])
    for unit, why in zip(units, reasons):
        if why is not None:
            rows.append((show(unit), f"no, {why}", "-", "-"))
            continue
        estimate = next(found, None)
        if estimate is None:
            rows.append((show(unit), "yes", "n/a", "n/a"))
        else:
            low, high = wilson_interval(estimate)
            rows.append((show(unit), "yes", f"{estimate:.2f}%", f"{low:.2f}% to {high:.2f}%"))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    for row in rows:
        print(f"  {row[0]:>{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]:>{widths[2]}}  {row[3]}")
    print()
    unplayable = [u for u in candidates if round(2 * u, 2) > max_loss]
    if unplayable:
        print(f"(A first stake of two base units is above the loss limit for {', '.join(map(show, unplayable))}:"
              f" no session can place a bet with it.)")
    if estimates is None and candidates:
        print("(The chances per base unit could not be read from this build's search; the advice is its own.)")
    if best > 0:
        low, high = wilson_interval(best)
        print(f"Advice: play with a base unit of {show(best_unit)}: an estimated {best:.2f}% chance"
              f" (95% interval {low:.2f}% to {high:.2f}%) of reaching the goal before the loss limit.")
    else:
        print(f"Advice: no base unit reached the goal in any simulated session; the search names"
              f" {show(best_unit)} with {best:.2f}%.")
    return 0


@contextlib.contextmanager
def rebound(module, name: str, value):
    previous = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, previous)


# -- play -----------------------------------------------------------------------------
def data_paths(args) -> tuple[str, str, str]:
    return (
        args.db or default_db(args.data_dir),
        args.outbox or default_outbox(args.data_dir),
        args.charts or default_charts(args.data_dir),
    )


def cmd_play(args) -> int:
    base_unit = positive(args.base_unit, "--base-unit")
    balance = positive(args.balance, "--balance")
    goal = positive(args.goal, "--goal")
    max_loss = positive(args.max_loss, "--max-loss")
    table_limit = positive(args.table_limit, "--table-limit")
    first_stake = round(2 * base_unit, 2)
    if max_loss > balance:
        raise UsageError(f"--max-loss {show(max_loss)} is above the balance {show(balance)}")
    if max_loss < first_stake:
        raise UsageError(f"--max-loss {show(max_loss)} is below the first stake {show(first_stake)}"
                         f" (two base units of {show(base_unit)})")
    for value, option in ((base_unit, "--base-unit"), (balance, "--balance")):
        try:
            to_cents(value, option)
        except ValueError:
            raise UsageError(f"{option} {show(value)} is not a whole number of cents") from None
    smallest = min(DEFAULT_CHIPS)
    if to_cents(base_unit) % to_cents(smallest):
        raise UsageError(f"--base-unit {show(base_unit)} cannot be made from the table's chips"
                         f" (multiples of {show(smallest)})")
    if base_unit > table_limit:
        raise UsageError(f"--base-unit {show(base_unit)} is above the table limit {show(table_limit)} on a dozen")

    db, outbox, charts = data_paths(args)
    store = SessionStore(db)
    try:
        store.prepare()
        for folder in (outbox, charts):
            os.makedirs(folder, exist_ok=True)
    except (OSError, sqlite3.Error) as error:
        raise CommandError(f"cannot keep the session's files there: {error}") from None
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    host = SimHost(casino=args.casino, table_name=args.table, currency=args.currency, wheel=args.wheel,
                   seed=seed, bankroll=balance, max_dozen=table_limit, placement=args.placement,
                   store=store, outbox=Outbox(outbox), charts_dir=charts)
    with registered(host) as modules:
        with importing("Trevalle"):
            import Trevalle as strategy
        with attached(strategy, host, modules):
            start = host.clock.time()
            try:
                strategy.Trevalle_Strategy(host.casino, host.table_name, host.currency, base_unit, balance,
                                           goal, max_loss, args.mode, args.to, HOST_VERSION, True)
            except sqlite3.Error as error:
                raise CommandError(f"cannot store the session in {db}: {error}") from None
            except Exception as error:
                raise CommandError(f"the session stopped: {type(error).__name__}: {error}") from None
            elapsed = host.clock.time() - start
    if not host.session_ids:
        raise CommandError("the session ended without storing its record")
    session_id = host.session_ids[-1]
    try:
        store.save_rounds(session_id, host.table.rounds)
    except sqlite3.Error as error:
        raise CommandError(f"cannot store the table's rounds in {db}: {error}") from None

    record = host.records[-1]
    spins = host.series[0][-1] if host.series and host.series[0] else 0
    report = host.reports[-1] if host.reports else None
    window = host.windows[-1] if host.windows else None
    print(f"Trevalle session at {host.casino}, {host.table_name} ({host.currency}): base unit {show(base_unit)},"
          f" mode {args.mode}, seed {seed}")
    print(f"outcome: {record[7]}")
    print(f"final balance: {format_money(record[6])} (start {format_money(balance)},"
          f" goal {format_money(balance + goal)}, loss limit at {format_money(balance - max_loss)})")
    print(f"spins: {spins}, in {host.format_time(int(elapsed))} of table time (recorded duration {record[8]})")
    print(f"chart: {window.path if window is not None and window.path else 'none drawn'}")
    print(f"database: {db} (session {session_id})")
    if report is not None:
        print(f"report: {host.report_paths[-1]} (to {report.to_addr}, from {report.from_addr})")
    problems = table_check(host, window)
    if problems:
        for problem in problems[:10]:
            print(f"table check failed: {problem}")
        raise CheckFailed(f"the table and the strategy's books disagree in {len(problems)} place(s)")
    print(f"table check: the chips on the layout equalled the booked stake in all {spins} spins,"
          f" and the table's cash equalled the strategy's balance at every betting step")
    return 0


def same_money(a, b) -> bool:
    """Equal to well below a cent: the strategy's float books against the table's cents."""
    try:
        return abs(float(a) - float(b)) < 1e-6
    except (TypeError, ValueError):
        return False


def table_check(host: SimHost, window) -> list[str]:
    """Where the table's own account of the session disagrees with the
    strategy's: the cash at each point of the statistics series against the
    balance booked there, and each round's chips against the stake."""
    if window is None:
        return ["the statistics window was never opened"]
    problems = []
    for point in window.points:
        if not same_money(point.balance, point.bankroll):
            problems.append(f"at spin {point.spin} the strategy booked {format_money(point.balance)},"
                            f" the table holds {format_money(point.bankroll)}")
    stakes_by_round = {}
    for point in window.points:
        stakes_by_round[point.round] = point.stake  # the round's betting step comes last
    rounds = host.table.rounds + [host.table.current]
    for r in rounds:
        if r.rejected:
            problems.append(f"round {r.number}: clicks not taken: {'; '.join(r.rejected)}")
        if not r.stakes:
            continue
        halves = set(r.stakes.values())
        stake = stakes_by_round.get(r.number)
        if len(r.stakes) != 2 or len(halves) != 1:
            problems.append(f"round {r.number}: chips {r.stakes} are not one half-stake on each of two dozens")
        elif stake is None or not same_money(2 * halves.pop() / 100, stake):
            problems.append(f"round {r.number}: {format_money(r.staked / 100)} on the layout, stake {stake}")
    if host.table.current.stakes:
        problems.append(f"round {host.table.current.number}: chips left on the layout after the session")
    return problems


# -- history ----------------------------------------------------------------------
def cmd_history(args) -> int:
    db = args.db or default_db(args.data_dir)
    if not os.path.exists(db):
        print(f"no sessions stored yet ({db} does not exist)")
        return 0
    store = SessionStore(db)
    try:
        sessions = store.sessions()
        spins = {s.id: (store.series(s.id).get("spins") or [0])[-1] for s in sessions}
    except sqlite3.Error as error:
        raise CommandError(f"cannot read {db}: {error}") from None
    if not sessions:
        print(f"no sessions stored yet in {db}")
        return 0
    rows = [("id", "saved", "date", "casino", "base unit", "start", "goal", "final", "outcome", "spins", "duration")]
    for s in sessions:
        rows.append((str(s.id), s.saved_at, s.date, s.casino, show(s.base_unit), format_money(s.initial_balance),
                     format_money(s.goal), format_money(s.final_balance), s.outcome, str(spins[s.id]), s.duration))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(f"{cell:<{w}}" for cell, w in zip(row, widths)).rstrip())
    print(f"{len(sessions)} session(s) in {db}")
    return 0


# -- the parser ---------------------------------------------------------------------
def table_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--casino", default=DEFAULT_CASINO, help="casino name (default: %(default)s)")
    parser.add_argument("--table", default=None, help="table name (default: after the wheel)")
    parser.add_argument("--currency", default=DEFAULT_CURRENCY, help="currency (default: %(default)s)")
    parser.add_argument("--wheel", choices=sorted(TABLE_NAMES), default="european",
                        help="single zero (european) or double zero (american)")
    parser.add_argument("--seed", type=int, help="seed of the spins, to repeat a run")


def storage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data-dir", help="folder for the database, reports and charts"
                        " (default: trevalle in the user's data folder)")
    parser.add_argument("--db", help="session database file")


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
    table_options(advise)
    advise.set_defaults(run=cmd_advise)

    play = commands.add_parser("play", help="play one live session against the simulated table")
    play.add_argument("--base-unit", type=number, required=True)
    play.add_argument("--balance", type=number, required=True, help="initial balance")
    play.add_argument("--goal", type=number, required=True, help="profit goal")
    play.add_argument("--max-loss", type=number, required=True, help="loss limit")
    play.add_argument("--mode", choices=MODES, default="Conservative", help="progression mode")
    play.add_argument("--to", default=DEFAULT_TO_ADDR, help="recipient of the report (default: %(default)s)")
    play.add_argument("--table-limit", type=number, default=DEFAULT_MAX_DOZEN,
                      help="largest stake on one dozen (default: %(default)s)")
    play.add_argument("--placement", choices=PLACEMENTS, default="auto",
                      help="how the table has stakes placed: chip by chip, by doubling, or the fewer clicks")
    table_options(play)
    storage_options(play)
    play.add_argument("--outbox", help="folder for the report messages")
    play.add_argument("--charts", help="folder for the charts")
    play.set_defaults(run=cmd_play)

    history = commands.add_parser("history", help="list the stored sessions")
    storage_options(history)
    history.set_defaults(run=cmd_history)

    from .page_commands import add_page_commands  # it takes the errors from here
    add_page_commands(commands)

    exact_command.register(commands)

    from .sweep.command import add_parser as add_sweep
    add_sweep(commands)
    return parser


def main(argv=None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        return args.run(args)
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
