"""`trevalle play`: one live session of the strategy against the simulated
table, stored with its rounds, reported to the outbox and drawn as a chart.

Everything that could make the session's storage, report or chart fail is
checked before the first spin: the numbers, the names and the address, and
that the data folders and the database can be written. When the report or
the chart still fails after the session, the session stays stored with its
rounds and the command says so. A database held by another program is
waited for (`--db-timeout`); one that still does not take the session leaves
it whole in a recovery file beside it, which `trevalle history` stores later.
"""
from __future__ import annotations

import errno
import functools
import os
import sqlite3
import sys
import tempfile

import argparse
from collections.abc import Callable, Iterable

from ..console.arguments import address, chosen_seed, number, path, show
from ..console.errors import CheckFailed, CommandError, Status, UsageError
from ..console.options import choice, money_options, play_options, setting_from, storage_options, table_options
from ..figures.eligibility import table_refuses
from ..console.output import say_line, tell_if_output_fails, tell_wait
from ..host.audit import audit
from ..host.host import SimHost
from ..host.host_modules import attached, registered
from ..host.money import format_money
from ..host.outbox import Outbox
from ..host.paths import default_charts, default_db, default_outbox
from ..host.storage import SessionStore, Unstored
from ..host.table import PLACEMENTS
from ..modules import HOST_VERSION, importing
from ..setting import Setting

DEFAULT_TO_ADDR = "player@localhost"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--base-unit", type=number, required=True, help="the session's base unit")
    money_options(parser)
    play_options(parser)
    parser.add_argument("--to", type=address, default=DEFAULT_TO_ADDR,
                        help="recipient of the report, one address (default: %(default)s)")
    parser.add_argument("--placement", type=choice(PLACEMENTS), default="auto",
                        help="how the table has stakes placed: chip by chip, by doubling, or the fewer clicks"
                             " (default: %(default)s)")
    table_options(parser)
    storage_options(parser)
    parser.add_argument("--outbox", type=path, help="folder for the report messages")
    parser.add_argument("--charts", type=path, help="folder for the charts")


def data_paths(args: argparse.Namespace) -> tuple[str, str, str]:
    return (
        args.db or default_db(args.data_dir),
        args.outbox or default_outbox(args.data_dir),
        args.charts or default_charts(args.data_dir),
    )


def cause(error: BaseException, path: str) -> str:
    """An error's own words, with the file it names when that is not `path`."""
    if isinstance(error, OSError) and error.strerror:
        named = os.fspath(error.filename) if error.filename else None
        return f"{named}: {error.strerror}" if named and named != path else error.strerror
    return str(error) or type(error).__name__


def check_writable_folder(folder: str) -> None:
    """Makes `folder` and writes a scratch file in it, so that a folder the
    session could not write to is found now."""
    folder = os.path.abspath(folder)
    above = folder
    while not os.path.exists(above) and os.path.dirname(above) != above:
        above = os.path.dirname(above)  # up to what exists: a file there is named as the cause
    if os.path.exists(above) and not os.path.isdir(above):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), above)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryFile(dir=folder):
        pass


def prepare_storage(store: SessionStore, folders: Iterable[str]) -> None:
    """Checks before the session that its database and folders can be written."""
    db = store.path
    checks: list[tuple[str, Callable[[], None]]] = [
        (db, functools.partial(check_writable_folder, os.path.dirname(os.path.abspath(db)))),
        (db, store.prepare),
        *((folder, functools.partial(check_writable_folder, folder)) for folder in folders)]
    for place, check in checks:
        try:
            check()
        except (OSError, sqlite3.Error) as error:
            raise CommandError(f"cannot keep the session's files there: {place}: {cause(error, place)}") from None


def can_draw_charts() -> bool:
    try:
        import matplotlib  # noqa: F401  (the `cli` extra)
    except ImportError:
        return False
    return True


