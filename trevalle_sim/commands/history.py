"""`trevalle history`: the stored sessions with their totals, or one
session's rounds (`history show ID`), as text, JSON or CSV.

Text from the database is shown with its control characters escaped, so a
stored name cannot reshape the terminal; the list fits the terminal (it
leaves columns out, or stacks each session, when narrow), and in a file or a
pipe it has every column.
"""
from __future__ import annotations

import numbers
import os
import sqlite3
import sys
from collections import Counter
from typing import TypedDict

import argparse

from ..console.arguments import show
from ..console.errors import CommandError, UsageError
from ..console.options import data_forms, storage_options
from ..host.money import format_money
from ..console.output import SCHEMA, clipped, escaped, print_csv, print_json, print_table, say_line, tell_wait
from ..host.paths import default_db
from ..host.storage import Session, SessionStore

CASINO_WIDTH = 16  # a longer casino name is cut in the list
OUTCOMES = ("Won", "Lost", "Tied", "Table Limit")


def net(session: Session) -> float | None:
    """The session's result, final balance less the initial one; None when
    either is not a number."""
    a, b = session.final_balance, session.initial_balance
    if all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in (a, b)):
        return round(a - b, 2)
    return None


class Totals(TypedDict):
    """The totals of `history --json`."""

    sessions: int
    outcomes: dict[str, int]  # count per outcome
    net: dict[str, float]  # per currency ("" where none was stored)


def totals(sessions: list[Session]) -> Totals:
    outcomes = Counter(s.outcome for s in sessions)
    by_currency: dict[str, float] = {}
    for s in sessions:
        result = net(s)
        if result is not None:
            key = s.currency or ""  # stored before sessions kept their currency
            by_currency[key] = round(by_currency.get(key, 0) + result, 2)
    return {
        "sessions": len(sessions),
        "outcomes": {name: outcomes.get(name, 0) for name in OUTCOMES}
        | {name: n for name, n in outcomes.items() if name not in OUTCOMES},
        "net": by_currency,
    }


def open_store(args: argparse.Namespace) -> tuple[str, SessionStore | None]:
    """The database, with the sessions that waited in recovery files brought in."""
    db = args.db or default_db(args.data_dir)
    if os.path.isdir(db):
        raise CommandError(f"cannot read {db}: it is a folder, not a session database")
    store = SessionStore(db, busy_timeout=args.db_timeout, on_wait=tell_wait)
    bring_in(store)
    if not os.path.exists(db):
        return db, None
    return db, store


def bring_in(store: SessionStore) -> None:
    """Stores the sessions `play` could not store and kept in recovery files;
    told on standard error, one line a file, so the data forms stay data. A
    file that cannot be stored is named with why and moved aside; a
    database that still does not take them leaves them waiting, and the
    history goes on."""
    try:
        for done in store.recover():
            if done.damaged is not None:
                print(f"note: the session kept in {done.path} cannot be stored: {done.why};"
                      f" the file is moved aside to {done.damaged}", file=sys.stderr)
            elif done.already:
                print(f"note: the session kept in {done.path} was stored already, as session {done.session_id};"
                      " its file is removed", file=sys.stderr)
            else:
                print(f"note: stored the session kept in {done.path} as session {done.session_id}", file=sys.stderr)
    except (OSError, sqlite3.Error) as error:
        left = len(store.unstored())
        print(f"note: {left} session(s) wait in recovery files beside {store.path}, not stored yet:"
              f" {type(error).__name__}: {error}", file=sys.stderr)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("show", nargs="?", help="show one session's rounds: `history show ID`, or just `history ID`")
    parser.add_argument("id", nargs="?", help=argparse.SUPPRESS)
    parser.add_argument("--limit", type=int, help="only the latest N sessions")
    storage_options(parser)
    data_forms(parser)


def session_id(args: argparse.Namespace) -> int | None:
    """The session named by `history ID` or `history show ID`; None for the list."""
    words = [w for w in (args.show, args.id) if w is not None]
    if words and words[0] == "show":
        words = words[1:]
        if not words:
            raise UsageError("history show needs a session id")
    if len(words) > 1:
        raise UsageError(f"unexpected argument {words[1]!r} after the session id")
    if not words:
        return None
    try:
        return int(words[0])
    except ValueError:
        raise UsageError(f"not a session id: {words[0]!r} (history ID or history show ID)") from None


