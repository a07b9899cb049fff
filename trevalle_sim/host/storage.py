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
complete and readable by other programs between operations. An operation
that finds the file held by another program waits for it, up to
`busy_timeout` seconds, and tells `on_wait` when it starts waiting.

A session that still cannot be stored (the file stays held, or a page of it
is damaged) is not lost: it is written whole, with its series and rounds, to
a recovery file beside the database (`DB.unstored-*.json`), and
`SessionStore.recover()` stores such files once the database takes them.
Each session is stored once, whatever runs at once and wherever a process
is killed: a run first claims a recovery file by renaming it (which one run
can do), and a session carries its own identity (its start, its process and
its settings, the seed among them), which the insert looks up in the same
transaction, so that storing it again changes nothing.

A file that exists, is not empty and is not an SQLite database is never
opened as one: SQLite would take a file of a few bytes for an empty database
and overwrite it.
"""
from __future__ import annotations

import contextlib
import datetime
import glob
import hashlib
import json
import numbers
import os
import sqlite3
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

from ..processes import process_runs
from .recovery_files import RECOVERY_KIND, Damaged, read_recovery

if TYPE_CHECKING:
    from .table import Round

T = TypeVar("T")
# A session as one transaction stores it and a recovery file keeps it (JSON).
Document = dict[str, Any]

SCHEMA_VERSION = 4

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

# The settings a session was played with, by the version that added them
# (NULL in sessions stored before they were kept): version 2 the seed, mode,
# currency, loss limit and wheel; version 3 the table limit (on one dozen)
# and how the stake was placed (the table's placement: auto, chips, double).
_SETTINGS_ADDED = {
    2: ("seed", "mode", "currency", "max_loss", "wheel"),
    3: ("table_limit", "placement"),
}
SETTING_COLUMNS = tuple(name for step in sorted(_SETTINGS_ADDED) for name in _SETTINGS_ADDED[step])
_UPGRADES = {step: [f"ALTER TABLE sessions ADD COLUMN {name}" for name in names]
             for step, names in _SETTINGS_ADDED.items()}
# Version 4: each session's own identity, at most once in the file (NULL in
# sessions stored before, which a UNIQUE index lets be many).
_UPGRADES[4] = ["ALTER TABLE sessions ADD COLUMN identity TEXT",
                "CREATE UNIQUE INDEX IF NOT EXISTS sessions_by_identity ON sessions(identity)"]


DEFAULT_BUSY_TIMEOUT = 30.0  # seconds an operation waits for a database another program holds
FIRST_WAIT = 0.5  # seconds waited before the user is told of the wait
SQLITE_HEADER = b"SQLite format 3\x00"
# A claimed recovery file whose run is gone is taken over; one older than
# this is, whoever has that process number now.
CLAIM_EXPIRES = 3600.0


class NewerDatabase(sqlite3.DatabaseError):
    """The file was written by a later version of this program."""


class NotADatabase(sqlite3.DatabaseError):
    """The file holds something else than an SQLite database; it is left as it is."""


class Unstored(Exception):
    """The session could not be stored; it is kept whole in the recovery file `path`."""

    def __init__(self, path: str, cause: BaseException, rounds: int):
        super().__init__(f"{type(cause).__name__}: {cause}")
        self.path = path
        self.cause = cause
        self.rounds = rounds


class Recovered(NamedTuple):
    """What became of one recovery file."""

    path: str  # the recovery file
    session_id: int | None  # where its session is stored (None: it cannot be)
    already: bool = False  # it was stored before (by another run, or by one killed before it removed the file)
    damaged: str | None = None  # where the file was moved aside, when it cannot be stored
    why: str | None = None  # why not


# Distinguishes the sessions one process stores.
_sessions_made = 0


def session_identity(started_at: str, table_name: str | None, settings: Iterable[object]) -> str:
    """A session's own identity: when and in which process it started, on
    which table and with which settings (its seed among them)."""
    global _sessions_made
    _sessions_made += 1
    return json.dumps([started_at, os.getpid(), _sessions_made, table_name, [_stored(v) for v in settings]],
                      separators=(",", ":"))


def _busy(error: sqlite3.Error) -> bool:
    """Whether `error` says another connection holds the database."""
    return getattr(error, "sqlite_errorcode", None) in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)


class SessionSettings(NamedTuple):
    """What the player chose for a session beyond the strategy's record."""

    seed: int | None = None
    mode: str | None = None
    currency: str | None = None
    max_loss: object = None
    wheel: str | None = None
    table_limit: object = None
    placement: str | None = None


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
    table_limit: object
    placement: str | None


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


