"""`trevalle history` end to end: the stored sessions with their totals, a
limit, one session's rounds, the data forms, and stored text shown safely."""
import csv
import io
import json
import re
import shutil
import sqlite3

import pytest

from cli_support import Command, db_rows, play

WIDTH = 100


@pytest.fixture(scope="module")
def played(tmp_path_factory):
    """Three sessions, one of them ended by the table limit, played once for
    the module's tests; the database."""
    folder = tmp_path_factory.mktemp("played")
    cli = Command(folder)
    for seed, extra in ((4, ()), (9, ()), (4, ("--table-limit", 1, "--goal", 40))):
        done = play(cli, folder, *extra, seed=seed)
        assert done.returncode == 0, done.stderr
    return folder / "data" / "sessions.sqlite3"


@pytest.fixture
def stored(played, tmp_path):
    """A copy of the played sessions' database for one test."""
    copy = tmp_path / "sessions.sqlite3"
    shutil.copyfile(played, copy)
    return copy


def test_history_lists_the_sessions_with_their_totals(cli, stored):
    sessions = db_rows(stored, "SELECT * FROM sessions ORDER BY id")
    done = cli("history", "--db", stored)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    rows = [line.split() for line in lines if re.match(r"\s+\d+\s", line)]
    assert [row[0] for row in rows] == ["1", "2", "3"]
    assert lines[-1] == f"database: {stored}"
    # Each session's mode, loss limit and table limit tell it from another.
    assert lines[0].split()[3:9] == ["mode", "unit", "start", "goal", "loss", "limit"]
    for line, s in zip([line for line in lines if re.match(r"\s+\d+\s", line)], sessions):
        assert f"  {s['mode']}  " in line and f"  {s['max_loss']:.2f}  " in line
        assert f"  {s['table_limit']:.2f}  " in line
    cli.env["COLUMNS"] = str(WIDTH)  # a terminal this wide: the list fits it, some columns left out
    lines = cli("history", "--db", stored).stdout.splitlines()
    assert all(len(line) <= WIDTH for line in lines[:-1])
    assert "left out for the terminal's width: saved, final, spins, duration" in " ".join(lines)
    outcomes = [s["outcome"] for s in sessions]
    assert "Table Limit" in outcomes
    net = round(sum(s["final_balance"] - s["initial_balance"] for s in sessions), 2)
    total = lines[-2]
    for name in ("Won", "Lost", "Tied", "Table Limit"):
        assert f"{outcomes.count(name)} {name.lower()}" in total
    assert f"net USD {'+' if net >= 0 else ''}{net:.2f}" in total

    data = json.loads(cli("history", "--db", stored, "--json").stdout)
    assert [s["id"] for s in data["sessions"]] == [1, 2, 3]
    assert data["totals"]["sessions"] == 3 and data["totals"]["net"] == {"USD": net}
    assert data["totals"]["outcomes"]["Table Limit"] == outcomes.count("Table Limit")
    assert [(s["seed"], s["mode"], s["max_loss"]) for s in data["sessions"]] == [(4, "Conservative", 50),
                                                                                   (9, "Conservative", 50),
                                                                                   (4, "Conservative", 50)]
    rows = list(csv.DictReader(io.StringIO(cli("history", "--db", stored, "--csv").stdout)))
    assert [r["outcome"] for r in rows] == outcomes


def test_limit_keeps_the_latest_sessions(cli, stored):
    data = json.loads(cli("history", "--db", stored, "--limit", 2, "--json").stdout)
    assert [s["id"] for s in data["sessions"]] == [2, 3] and data["totals"]["sessions"] == 2
    done = cli("history", "--db", stored, "--limit", 1)
    assert [line.split()[0] for line in done.stdout.splitlines() if re.match(r"\s+\d+\s", line)] == ["3"]


def test_show_lists_one_sessions_rounds_as_stored(cli, stored):
    rounds = db_rows(stored, "SELECT * FROM rounds WHERE session_id = 2 ORDER BY round")
    (session,) = db_rows(stored, "SELECT * FROM sessions WHERE id = 2")
    data = json.loads(cli("history", "show", 2, "--db", stored, "--json").stdout)
    assert data["session"]["id"] == 2
    shown = data["rounds"]
    assert [(r["round"], r["pocket"], r["stake_1"], r["stake_2"], r["stake_3"], r["payout"]) for r in shown] == [
        (r["round"], r["pocket"], r["stake_1"], r["stake_2"], r["stake_3"], r["payout"]) for r in rounds]
    # The balance after the last round is the session's final balance.
    assert shown[-1]["balance"] == session["final_balance"]

    done = cli("history", "--db", stored, "show", 2)
    assert done.returncode == 0, done.stderr
    table = [line.split() for line in done.stdout.splitlines() if re.match(r"\s+\d+\s", line)]
    assert len(table) == len(rounds)
    assert table[-1][-1] == f"{session['final_balance']:.2f}"
    assert "mode Conservative" in done.stdout and "seed 9" in done.stdout
    assert cli("history", 2, "--db", stored).stdout == done.stdout  # `history ID` is `history show ID`
    assert data["schema"] == 1

    rows = list(csv.DictReader(io.StringIO(cli("history", "show", 2, "--db", stored, "--csv").stdout)))
    assert [int(r["round"]) for r in rows] == [r["round"] for r in rounds]


@pytest.mark.parametrize(
    "args, message",
    [(("show", 9), "no session 9 in"), (("show",), "history show needs a session id"), ((9,), "no session 9 in"),
     (("last",), "not a session id: 'last'"),
     (("--limit", 0), "--limit must be at least 1")],
)
def test_history_refuses_what_it_cannot_show(cli, stored, args, message):
    done = cli("history", "--db", stored, *args)
    assert done.returncode in (1, 2) and message in done.stderr and done.stderr.count("\n") == 1
    assert done.stdout == ""


def test_stored_text_cannot_reshape_the_terminal_and_the_table_keeps_its_width(cli, stored):
    # Written straight into the file: the command itself refuses such names.
    connection = sqlite3.connect(stored)
    with connection:
        connection.execute("UPDATE sessions SET casino = ?, duration = ? WHERE id = 1",
                           ("Evil\x1b[2J\nCasino with a very long name that goes on", "0:01:00\r"))
    connection.close()
    for args in ((), ("show", 1)):
        done = cli("history", "--db", stored, *args)
        assert done.returncode == 0, done.stderr
        assert "\x1b" not in done.stdout and "\r" not in done.stdout
        assert "Evil\\x1b[2J" in done.stdout
    cli.env["COLUMNS"] = str(WIDTH)
    lines = cli("history", "--db", stored).stdout.splitlines()
    assert all(len(line) <= WIDTH for line in lines[:-1])
