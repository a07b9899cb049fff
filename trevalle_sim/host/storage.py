"""Session storage in one SQLite file.

The strategy stores a session as the host's storage calls it: first its
statistics series, one `save_balance(values)` each (spins, then balances),
then the nine-item session record with `save_data(record)`. The series are
held until the record arrives; the record then becomes one row of
`sessions`, each series one row of `series` and each round the table played
one row of `rounds`, all written in one transaction, so a stored session
always has its series and rounds. The simulated host adds the settings the
session was played with and, later, where the report and the chart went.

The schema carries its version in `PRAGMA user_version`; a file made by an
earlier version is upgraded in place the first time it is opened for
writing, keeping every row.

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

SCHEMA_VERSION = 2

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

# Version 2: the settings a session was played with (NULL in sessions
# stored before they were kept).
SETTING_COLUMNS = ("seed", "mode", "currency", "max_loss", "wheel")
_UPGRADES = {
    2: [f"ALTER TABLE sessions ADD COLUMN {name}" for name in SETTING_COLUMNS],
}


class NewerDatabase(sqlite3.DatabaseError):
    """The file was written by a later version of this program."""


class SessionSettings(NamedTuple):
    """What the player chose for a session beyond the strategy's record."""

    seed: int | None = None
    mode: str | None = None
    currency: str | None = None
    max_loss: object = None
    wheel: str | None = None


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
    seed: int | None
    mode: str | None
    currency: str | None
    max_loss: object
    wheel: str | None


class SessionRecord(NamedTuple):
    """The nine items of the strategy's `save_data` record, by name."""

    date: object
    casino: object
    strategy: object
    base_unit: object
    initial_balance: object
    goal: object
    final_balance: object
    outcome: object
    duration: object


RECORD_FIELDS = SessionRecord._fields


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
                _bring_up_to_date(connection)
            else:
                _check_version(connection)
            with connection:  # one transaction, committed or rolled back
                yield connection
        finally:
            connection.close()

    def prepare(self) -> None:
        """Creates (or upgrades) the file and its tables now and writes to it
        once (its version mark, unchanged), so that a path that cannot hold
        the database, or a file that cannot be written, fails before a
        session rather than at its end."""
        with self._connect() as db:
            db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")

    # -- the host's storage calls ----------------------------------------
    def save_series(self, values) -> None:
        """Holds one statistics series until the session's record arrives."""
        points = list(values)
        for point in points:
            if isinstance(point, bool) or not isinstance(point, numbers.Real):
                raise TypeError(f"a series holds numbers, not {type(point).__name__}")
        self._pending.append(points)

    def save_session(self, record, table_name: str | None = None,
                     settings: SessionSettings = SessionSettings(), rounds: Iterable = ()) -> int:
        """Stores the nine-item session record, the series held for it, the
        session's settings and the table's settled rounds (`table.Round`) in
        one transaction; returns the session's id."""
        items = list(record)
        if len(items) != len(RECORD_FIELDS):
            raise ValueError(f"a session record has {len(RECORD_FIELDS)} items, got {len(items)}")
        saved_at = datetime.datetime.now().isoformat(timespec="seconds")
        columns = ("saved_at", *RECORD_FIELDS, "table_name", *SETTING_COLUMNS)
        values = (saved_at, *(_stored(v) for v in items), table_name, *(_stored(v) for v in settings))
        with self._connect() as db:
            cursor = db.execute(
                f"INSERT INTO sessions ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})", values)
            session_id = cursor.lastrowid
            for position, points in enumerate(self._pending):
                name = SERIES_NAMES[position] if position < len(SERIES_NAMES) else f"series {position}"
                db.execute(
                    "INSERT INTO series (session_id, position, name, points) VALUES (?, ?, ?, ?)",
                    (session_id, position, name, json.dumps(points)),
                )
            _insert_rounds(db, session_id, rounds)
        self._pending = []
        return session_id

    # -- what the simulated host adds --------------------------------------
    def set_paths(self, session_id: int, *, report_path=None, chart_path=None) -> None:
        with self._connect() as db:
            if report_path is not None:
                db.execute("UPDATE sessions SET report_path = ? WHERE id = ?", (os.fspath(report_path), session_id))
            if chart_path is not None:
                db.execute("UPDATE sessions SET chart_path = ? WHERE id = ?", (os.fspath(chart_path), session_id))

    # -- reading back --------------------------------------------------------
    def sessions(self, limit: int | None = None) -> list[Session]:
        """The stored sessions, oldest first; with `limit`, only the latest
        `limit` of them."""
        with self._connect(create=False) as db:
            if not _has_table(db, "sessions"):
                return []
            db.row_factory = sqlite3.Row
            rows = db.execute("SELECT * FROM sessions ORDER BY id").fetchall()
        if limit is not None:
            rows = rows[max(0, len(rows) - limit):]
        return [Session(**{name: _get(row, name) for name in Session._fields}) for row in rows]

    def session(self, session_id: int) -> Session | None:
        return next((s for s in self.sessions() if s.id == session_id), None)

    def series(self, session_id: int) -> dict[str, list]:
        with self._connect(create=False) as db:
            rows = db.execute(
                "SELECT name, points FROM series WHERE session_id = ? ORDER BY position", (session_id,)
            ).fetchall()
        return {name: json.loads(points) for name, points in rows}

    def spin_counts(self) -> dict[int, int]:
        """Session id -> the number of spins it booked (the last point of its
        spins series), for every session that stored one."""
        with self._connect(create=False) as db:
            if not _has_table(db, "series"):
                return {}
            rows = db.execute("SELECT session_id, points FROM series WHERE name = 'spins'").fetchall()
        counts = {}
        for session_id, points in rows:
            spins = json.loads(points)
            counts[session_id] = spins[-1] if spins else 0
        return counts

    def rounds(self, session_id: int) -> list[dict]:
        with self._connect(create=False) as db:
            db.row_factory = sqlite3.Row
            rows = db.execute("SELECT * FROM rounds WHERE session_id = ? ORDER BY round", (session_id,)).fetchall()
        return [dict(row, rejected=json.loads(row["rejected"])) for row in rows]


