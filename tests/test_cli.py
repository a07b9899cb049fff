"""The `trevalle` command end to end: each test runs it in a child
interpreter, with the simulated host it registers itself (no stand-in host
modules on the path), and reads back what it printed and wrote."""
import email
import email.policy
import importlib.util
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest
from PIL import Image

import Trevalle
import trevalle_sim
from trevalle_sim.outbox import parse_body

SENDER = "desk@trevalle.example"


@pytest.fixture
def cli(tmp_path):
    """Runs `python -m trevalle_sim ARGS` in `tmp_path`; returns the completed process."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TREVALLE_FROM_ADDR")}
    # Our package and the extension modules as this interpreter found them,
    # and nothing else: the child must bring its own host modules.
    roots = {os.path.dirname(os.path.dirname(trevalle_sim.__file__)), os.path.dirname(Trevalle.__file__)}
    installer = importlib.util.find_spec("Add_strategy_Trevalle")
    if installer is not None and installer.origin:
        roots.add(os.path.dirname(installer.origin))
    env["PYTHONPATH"] = os.pathsep.join(sorted(roots))
    env["TREVALLE_FROM_ADDR"] = SENDER
    # Where the default data folder would be, should a command fall back to it.
    env["XDG_DATA_HOME"] = env["APPDATA"] = str(tmp_path / "user-data")
    env["HOME"] = str(tmp_path / "home")

    def run(*args):
        return subprocess.run([sys.executable, "-m", "trevalle_sim", *map(str, args)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600)

    return run


def fields(stdout: str) -> dict:
    """The "name: value" lines of the play summary."""
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def play(cli, tmp_path, *extra, seed=4):
    return cli("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--seed", seed,
               "--data-dir", tmp_path / "data", "--to", "player@example.org", *extra)


def db_rows(path, sql, *params):
    connection = sqlite3.connect(path)
    try:
        connection.row_factory = sqlite3.Row
        return [dict(row) for row in connection.execute(sql, params)]
    finally:
        connection.close()


def check_books(db, session_id, initial, first_stake):
    """The strategy's stored balance series against the table's stored rounds:
    each stake booked is the chips on the layout, and the balance after each
    spin is what the table paid."""
    (balances,) = [r["points"] for r in db_rows(db, "SELECT points FROM series WHERE session_id = ? AND name = ?",
                                                session_id, "balances")]
    balances = json.loads(balances)
    rounds = [r for r in db_rows(db, "SELECT * FROM rounds WHERE session_id = ? ORDER BY round", session_id)
              if r["stake_1"] or r["stake_2"] or r["stake_3"]]
    assert all(r["rejected"] == "[]" for r in db_rows(db, "SELECT rejected FROM rounds WHERE session_id = ?",
                                                      session_id))
    for r in rounds:  # half the stake on each of two dozens
        stakes = sorted(s for s in (r["stake_1"], r["stake_2"], r["stake_3"]) if s)
        assert len(stakes) == 2 and stakes[0] == stakes[1]
    assert 2 * max(rounds[0]["stake_1"], rounds[0]["stake_2"]) == first_stake
    # Betting steps of the first round that placed nothing lead the series.
    lead = len(balances) - len(rounds) - 1
    assert lead >= 0 and balances[:lead + 1] == [initial] * (lead + 1)
    cash = initial
    for r, booked in zip(rounds, balances[lead + 1:]):
        cash = round(cash - r["stake_1"] - r["stake_2"] - r["stake_3"] + r["payout"], 2)
        assert booked == cash
    return len(rounds)


def test_play_stores_reports_and_draws_a_session_that_matches_the_table(cli, tmp_path):
    done = play(cli, tmp_path)
    assert done.returncode == 0, done.stderr
    out = fields(done.stdout)
    db = tmp_path / "data" / "sessions.sqlite3"
    assert out["database"] == f"{db} (session 1)"
    assert out["table check"].startswith("the chips on the layout equalled the booked stake")

    (session,) = db_rows(db, "SELECT * FROM sessions")
    assert session["outcome"] == out["outcome"] and session["outcome"] in ("Won", "Lost")
    assert f"{session['final_balance']:.2f}" == out["final balance"].split()[0]
    assert (session["casino"], session["strategy"], session["base_unit"], session["initial_balance"],
            session["goal"]) == ("Trevalle Sim", "Trevalle", 1, 100, 10)
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", session["date"])
    spins = check_books(db, 1, initial=100, first_stake=2)
    assert out["spins"].startswith(f"{spins}, in {session['duration']} of table time")

    with open(out["report"].split(" (")[0], "rb") as file:
        message = email.message_from_binary_file(file, policy=email.policy.default)
    assert (message["From"], message["To"]) == (SENDER, "player@example.org")
    body = parse_body(message)
    assert (body["Result"], body["Final balance"], body["Duration"], body["Base unit"], body["Goal"]) == (
        session["outcome"], str(session["final_balance"]), session["duration"], "1", "10")
    assert session["report_path"] == out["report"].split(" (")[0]

    assert session["chart_path"] == out["chart"]
    with Image.open(out["chart"]) as image:
        assert image.format == "PNG" and image.size[0] > 100
        image.verify()

    history = cli("history", "--db", db)
    assert history.returncode == 0, history.stderr
    (row,) = [line.split() for line in history.stdout.splitlines() if re.match(r"1\s{2,}", line)]
    assert row[0] == "1" and session["outcome"] in row and f"{session['final_balance']:.2f}" in row
    assert str(spins) in row and session["duration"] in row


def test_the_same_seed_plays_the_same_session(cli, tmp_path):
    first, second = play(cli, tmp_path, seed=9), play(cli, tmp_path, seed=9)
    assert first.returncode == second.returncode == 0
    keep = ("outcome", "final balance", "spins")
    assert [fields(first.stdout)[k] for k in keep] == [fields(second.stdout)[k] for k in keep]
    assert fields(second.stdout)["database"].endswith("(session 2)")
    assert fields(first.stdout)["chart"] != fields(second.stdout)["chart"]


@pytest.mark.parametrize(
    "extra",
    [
        ("--casino", "Stake_us", "--placement", "double"),  # history read spin by spin; stakes by doubling
        ("--wheel", "american", "--mode", "Agressive", "--placement", "chips"),
    ],
)
def test_other_tables_and_modes_keep_the_books_equal(cli, tmp_path, extra):
    done = play(cli, tmp_path, *extra, seed=12)
    assert done.returncode == 0, done.stderr
    db = tmp_path / "data" / "sessions.sqlite3"
    check_books(db, 1, initial=100, first_stake=2)
    if "double" in extra:
        assert sum(r["doubles"] for r in db_rows(db, "SELECT doubles FROM rounds")) > 0
    if "american" in extra:
        pockets = {r["pocket"] for r in db_rows(db, "SELECT pocket FROM rounds")}
        assert pockets <= {"0", "00"} | {str(n) for n in range(1, 37)}


def test_a_table_limit_ends_the_session_without_a_chip_above_it(cli, tmp_path):
    # The first raise after a loss takes half the stake above 1 on a dozen.
    done = play(cli, tmp_path, "--table-limit", 1, "--goal", 40)
    assert done.returncode == 0, done.stderr
    assert fields(done.stdout)["outcome"] == "Table Limit"
    db = tmp_path / "data" / "sessions.sqlite3"
    stakes = db_rows(db, "SELECT max(stake_1), max(stake_2), max(stake_3) FROM rounds")[0].values()
    assert max(stakes) == 1


def test_advise_prints_each_candidate_and_the_advice(cli):
    # 3 equals the goal and is still a candidate; 25 is above it.
    done = cli("advise", "--balance", 20, "--goal", 3, "--max-loss", 10, "--units", "1,0.5,3,25", "--seed", 3)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Please wait while calculating the optimal base unit ..."
    cells = [re.split(r"\s{2,}", line.strip()) for line in lines if line.startswith("  ")]
    rows = {row[0]: row[1:] for row in cells}
    assert rows["base unit"] == ["eligible", "chance", "95% interval"]
    assert rows["25"] == ["no, above the goal", "-", "-"]
    chances = {}
    for unit in ("1", "0.5", "3"):
        eligible, chance, interval = rows[unit]
        assert eligible == "yes"
        low, high = (float(x) for x in re.fullmatch(r"([\d.]+)% to ([\d.]+)%", interval).groups())
        chances[unit] = float(chance.rstrip("%"))
        assert low < chances[unit] < high and high - low < 2.5  # n = 10000 keeps it narrow
    best = max(chances.values())
    first_best = next(u for u in ("1", "0.5", "3") if chances[u] == best)
    assert lines[-1].startswith(f"Advice: play with a base unit of {first_best}: an estimated {best:.2f}% chance")
    assert "[3/3] estimating base unit 3" in done.stderr
    # Base unit 3's first stake of 6 fits the loss limit of 10: nothing is flagged.
    assert "above the loss limit for" not in done.stdout


def test_advise_flags_candidates_that_cannot_place_a_first_stake(cli):
    done = cli("advise", "--balance", 20, "--goal", 10, "--max-loss", 3, "--units", "1,2,3", "--seed", 1)
    assert done.returncode == 0, done.stderr
    assert "above the loss limit for 2, 3: no session can place a bet" in done.stdout
    rows = {row[0]: row[1:] for row in (re.split(r"\s{2,}", line.strip()) for line in done.stdout.splitlines()
                                        if line.startswith("  "))}
    assert rows["2"][1] == rows["3"][1] == "0.00%"
    assert done.stdout.splitlines()[-1].startswith("Advice: play with a base unit of 1:")


def test_advise_with_a_seed_repeats_itself(cli):
    args = ("advise", "--balance", 10, "--goal", 1, "--max-loss", 5, "--units", "1", "--seed", 8)
    assert cli(*args).stdout == cli(*args).stdout


def test_history_without_a_database(cli, tmp_path):
    done = cli("history", "--db", tmp_path / "none.sqlite3")
    assert done.returncode == 0 and "no sessions stored yet" in done.stdout
    assert not (tmp_path / "none.sqlite3").exists()


def test_the_default_data_folder_is_the_users(cli, tmp_path):
    done = cli("play", "--base-unit", 1, "--balance", 20, "--goal", 1, "--max-loss", 10, "--seed", 1)
    assert done.returncode == 0, done.stderr
    db = pathlib.Path(fields(done.stdout)["database"].split(" (")[0])
    assert db.name == "sessions.sqlite3" and db.parent.name == "trevalle"
    assert tmp_path in db.parents  # the user's data folder, as this child was given it
    assert list((db.parent / "outbox").glob("*.eml")) and list((db.parent / "charts").glob("*.png"))
    assert "1 session(s)" in cli("history").stdout


@pytest.mark.parametrize(
    "args, status, message",
    [
        (("play", "--base-unit", "one", "--balance", 100, "--goal", 10, "--max-loss", 50), 2, "not a number: 'one'"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 1.5), 2,
         "--max-loss 1.5 is below the first stake 2"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 150), 2, "above the balance"),
        (("play", "--base-unit", -1, "--balance", 100, "--goal", 10, "--max-loss", 50), 2, "must be above 0"),
        (("play", "--base-unit", 0.05, "--balance", 100, "--goal", 10, "--max-loss", 50), 2,
         "cannot be made from the table's chips"),
        (("play", "--base-unit", 1, "--balance", "nan", "--goal", 10, "--max-loss", 50), 2, "not a finite number"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--mode", "Bold"), 2,
         "invalid choice: 'Bold'"),
        (("advise", "--units", "1,,2"), 2, "expected numbers separated by commas"),
        (("advise", "--units", "1,0"), 2, "every base unit in --units must be above 0"),
        (("install", "--page", "missing.html"), 1, "no page at missing.html"),
        (("remove", "--page", "missing.js", "--marker", "x"), 1, "no page at missing.js"),
        (("history", "--db", "not-a-db.sqlite3"), 1, "cannot read not-a-db.sqlite3"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--db", "."), 1,
         "cannot keep the session's files there"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--db", "not-a-db.sqlite3"),
         1, "cannot keep the session's files there: file is not a database"),
        ((), 2, "the following arguments are required: COMMAND"),
    ],
)
def test_bad_input_gets_one_line_and_a_failing_status(cli, tmp_path, args, status, message):
    (tmp_path / "not-a-db.sqlite3").write_text("plain text, not a database " * 10)
    done = cli(*args)
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_the_console_script_runs_the_same_command(tmp_path):
    script = shutil.which("trevalle", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the project is not installed in this interpreter")
    done = subprocess.run([script, "history", "--db", tmp_path / "none.sqlite3"], capture_output=True, text=True)
    assert done.returncode == 0 and "no sessions stored yet" in done.stdout
