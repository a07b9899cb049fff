"""What `trevalle play` stores and says when something around the session
fails, end to end in child interpreters: refused input before the first
spin, one stored session with its rounds whatever fails after it, the
schema upgrade of an earlier database, and a quiet end on a closed pipe."""
import os
import pathlib
import shutil
import sqlite3
import subprocess

import pytest

from cli_support import check_books, db_rows, fields, play
from trevalle_sim.host.storage import SCHEMA_VERSION

EARLIER_DB = pathlib.Path(__file__).with_name("data") / "sessions-before-versioning.sqlite3"
as_root = hasattr(os, "geteuid") and os.geteuid() == 0


def stored_sessions(db):
    return db_rows(db, "SELECT * FROM sessions ORDER BY id") if db.exists() else []


@pytest.mark.parametrize(
    "extra, message",
    [
        (("--to", "a@example.org, b@example.org"), "not one e-mail address"),
        (("--to", "a@example.org\nBcc: c@example.org"), "control character"),
        (("--to", "nobody"), "not one e-mail address"),
        (("--casino", "Lucky\nStar"), "argument --casino: holds the control character '\\n'"),
        (("--table", "Table \x1b[2J"), "argument --table: holds the control character '\\x1b'"),
        (("--currency", "US\tD"), "argument --currency: holds the control character '\\t'"),
        (("--casino", "Lucky\u2028Star"), "control character"),
        (("--seed", -1), "a seed is from 0"),
    ],
)
def test_input_that_cannot_be_reported_is_refused_before_the_session(cli, tmp_path, extra, message):
    done = play(cli, tmp_path, *extra)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert done.stdout == "" and not (tmp_path / "data").exists()


FAILURES = {
    "report": ("import trevalle_sim.host.outbox as o\n"
               "def write(self, report, stem): raise OSError(28, 'No space left on device', 'outbox/x.eml')\n"
               "o.Outbox.write = write",
               "the report could not be written: OSError: [Errno 28] No space left on device"),
    "chart": ("import trevalle_sim.host.chart as c\n"
              "def render(*args): raise RuntimeError('renderer gone')\n"
              "c.render_png = render",
              "the chart could not be drawn: RuntimeError: renderer gone"),
}


@pytest.mark.parametrize("step", FAILURES)
def test_a_failure_after_the_session_leaves_it_stored_with_its_rounds(cli, tmp_path, step):
    preamble, said = FAILURES[step]
    done = play(cli, tmp_path, preamble=preamble)
    db = tmp_path / "data" / "sessions.sqlite3"
    assert done.returncode == 1
    assert done.stderr.startswith(f"trevalle: session 1 stored in {db} with its rounds; {said}"), done.stderr
    assert done.stderr.count("\n") == 1
    (session,) = stored_sessions(db)
    assert session["outcome"] in ("Won", "Lost")
    assert check_books(db, 1, initial=100, first_stake=2) > 0  # every round the table played is there


def test_without_matplotlib_the_session_plays_and_says_there_is_no_chart(cli, tmp_path):
    done = play(cli, tmp_path, preamble="import sys; sys.modules['matplotlib'] = None")
    assert done.returncode == 0, done.stderr
    assert "no chart: matplotlib is not installed" in done.stderr
    assert fields(done.stdout)["chart"].startswith("none drawn")
    db = tmp_path / "data" / "sessions.sqlite3"
    (session,) = stored_sessions(db)
    assert session["chart_path"] is None and session["report_path"]
    check_books(db, 1, initial=100, first_stake=2)
    assert not (tmp_path / "data" / "charts").exists()


def test_an_earlier_database_is_upgraded_in_place_and_keeps_its_sessions(cli, tmp_path):
    db = tmp_path / "sessions.sqlite3"
    shutil.copyfile(EARLIER_DB, db)
    columns = ("id", "saved_at", "date", "casino", "strategy", "base_unit", "initial_balance", "goal",
               "final_balance", "outcome", "duration", "table_name", "report_path", "chart_path")
    before = db_rows(db, f"SELECT {', '.join(columns)} FROM sessions ORDER BY id")
    rounds_before = db_rows(db, "SELECT * FROM rounds ORDER BY session_id, round")
    series_before = db_rows(db, "SELECT * FROM series ORDER BY session_id, position")
    assert len(before) == 2 and rounds_before

    done = play(cli, tmp_path, "--db", db, "--mode", "Agressive", "--table-limit", 500, "--placement", "chips",
                seed=11)
    assert done.returncode == 0, done.stderr
    assert fields(done.stdout)["database"] == f"{db} (session 3)"
    assert db_rows(db, f"SELECT {', '.join(columns)} FROM sessions WHERE id < 3 ORDER BY id") == before
    assert db_rows(db, "SELECT * FROM rounds WHERE session_id < 3 ORDER BY session_id, round") == rounds_before
    assert db_rows(db, "SELECT * FROM series WHERE session_id < 3 ORDER BY session_id, position") == series_before
    assert db_rows(db, "PRAGMA user_version") == [{"user_version": SCHEMA_VERSION}]
    settings = db_rows(db, "SELECT seed, mode, currency, max_loss, wheel, table_limit, placement FROM sessions"
                           " ORDER BY id")
    assert settings == [dict.fromkeys(("seed", "mode", "currency", "max_loss", "wheel", "table_limit",
                                       "placement"))] * 2 + [
        {"seed": 11, "mode": "Agressive", "currency": "USD", "max_loss": 50, "wheel": "european",
         "table_limit": 500, "placement": "chips"}]
    check_books(db, 3, initial=100, first_stake=2)

    shown = cli("history", "--db", db, "show", 1)
    assert shown.returncode == 0 and "settings not stored" in shown.stdout
    shown = cli("history", "--db", db, 3)
    assert shown.returncode == 0 and "table limit 500, placement chips" in shown.stdout, shown.stdout


