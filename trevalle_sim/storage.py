"""Session storage in one SQLite file.

The strategy stores a session as the host's storage calls it: first its
statistics series, one `save_balance(values)` each (spins, then balances),
then the nine-item session record with `save_data(record)`. The series are
held until the record arrives; the record then becomes one row of
`sessions` and each series one row of `series`, written in one
transaction. The simulated host adds the rounds the table played
(`rounds`) and where the report and the chart went.

Each operation opens the file, writes and closes it again, so the file is
complete and readable by other programs between operations.
"""
from __future__ import annotations

import contextlib
import datetime
import json
import numbers
import os
import sqlite3
from typing import Iterable, NamedTuple

# Money columns carry no type: SQLite then keeps each value as it came, an
# int as an int and a float as a float (a NUMERIC column would turn 110.0
# into 110).
SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    saved_at TEXT NOT NULL,
    date TEXT,
    casino TEXT,
    strategy TEXT,
    base_unit,
    initial_balance,
    goal,
    final_balance,
    outcome TEXT,
    duration TEXT,
    table_name TEXT,
    report_path TEXT,
    chart_path TEXT
);
CREATE TABLE IF NOT EXISTS series (
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    points TEXT NOT NULL,
    PRIMARY KEY (session_id, position)
);
CREATE TABLE IF NOT EXISTS rounds (
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    round INTEGER NOT NULL,
    pocket TEXT NOT NULL,
    result INTEGER NOT NULL,
    stake_1 NOT NULL,
    stake_2 NOT NULL,
    stake_3 NOT NULL,
    doubles INTEGER NOT NULL,
    payout NOT NULL,
    rejected TEXT NOT NULL,
    PRIMARY KEY (session_id, round)
);
"""

RECORD_FIELDS = (
    "date", "casino", "strategy", "base_unit", "initial_balance", "goal",
    "final_balance", "outcome", "duration",
)
# The strategy saves its series in this order.
SERIES_NAMES = ("spins", "balances")


class Session(NamedTuple):
    id: int
    saved_at: str
    date: str
    casino: str
    strategy: str
    base_unit: float
    initial_balance: float
    goal: float
    final_balance: float
    outcome: str
    duration: str
    table_name: str | None
    report_path: str | None
    chart_path: str | None


def _stored(value):
    """A record item as SQLite keeps it: numbers as numbers, the rest as text."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return value
    return None if value is None else str(value)


class SessionStore:
    """The session database at `path` (created, with its folder, on first write)."""

    def __init__(self, path: str | os.PathLike):
        self.path = os.fspath(path)
        self._pending: list[list] = []

    @contextlib.contextmanager
    def _connect(self, create: bool = True):
        if create:
            folder = os.path.dirname(os.path.abspath(self.path))
            os.makedirs(folder, exist_ok=True)
        elif not os.path.exists(self.path):
            raise FileNotFoundError(f"no session database at {self.path}")
        connection = sqlite3.connect(self.path)
        try:
            if create:
                connection.executescript(SCHEMA)
            with connection:  # one transaction, committed or rolled back
                yield connection
        finally:
            connection.close()

    def prepare(self) -> None:
        """Creates the file and its tables now, so that a path that cannot
        hold the database fails before a session rather than at its end."""
        with self._connect():
            pass

    # -- the host's storage calls ----------------------------------------
    def save_series(self, values) -> None:
        """Holds one statistics series until the session's record arrives."""
        points = list(values)
        for point in points:
            if isinstance(point, bool) or not isinstance(point, numbers.Real):
                raise TypeError(f"a series holds numbers, not {type(point).__name__}")
        self._pending.append(points)

    def save_session(self, record, table_name: str | None = None) -> int:
        """Stores the nine-item session record and the series held for it;
        returns the session's id."""
        items = list(record)
        if len(items) != len(RECORD_FIELDS):
            raise ValueError(f"a session record has {len(RECORD_FIELDS)} items, got {len(items)}")
        saved_at = datetime.datetime.now().isoformat(timespec="seconds")
        with self._connect() as db:
            cursor = db.execute(
                "INSERT INTO sessions (saved_at, date, casino, strategy, base_unit, initial_balance,"
                " goal, final_balance, outcome, duration, table_name)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (saved_at, *(_stored(v) for v in items), table_name),
            )
            session_id = cursor.lastrowid
            for position, points in enumerate(self._pending):
                name = SERIES_NAMES[position] if position < len(SERIES_NAMES) else f"series {position}"
                db.execute(
                    "INSERT INTO series (session_id, position, name, points) VALUES (?, ?, ?, ?)",
                    (session_id, position, name, json.dumps(points)),
                )
        self._pending = []
        return session_id

    # -- what the simulated host adds --------------------------------------
    def set_paths(self, session_id: int, *, report_path=None, chart_path=None) -> None:
        with self._connect() as db:
            if report_path is not None:
                db.execute("UPDATE sessions SET report_path = ? WHERE id = ?", (os.fspath(report_path), session_id))
            if chart_path is not None:
                db.execute("UPDATE sessions SET chart_path = ? WHERE id = ?", (os.fspath(chart_path), session_id))

    def save_rounds(self, session_id: int, rounds: Iterable) -> None:
        """Stores the table's settled rounds (`table.Round`) for a session."""
        rows = [
            (
                session_id, r.number, r.pocket.label, r.pocket.number,
                r.stake_on(1), r.stake_on(2), r.stake_on(3), r.doubles,
                r.payout / 100, json.dumps(r.rejected),
            )
            for r in rounds
        ]
        with self._connect() as db:
            db.executemany("INSERT INTO rounds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)

    # -- reading back --------------------------------------------------------
    def sessions(self) -> list[Session]:
        with self._connect(create=False) as db:
            if not _has_table(db, "sessions"):
                return []
            rows = db.execute(f"SELECT {', '.join(Session._fields)} FROM sessions ORDER BY id").fetchall()
        return [Session(*row) for row in rows]

    def series(self, session_id: int) -> dict[str, list]:
        with self._connect(create=False) as db:
            rows = db.execute(
                "SELECT name, points FROM series WHERE session_id = ? ORDER BY position", (session_id,)
            ).fetchall()
        return {name: json.loads(points) for name, points in rows}

    def rounds(self, session_id: int) -> list[dict]:
        with self._connect(create=False) as db:
            db.row_factory = sqlite3.Row
            rows = db.execute("SELECT * FROM rounds WHERE session_id = ? ORDER BY round", (session_id,)).fetchall()
        return [dict(row, rejected=json.loads(row["rejected"])) for row in rows]


def _has_table(db: sqlite3.Connection, name: str) -> bool:
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone() is not None