def run(args: argparse.Namespace) -> int:
    wanted = session_id(args)
    if args.limit is not None and args.limit < 1:
        raise UsageError(f"--limit must be at least 1, got {args.limit}")
    db, store = open_store(args)
    form = "json" if args.json else "csv" if args.csv else "text"
    if wanted is not None:
        return show_session(db, store, wanted, form)
    try:
        sessions = store.sessions(limit=args.limit) if store is not None else []
        spins = store.spin_counts() if store is not None else {}
    except (OSError, sqlite3.Error) as error:
        raise CommandError(f"cannot read {db}: {error}") from None
    summary = totals(sessions)
    if form == "json":
        print_json({"schema": SCHEMA, "database": db, "sessions": [s._asdict() | {"spins": spins.get(s.id), "net": net(s)}
                                                for s in sessions], "totals": summary})
        return 0
    if form == "csv":
        print_csv((*Session._fields, "spins", "net"),
                  ((*s, spins.get(s.id), net(s)) for s in sessions))
        return 0
    if store is None:
        print(f"no sessions stored yet ({db} does not exist)")
        return 0
    if not sessions:
        print(f"no sessions stored yet in {db}")
        return 0
    print_sessions(sessions, spins)
    counted = ", ".join(f"{n} {name.lower()}" for name, n in summary["outcomes"].items())
    money = ", ".join(f"{escaped(c) or '(currency not stored)'} {'+' if v >= 0 else ''}{format_money(v)}"
                      for c, v in summary["net"].items())
    shown = f"the latest {len(sessions)}" if args.limit is not None else f"{len(sessions)}"
    say_line(f"{shown} session(s): {counted}; net {money or 'n/a'}")
    print(f"database: {db}")
    return 0


def print_sessions(sessions: list[Session], spins: dict[int, int]) -> None:
    heading = ("id", "saved", "casino", "mode", "unit", "start", "goal", "loss limit", "table limit", "final",
               "net", "outcome", "spins", "duration")
    rows = [heading]
    for s in sessions:
        result = net(s)
        rows.append((str(s.id), escaped(s.saved_at)[:10], clipped(escaped(s.casino), CASINO_WIDTH),
                     escaped(s.mode or "-"), escaped(show(s.base_unit)), money(s.initial_balance), money(s.goal),
                     "-" if s.max_loss is None else money(s.max_loss),
                     "-" if s.table_limit is None else money(s.table_limit), money(s.final_balance),
                     "" if result is None else f"{'+' if result >= 0 else ''}{format_money(result)}",
                     escaped(s.outcome), str(spins.get(s.id, "")), escaped(s.duration)))
    # A narrow terminal keeps what tells sessions apart and how they ended.
    print_table(rows, right=(0, 4, 5, 6, 7, 8, 9, 10, 12), narrow=(0, 2, 3, 4, 5, 6, 7, 8, 10, 11))


def money(value: object) -> str:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return format_money(value)
    return escaped(value)


def show_session(db: str, store: SessionStore | None, session_id: int, form: str) -> int:
    if store is None:
        raise CommandError(f"no session {session_id}: {db} does not exist")
    try:
        session = store.session(session_id)
        rounds = store.rounds(session_id) if session is not None else []
    except (OSError, sqlite3.Error) as error:
        raise CommandError(f"cannot read {db}: {error}") from None
    if session is None:
        raise CommandError(f"no session {session_id} in {db}")
    balance: float | None = session.initial_balance
    for r in rounds:  # the player's cash after each round, as the table paid it
        try:
            balance = round(balance - r["stake_1"] - r["stake_2"] - r["stake_3"] + r["payout"], 2)
        except TypeError:
            balance = None
        r["balance"] = balance
    if form == "json":
        print_json({"schema": SCHEMA, "session": session._asdict() | {"net": net(session)}, "rounds": rounds})
        return 0
    fields = ("round", "pocket", "result", "stake_1", "stake_2", "stake_3", "doubles", "payout", "balance")
    if form == "csv":
        print_csv(fields, ([r[f] for f in fields] for r in rounds))
        return 0
    # The settings by the names every command gives them.
    named = {"mode": "mode", "max_loss": "loss limit", "table_limit": "table limit", "placement": "placement",
             "seed": "seed", "wheel": "wheel"}
    settings = ", ".join(f"{said} {escaped(show(getattr(session, name)))}" for name, said in named.items()
                         if getattr(session, name) is not None)
    say_line(f"session {session.id}: {escaped(session.casino)}, {escaped(session.table_name)}"
        f" ({escaped(session.currency or 'currency not stored')}), saved {escaped(session.saved_at)}")
    say_line(f"base unit {escaped(show(session.base_unit))}, start {money(session.initial_balance)},"
        f" goal {money(session.goal)}; {settings or 'settings not stored'}")
    say_line(f"outcome {escaped(session.outcome)}: final balance {money(session.final_balance)}"
        f" after {len([r for r in rounds if r['stake_1'] or r['stake_2'] or r['stake_3']])} staked round(s)"
        f" in {escaped(session.duration)}")
    if not rounds:
        print("no rounds stored for this session")
        return 0
    rows = [("round", "pocket", "dozen 1", "dozen 2", "dozen 3", "doubles", "payout", "balance")]
    for r in rounds:
        rows.append((str(r["round"]), escaped(r["pocket"]), money(r["stake_1"]), money(r["stake_2"]),
                     money(r["stake_3"]), str(r["doubles"]), money(r["payout"]),
                     "" if r["balance"] is None else money(r["balance"])))
    print_table(rows, right=range(8))
    return 0