def _insert_rounds(db: sqlite3.Connection, session_id: int, rounds: Iterable) -> None:
    rows = [
        (
            session_id, r.number, r.pocket.label, r.pocket.number,
            r.stake_on(1), r.stake_on(2), r.stake_on(3), r.doubles,
            r.payout / 100, json.dumps(r.rejected),
        )
        for r in rounds
    ]
    db.executemany("INSERT INTO rounds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def _get(row: sqlite3.Row, name: str):
    """A column of `row`, None when a file opened only for reading predates it."""
    return row[name] if name in row.keys() else None


def _version(db: sqlite3.Connection) -> int:
    return db.execute("PRAGMA user_version").fetchone()[0]


def _check_version(db: sqlite3.Connection) -> int:
    version = _version(db)
    if version > SCHEMA_VERSION:
        raise NewerDatabase(f"the database has schema version {version}, made by a newer version of"
                            f" this program (this one knows up to {SCHEMA_VERSION})")
    return version


def _bring_up_to_date(db: sqlite3.Connection) -> None:
    """Creates the tables of a new file, or upgrades an earlier schema in
    place, in one transaction."""
    version = _check_version(db)
    if version == SCHEMA_VERSION:
        return
    had_sessions = _has_table(db, "sessions")
    with db:
        db.execute("BEGIN IMMEDIATE")
        version = _check_version(db)  # another process may have upgraded it meanwhile
        if version == SCHEMA_VERSION:
            return
        if had_sessions:
            # Version 0 is the first schema (no version mark): its tables are
            # the ones in SCHEMA without the later columns.
            for step in range(max(version, 1) + 1, SCHEMA_VERSION + 1):
                for statement in _UPGRADES[step]:
                    db.execute(statement)
        else:
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            for step in range(2, SCHEMA_VERSION + 1):
                for statement in _UPGRADES[step]:
                    db.execute(statement)
        db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")


def _has_table(db: sqlite3.Connection, name: str) -> bool:
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone() is not None