def test_a_database_of_version_2_gains_the_table_limit_and_placement_in_place(cli, tmp_path):
    from trevalle_sim.host import storage
    db = tmp_path / "sessions.sqlite3"
    connection = sqlite3.connect(db)  # as version 2 made it: the first schema and its one upgrade
    connection.executescript(storage.SCHEMA + ";".join(storage._UPGRADES[2]) + "; PRAGMA user_version = 2;")
    connection.execute("INSERT INTO sessions (saved_at, base_unit, outcome, seed, mode, max_loss)"
                       " VALUES ('then', 1, 'Won', 5, 'Conservative', 40)")
    connection.commit()
    connection.close()
    done = play(cli, tmp_path, "--db", db, "--table-limit", 25, seed=11)
    assert done.returncode == 0, done.stderr
    assert db_rows(db, "PRAGMA user_version") == [{"user_version": SCHEMA_VERSION}]
    assert db_rows(db, "SELECT id, seed, mode, max_loss, table_limit, placement FROM sessions ORDER BY id") == [
        {"id": 1, "seed": 5, "mode": "Conservative", "max_loss": 40, "table_limit": None, "placement": None},
        {"id": 2, "seed": 11, "mode": "Conservative", "max_loss": 50, "table_limit": 25, "placement": "auto"}]


def test_a_database_from_a_newer_version_is_left_alone(cli, tmp_path):
    db = tmp_path / "sessions.sqlite3"
    shutil.copyfile(EARLIER_DB, db)
    connection = sqlite3.connect(db)
    connection.execute("PRAGMA user_version = 99")
    connection.close()
    original = db.read_bytes()
    for args in (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--db", db,
                  "--data-dir", tmp_path / "data"), ("history", "--db", db)):
        done = cli(*args)
        assert done.returncode == 1 and "newer version" in done.stderr and str(db) in done.stderr
    assert db.read_bytes() == original and not (tmp_path / "data" / "outbox").exists()


@pytest.mark.parametrize("where", ["--data-dir", "--db"])
def test_a_path_that_cannot_hold_the_files_is_named_with_the_cause(cli, tmp_path, where):
    blocker = tmp_path / "a-file"
    blocker.write_text("in the way")
    target = blocker / "data" if where == "--data-dir" else blocker / "sessions.sqlite3"
    done = play(cli, tmp_path, where, target)
    assert done.returncode == 1 and done.stderr.count("\n") == 1
    assert str(blocker) in done.stderr and "Not a directory" in done.stderr, done.stderr


@pytest.mark.skipif(as_root, reason="root writes to read-only files and folders")
@pytest.mark.parametrize("read_only", ["folder", "database"])
def test_a_read_only_place_is_found_before_the_session(cli, tmp_path, read_only):
    data = tmp_path / "data"
    data.mkdir()
    if read_only == "database":
        shutil.copyfile(EARLIER_DB, data / "sessions.sqlite3")
        (data / "sessions.sqlite3").chmod(0o444)
    data.chmod(0o555 if read_only == "folder" else 0o755)
    try:
        done = play(cli, tmp_path)
    finally:
        data.chmod(0o755)
    assert done.returncode == 1 and str(data) in done.stderr, done.stderr
    assert done.stdout == "" and not (data / "outbox").exists()


@pytest.mark.parametrize(
    "args",
    [
        ("history", "--db", "none.sqlite3"),
        ("advise", "--units", "1,2", "--seed", 1),  # the module's own message meets the closed pipe
        ("advise", "--units", "1,2", "--seed", 1, "--json"),
        ("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--data-dir", "data"),
    ],
)
def test_a_closed_pipe_ends_the_command_quietly(cli, tmp_path, args):
    child = subprocess.Popen(cli.argv(args), cwd=tmp_path, env=cli.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    child.stdout.close()  # the reader is gone before the first line, as `| head -0` would be
    errors = child.stderr.read()
    child.stderr.close()
    assert child.wait(timeout=600) == 141
    # Nothing but the module's own message, which the data form sends there.
    assert errors in (b"", b"Please wait while calculating the optimal base unit ...\n")
    if args[0] == "play":  # the session was stored before the summary met the pipe
        assert len(stored_sessions(tmp_path / "data" / "sessions.sqlite3")) == 1