def run(args: argparse.Namespace) -> int:
    setting = setting_from(args, cents=True)
    assert setting.base_unit is not None and setting.table_limit is not None  # required; a live mode
    base_unit, balance, goal, max_loss = setting.base_unit, setting.balance, setting.goal, setting.max_loss
    table_limit = setting.table_limit

    db, outbox, charts = data_paths(args)
    seed = chosen_seed(args.seed)
    drawing = can_draw_charts()
    store = SessionStore(db, busy_timeout=args.db_timeout, on_wait=tell_wait)
    host = SimHost(casino=args.casino, table_name=args.table, currency=args.currency, wheel=args.wheel,
                   seed=seed, bankroll=balance, max_dozen=table_limit, placement=args.placement,
                   store=store, outbox=Outbox(outbox), charts_dir=charts if drawing else None,
                   mode=setting.mode, max_loss=max_loss)
    why = table_refuses(base_unit, max_loss, host.table)
    if why is not None:
        raise UsageError(f"--base-unit {show(base_unit)}: {why}")
    prepare_storage(store, (outbox, charts) if drawing else (outbox,))
    if not drawing:
        print("note: no chart: matplotlib is not installed (it comes with the 'cli' extra)",
              file=sys.stderr)

    with registered(host) as modules:
        with importing("Trevalle"):
            import Trevalle as strategy
        with attached(strategy, host, modules):
            start = host.clock.time()
            try:
                strategy.Trevalle_Strategy(host.casino, host.table_name, host.currency, base_unit, balance,
                                           goal, max_loss, setting.mode, args.to, HOST_VERSION, True)
            except BrokenPipeError:
                raise
            except Exception as error:
                raise CommandError(failure_after(host, db, error)) from None
            elapsed = host.clock.time() - start
    if host.saved is None:
        raise CommandError("the session ended without storing its record")
    if isinstance(host.saved, Unstored):
        tell_if_output_fails(f"the session is not stored: it is kept in {host.saved.path}")
    else:
        tell_if_output_fails(f"the session is already stored, as session {host.saved} in {db}")

    record = host.records[-1]
    spins = (host.series_named("spins") or [0])[-1]
    report = host.reports[-1] if host.reports else None
    window = host.windows[-1] if host.windows else None
    say_line(f"Trevalle session at {host.casino}, {host.table_name} ({host.currency}): base unit {show(base_unit)},"
        f" mode {setting.mode}, seed {seed}")
    print(f"outcome: {record.outcome}")
    print(f"ended: {end_reason(record.outcome, setting)}")
    say_line(f"final balance: {format_money(record.final_balance)} (start {format_money(balance)},"
        f" {setting.goal_text()}, {setting.loss_limit_text()})")
    say_line(f"spins: {spins}, in {host.format_time(int(elapsed))} of table time (recorded duration {record.duration})")
    drawn = window.path if window is not None and window.path else None
    print(f"chart: {drawn or ('none drawn' if drawing else 'none drawn (matplotlib is not installed)')}")
    if isinstance(host.saved, Unstored):
        print(f"database: not stored in {db}; kept in {host.saved.path}")
    else:
        print(f"database: {db} (session {host.saved})")
    if report is not None:
        say_line(f"report: {host.report_paths[-1]} (to {report.to_addr}, from {report.from_addr})")
    problems = audit(host)
    for problem in problems[:10]:
        print(f"table check failed: {problem}")
    if not problems:
        say_line(f"table check: the chips on the layout equalled the booked stake in all {spins} spins,"
            f" and the table's cash equalled the strategy's balance at every betting step")
    if isinstance(host.saved, Unstored):
        raise CommandError(unstored_message(host.saved, db))
    if host.unrecorded:
        raise CommandError(f"session {host.saved} stored in {db} with its rounds; {host.unrecorded[0]}")
    if problems:
        raise CheckFailed(f"the table and the strategy's books disagree in {len(problems)} place(s)")
    return Status.OK


def end_reason(outcome: object, setting: Setting) -> str:
    """Why a session with this outcome stopped, in the setting's words."""
    if outcome == "Won":
        return f"the balance reached the goal ({format_money(setting.target)})"
    if outcome == "Lost":
        return (f"the next stake would have taken the balance below {format_money(setting.floor)}"
                f" (loss limit {show(setting.max_loss)})")
    if outcome == "Table Limit":
        return f"the next stake would have put more than the table limit {show(setting.table_limit)} on a dozen"
    return "the session stopped with the balance where it started"


def unstored_message(unstored: Unstored, db: str) -> str:
    return (f"cannot store the session in {db}: {unstored}; it is kept with its {unstored.rounds} rounds in"
            f" {unstored.path}: `trevalle history --db {db}` stores it once the database takes it")


def failure_after(host: SimHost, db: str, error: Exception) -> str:
    """What to say when the session raised: whether it was stored, and which
    step after it failed."""
    what = f"{type(error).__name__}: {error}"
    if not host.session_ids:
        if isinstance(error, sqlite3.Error):
            return f"cannot store the session in {db}: {what}"
        return f"the session stopped: {what}"
    stored = f"session {host.session_ids[-1]} stored in {db} with its rounds"
    if len(host.report_paths) < len(host.reports) or not host.reports:
        return f"{stored}; the report could not be written: {what}"
    return f"{stored}; the chart could not be drawn: {what}"
