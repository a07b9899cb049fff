"""A session whose database is held by another program or damaged when the
session ends: waited for, and when still not storable kept whole in a
recovery file that `trevalle history` stores later; a path the database
refuses after the session is stored told as that; a file that is not a
database never overwritten. End to end in child interpreters, the database
held by a real second process."""
import json
import os

import pytest

from cli_support import check_books, db_rows, play

# A second process that holds the database (an exclusive lock: no one reads
# or writes it) for some seconds; it says "locked" once it holds it.
LOCKER = ("import sqlite3, sys, time\n"
          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
          "c.execute('BEGIN EXCLUSIVE')\n"
          "print('locked', flush=True)\n"
          "time.sleep(float(sys.argv[2]))\n")


def around_save(before: str = "", after: str = "") -> str:
    """A preamble that runs `before` and `after` around the store's save of the
    session, in the store's method (`self.path` is the database)."""
    return ("import subprocess, sys\n"
            "import trevalle_sim.host.storage as storage\n"
            f"LOCKER = {LOCKER!r}\n"
            "def hold(path, seconds):\n"
            "    p = subprocess.Popen([sys.executable, '-c', LOCKER, path, str(seconds)],"
            " stdout=subprocess.PIPE, text=True)\n"
            "    assert p.stdout.readline() == 'locked\\n'\n"
            "def corrupt(path):\n"
            "    size = os.path.getsize(path)\n"
            "    with open(path, 'r+b') as f:\n"
            "        f.seek(4096)\n"
            "        f.write(bytes(range(256)) * ((size - 4096) // 256))\n"
            "import os\n"
            "saved = storage.SessionStore.save_session\n"
            "def save_session(self, *args, **kwargs):\n"
            f"    {before or 'pass'}\n"
            "    result = saved(self, *args, **kwargs)\n"
            f"    {after or 'pass'}\n"
            "    return result\n"
            "storage.SessionStore.save_session = save_session\n")


def recovery_files(folder):
    return sorted(name for name in os.listdir(folder) if ".unstored-" in name)


def stored_rounds(db, session_id):
    return db_rows(db, "SELECT COUNT(*) AS n FROM rounds WHERE session_id = ?", session_id)[0]["n"]


@pytest.mark.parametrize("fault", ["held", "damaged"])
def test_a_session_the_database_does_not_take_is_kept_and_stored_later(cli, tmp_path, fault):
    data = tmp_path / "data"
    db = data / "sessions.sqlite3"
    before = "hold(self.path, 4)" if fault == "held" else "corrupt(self.path)"
    if fault == "damaged":  # pages for the damage to land on
        assert play(cli, tmp_path, "--seed", 1).returncode == 0
    done = play(cli, tmp_path, "--db-timeout", "0.5", preamble=around_save(before))
    assert done.returncode == 1
    (kept,) = recovery_files(data)
    path = data / kept
    rounds = len(json.loads(path.read_text())["rounds"])
    assert rounds > 0
    cause = "OperationalError: database is locked" if fault == "held" else "DatabaseError: database disk image"
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"trevalle: cannot store the session in {db}: {cause}"), done.stderr
    assert f"it is kept with its {rounds} rounds in {path}: `trevalle history --db {db}` stores it" in last
    assert "Traceback" not in done.stderr
    assert f"database: not stored in {db}; kept in {path}" in done.stdout
    # The report and the chart went out all the same, and the recovery file knows where.
    document = json.loads(path.read_text())
    assert os.path.isfile(document["report_path"]) and os.path.isfile(document["chart_path"])

    if fault == "damaged":  # the user puts the damaged file aside
        os.replace(db, tmp_path / "damaged.sqlite3")
    listed = cli("history", "--db", db, "--json")  # waits for the lock to go (default 30 s)
    assert listed.returncode == 0, listed.stderr
    new_id = 1  # the only session of the database (a damaged one was put aside)
    assert f"note: stored the session kept in {path} as session {new_id}" in listed.stderr
    sessions = json.loads(listed.stdout)["sessions"]
    assert sessions[-1]["id"] == new_id and sessions[-1]["report_path"] == document["report_path"]
    assert sessions[-1]["chart_path"] == document["chart_path"]
    assert stored_rounds(db, new_id) == rounds
    assert check_books(db, new_id, initial=100, first_stake=2) > 0
    assert recovery_files(data) == []
    again = cli("history", "--db", db)  # brought in once, not twice
    assert again.returncode == 0 and "note:" not in again.stderr
    assert len(db_rows(db, "SELECT id FROM sessions")) == len(sessions)


def test_a_database_held_for_a_while_is_waited_for_with_the_user_told(cli, tmp_path):
    done = play(cli, tmp_path, "--db-timeout", "20", preamble=around_save("hold(self.path, 1.5)"))
    db = tmp_path / "data" / "sessions.sqlite3"
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"note: {db} is held by another program; waiting up to 20 s for it (--db-timeout)\n"
    assert f"database: {db} (session 1)" in done.stdout
    assert check_books(db, 1, initial=100, first_stake=2) > 0
    assert recovery_files(tmp_path / "data") == []


def test_a_lock_taken_after_the_session_is_stored_names_the_path_not_recorded(cli, tmp_path):
    done = play(cli, tmp_path, "--db-timeout", "0.5", preamble=around_save(after="hold(self.path, 3)"))
    db = tmp_path / "data" / "sessions.sqlite3"
    assert done.returncode == 1
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"trevalle: session 1 stored in {db} with its rounds; the report is written to "), last
    assert last.endswith(f", but its path could not be recorded in {db}: OperationalError: database is locked")
    assert "could not be drawn" not in done.stderr and "could not be written" not in done.stderr
    charts = os.listdir(tmp_path / "data" / "charts")
    assert charts == ["session-1.png"]  # drawn, though its path was not recorded either
    assert check_books(db, 1, initial=100, first_stake=2) > 0


@pytest.mark.parametrize("content", [b"x", b"SQLite format 2\x00" + bytes(100), b"\x00" * 4096])
def test_a_file_that_is_not_a_database_is_refused_and_left_as_it_is(cli, tmp_path, content):
    mine = tmp_path / "notes.db"
    mine.write_bytes(content)
    done = play(cli, tmp_path, "--db", mine)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"trevalle: cannot keep the session's files there: {mine}: file is not a database"
                           " (not an SQLite file; it is left as it is)\n")
    listed = cli("history", "--db", mine)
    assert listed.returncode == 1 and f"cannot read {mine}: file is not a database" in listed.stderr
    assert mine.read_bytes() == content