def _stored(value: object) -> numbers.Real | str | None:
    """A record item as SQLite keeps it: numbers as numbers, the rest as text."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return value
    return None if value is None else str(value)


class SessionStore:
    """The session database at `path` (created, with its folder, on first write)."""

    def __init__(self, path: str | os.PathLike[str], busy_timeout: float = DEFAULT_BUSY_TIMEOUT,
                 on_wait: Callable[[str, float], None] | None = None):
        self.path = os.fspath(path)
        self.busy_timeout = busy_timeout
        self.on_wait = on_wait  # called as on_wait(path, busy_timeout) when a wait begins
        self._pending: list[list[numbers.Real]] = []

    @contextlib.contextmanager
    def _connect(self, create: bool = True, timeout: float | None = None) -> Iterator[sqlite3.Connection]:
        if create:
            folder = os.path.dirname(os.path.abspath(self.path))
            os.makedirs(folder, exist_ok=True)
        elif not os.path.exists(self.path):
            raise FileNotFoundError(f"no session database at {self.path}")
        _check_is_database(self.path)
        connection = sqlite3.connect(self.path, timeout=self.busy_timeout if timeout is None else timeout)
        try:
            if create:
                _bring_up_to_date(connection)
            else:
                _check_version(connection)
            with connection:  # one transaction, committed or rolled back
                yield connection
        finally:
            connection.close()

    def _transaction(self, work: Callable[[sqlite3.Connection], T], create: bool = True) -> T:
        """`work(db)` in one transaction, run again while another program holds
        the file, for up to `busy_timeout` seconds; the user is told after the
        first half second. The transaction is rolled back before each try."""
        deadline = time.monotonic() + self.busy_timeout
        told = False
        while True:
            left = max(0.0, deadline - time.monotonic())
            try:
                with self._connect(create, timeout=left if told else min(FIRST_WAIT, left)) as db:
                    return work(db)
            except sqlite3.OperationalError as error:
                if not _busy(error) or time.monotonic() >= deadline:
                    raise
                if not told and self.on_wait is not None:
                    self.on_wait(self.path, self.busy_timeout)
                told = True

    def prepare(self) -> None:
        """Creates (or upgrades) the file and its tables now and writes to it
        once (its version mark, unchanged), so that a path that cannot hold
        the database, or a file that cannot be written, fails before a
        session rather than at its end."""
        self._transaction(lambda db: db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}"))

    # -- the host's storage calls ----------------------------------------
    def save_series(self, values: Iterable[object]) -> None:
        """Holds one statistics series until the session's record arrives."""
        points: list[numbers.Real] = []
        for point in values:
            if isinstance(point, bool) or not isinstance(point, numbers.Real):
                raise TypeError(f"a series holds numbers, not {type(point).__name__}")
            points.append(point)
        self._pending.append(points)

    def save_session(self, record: Iterable[object], table_name: str | None = None,
                     settings: SessionSettings = SessionSettings(), rounds: Iterable[Round] = (),
                     started_at: str | None = None) -> int:
        """Stores the nine-item session record, the series held for it, the
        session's settings and the table's settled rounds (`table.Round`) in
        one transaction; returns the session's id. `started_at` is when the
        session began (ISO, to the microsecond; now when not given). When the
        database does not take it, the session goes to a recovery file and
        Unstored says where."""
        items = list(record)
        if len(items) != len(RECORD_FIELDS):
            raise ValueError(f"a session record has {len(RECORD_FIELDS)} items, got {len(items)}")
        rows = _round_rows(rounds)
        now = datetime.datetime.now()
        started_at = now.isoformat(timespec="microseconds") if started_at is None else started_at
        document: Document = {
            "kind": RECOVERY_KIND, "saved_at": now.isoformat(timespec="seconds"),
            "identity": session_identity(started_at, table_name, settings),
            "record": [_stored(v) for v in items], "table_name": table_name,
            "settings": [_stored(v) for v in settings], "series": self._pending, "rounds": rows,
            "report_path": None, "chart_path": None,
        }
        try:
            session_id, _ = self._transaction(lambda db: _insert_session(db, document))
        except sqlite3.Error as error:
            path = self._keep_unstored(document)
            self._pending = []
            raise Unstored(path, error, len(rows)) from error
        self._pending = []
        return session_id

    # -- what the simulated host adds --------------------------------------
    def set_paths(self, session_id: int, *, report_path: str | None = None, chart_path: str | None = None) -> None:
        def update(db: sqlite3.Connection) -> None:
            if report_path is not None:
                db.execute("UPDATE sessions SET report_path = ? WHERE id = ?", (os.fspath(report_path), session_id))
            if chart_path is not None:
                db.execute("UPDATE sessions SET chart_path = ? WHERE id = ?", (os.fspath(chart_path), session_id))
        self._transaction(update)

    # -- sessions the database did not take ----------------------------------
    def _keep_unstored(self, document: Document) -> str:
        """Writes the session to a new recovery file beside the database; its path."""
        folder, name = os.path.split(os.path.abspath(self.path))
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.unstored-", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as file:
                json.dump(document, file)
                file.flush()
                os.fsync(file.fileno())
            number = 0
            while True:  # a new name: never over another session's file
                number += 1
                path = os.path.join(folder, f"{name}.unstored-{stamp}-{os.getpid()}-{number}.json")
                try:
                    os.link(tmp, path)
                    break
                except FileExistsError:
                    continue
        finally:
            with contextlib.suppress(OSError):
                os.remove(tmp)
        return path

    def add_unstored_paths(self, path: str, *, report_path: str | None = None,
                           chart_path: str | None = None) -> None:
        """Records where the report or the chart of a session kept in the recovery file `path` went."""
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        if report_path is not None:
            document["report_path"] = os.fspath(report_path)
        if chart_path is not None:
            document["chart_path"] = os.fspath(chart_path)
        tmp = f"{path}.tmp"
        with open(tmp, "w", encoding="utf-8") as file:
            json.dump(document, file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(tmp, path)

    def unstored(self) -> list[str]:
        """The recovery files of this database that no run has claimed, oldest first."""
        return self._recovery_files("")

    def _recovery_files(self, end: str) -> list[str]:
        folder, name = os.path.split(os.path.abspath(self.path))
        pattern = os.path.join(glob.escape(folder), f"{glob.escape(name)}.unstored-*.json{end}")
        found = []
        for path in glob.glob(pattern):
            with contextlib.suppress(OSError):  # gone meanwhile
                found.append((os.path.getmtime(path), path))
        return [path for _, path in sorted(found)]

    def _left_by_gone_runs(self) -> list[str]:
        """Claimed recovery files whose run is gone (killed before it stored
        the session or removed the file), or that were claimed long ago."""
        left = []
        for path in self._recovery_files(".claimed-*"):
            owner = path.rpartition(".claimed-")[2]
            try:
                expired = time.time() - os.path.getmtime(path) > CLAIM_EXPIRES
            except OSError:
                continue
            if expired or not owner.isdigit() or not process_runs(int(owner)):
                left.append(path)
        return left

    def recover(self) -> Iterator[Recovered]:
        """Stores the sessions of the recovery files, each in one transaction,
        and removes each file once its session is stored; yields what became
        of each file as it goes. A file is first claimed (renamed with this
        process's number), so runs at once store each file once; a session
        stored already is not stored again. A file that cannot be stored is
        moved aside to `<file>.damaged` and the others go on. The first
        database error (sqlite3.Error: held, damaged, read-only) gives the
        file back and ends the recovery, leaving the later files for another
        time."""
        for path in [*self._left_by_gone_runs(), *self.unstored()]:
            original = path.rpartition(".claimed-")[0] if ".claimed-" in os.path.basename(path) else path
            claim = f"{original}.claimed-{os.getpid()}"
            try:
                os.replace(path, claim)
                os.utime(claim)  # the claim's age counts from now
            except FileNotFoundError:
                continue  # another run has it
            try:
                document = read_recovery(claim)
            except Damaged as why:
                yield self._put_aside(original, claim, str(why))
                continue
            try:
                session_id, new = self._transaction(lambda db: _insert_session(db, document))
            except (sqlite3.IntegrityError, sqlite3.InterfaceError, sqlite3.DataError, OverflowError) as error:
                yield self._put_aside(original, claim, f"the database refuses it: {type(error).__name__}: {error}")
                continue
            except BaseException:
                os.replace(claim, original)  # for another time
                raise
            os.remove(claim)
            yield Recovered(original, session_id, already=not new)

    @staticmethod
    def _put_aside(original: str, claim: str, why: str) -> Recovered:
        damaged = f"{original}.damaged"
        os.replace(claim, damaged)
        return Recovered(original, None, damaged=damaged, why=why)

    # -- reading back --------------------------------------------------------
    def _read(self, sql: str, params: tuple[object, ...] = (), table: str | None = None) -> list[sqlite3.Row]:
        """The rows of one query (none when the file predates `table`), waited
        for as a write is when another program holds the file."""
        def query(db: sqlite3.Connection) -> list[sqlite3.Row]:
            if table is not None and not _has_table(db, table):
                return []
            db.row_factory = sqlite3.Row
            return db.execute(sql, params).fetchall()
        return self._transaction(query, create=False)

    def sessions(self, limit: int | None = None) -> list[Session]:
        """The stored sessions, oldest first; with `limit`, only the latest
        `limit` of them."""
        rows = self._read("SELECT * FROM sessions ORDER BY id", table="sessions")
        if limit is not None:
            rows = rows[max(0, len(rows) - limit):]
        return [Session(**{name: _get(row, name) for name in Session._fields}) for row in rows]

    def session(self, session_id: int) -> Session | None:
        return next((s for s in self.sessions() if s.id == session_id), None)

    def series(self, session_id: int) -> dict[str, list[float]]:
        rows = self._read("SELECT name, points FROM series WHERE session_id = ? ORDER BY position", (session_id,))
        return {name: json.loads(points) for name, points in rows}

    def spin_counts(self) -> dict[int, int]:
        """Session id -> the number of spins it booked (the last point of its
        spins series), for every session that stored one."""
        rows = self._read("SELECT session_id, points FROM series WHERE name = 'spins'", table="series")
        counts = {}
        for session_id, points in rows:
            spins = json.loads(points)
            counts[session_id] = spins[-1] if spins else 0
        return counts

    def rounds(self, session_id: int) -> list[dict[str, Any]]:
        rows = self._read("SELECT * FROM rounds WHERE session_id = ? ORDER BY round", (session_id,))
        return [dict(row, rejected=json.loads(row["rejected"])) for row in rows]


def _round_rows(rounds: Iterable[Round]) -> list[list[object]]:
    """The table's settled rounds as the rows of `rounds`, without the session's id."""
    rows: list[list[object]] = []
    for r in rounds:
        if r.pocket is None:
            raise ValueError(f"round {r.number} is not spun yet: only settled rounds are stored")
        rows.append([r.number, r.pocket.label, r.pocket.number, r.stake_on(1), r.stake_on(2), r.stake_on(3),
                     r.doubles, r.payout / 100, json.dumps(r.rejected)])
    return rows


def _identity_of(document: Document) -> str:
    """The identity a session carries; for one kept by an earlier version,
    which carried none, one made of all it holds."""
    identity = document.get("identity")
    if isinstance(identity, str):
        return identity
    kept = {key: document.get(key) for key in ("saved_at", "record", "table_name", "settings", "series", "rounds")}
    return "kept " + hashlib.sha256(json.dumps(kept, sort_keys=True).encode()).hexdigest()


def _insert_session(db: sqlite3.Connection, document: Document) -> tuple[int, bool]:
    """Inserts a session as save_session lays it out (and a recovery file
    keeps it), unless the file holds it already: (its id, whether it is new).
    The lookup and the insert are one write transaction."""
    identity = _identity_of(document)
    db.execute("BEGIN IMMEDIATE")
    found = db.execute("SELECT id FROM sessions WHERE identity = ?", (identity,)).fetchone()
    if found is not None:
        return found[0], False
    columns = ("saved_at", *RECORD_FIELDS, "table_name", *SETTING_COLUMNS, "report_path", "chart_path", "identity")
    # A recovery file of an earlier version holds fewer settings: the later ones are not known.
    settings = [*document["settings"], *[None] * (len(SETTING_COLUMNS) - len(document["settings"]))]
    settings = settings[:len(SETTING_COLUMNS)]
    values = (document["saved_at"], *document["record"], document["table_name"], *settings,
              document.get("report_path"), document.get("chart_path"), identity)
    cursor = db.execute(
        f"INSERT INTO sessions ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})", values)
    session_id = cursor.lastrowid
    assert session_id is not None  # an INSERT always has one
    for position, points in enumerate(document["series"]):
        name = SERIES_NAMES[position] if position < len(SERIES_NAMES) else f"series {position}"
        db.execute(
            "INSERT INTO series (session_id, position, name, points) VALUES (?, ?, ?, ?)",
            (session_id, position, name, json.dumps(points)),
        )
    db.executemany("INSERT INTO rounds VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   [(session_id, *row) for row in document["rounds"]])
    return session_id, True


def _check_is_database(path: str) -> None:
    """NotADatabase when `path` holds bytes that do not start an SQLite database."""
    try:
        with open(path, "rb") as file:
            head = file.read(len(SQLITE_HEADER))
    except (FileNotFoundError, IsADirectoryError, PermissionError):
        return  # SQLite tells these in its own words
    if head and head != SQLITE_HEADER:
        raise NotADatabase("file is not a database (not an SQLite file; it is left as it is)")


def _get(row: sqlite3.Row, name: str) -> Any:  # a column of whatever kind SQLite kept
    """A column of `row`, None when a file opened only for reading predates it."""
    return row[name] if name in row.keys() else None


def _version(db: sqlite3.Connection) -> int:
    version: int = db.execute("PRAGMA user_version").fetchone()[0]
    return version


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
