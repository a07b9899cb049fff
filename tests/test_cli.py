"""The `trevalle` command end to end: each test runs it in a child
interpreter, with the simulated host it registers itself (no stand-in host
modules on the path), and reads back what it printed and wrote."""
import email
import email.policy
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from PIL import Image

from trevalle_sim.host.outbox import parse_body

from cli_support import Command, check_books, db_rows, fields, play

SENDER = Command.SENDER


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
        session["outcome"], f"{session['final_balance']:.2f}", session["duration"], "1.00", "10.00")
    assert session["report_path"] == out["report"].split(" (")[0]
    # What the host knows of the session beside the strategy's values, and the chart.
    assert (body["Net result"], body["Spins"], body["Loss limit"], body["Mode"], body["Seed"]) == (
        f"{session['final_balance'] - 100:.2f}", str(spins), "50.00", "Conservative", "4")
    (attached,) = message.iter_attachments()
    assert attached.get_content_type() == "image/png" and attached.get_filename() == "session-1.png"
    assert attached.get_content() == open(out["chart"], "rb").read()

    assert session["chart_path"] == out["chart"]
    with Image.open(out["chart"]) as image:
        assert image.format == "PNG" and image.size[0] > 100
        image.verify()

    history = cli("history", "--db", db)
    assert history.returncode == 0, history.stderr
    (row,) = [line.split() for line in history.stdout.splitlines() if re.match(r"\s*1\s{2,}", line)]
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


SETTINGS = {
    "play": ("--base-unit", 1, "--balance", 20, "--goal", 1, "--max-loss", 10, "--seed", 1),
    "history": (),
    "install": (),
    "remove": ("--marker", "x"),
    "sweep": ("--balance", 20, "--goals", 1, "--max-losses", 10, "--units", 1, "--workers", 1),
}


@pytest.mark.parametrize("command, option", [
    ("play", "--data-dir"), ("play", "--db"), ("play", "--outbox"), ("play", "--charts"),
    ("history", "--data-dir"), ("history", "--db"), ("install", "--page"), ("remove", "--page"),
    ("sweep", "--out"),
])
def test_an_empty_path_is_refused_not_taken_for_the_default_folder(cli, tmp_path, command, option):
    done = cli(command, *SETTINGS[command], option, "")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"trevalle: error: argument {option}: is empty\n"
    assert not (tmp_path / "user-data").exists()


@pytest.mark.parametrize(
    "args, status, message",
    [
        (("play", "--base-unit", "one", "--balance", 100, "--goal", 10, "--max-loss", 50), 2, "not a number: 'one'"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 1.5), 2,
         "--base-unit 1: its first stake 2 is above the loss limit 1.5"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 150), 2, "above the balance"),
        (("play", "--base-unit", -1, "--balance", 100, "--goal", 10, "--max-loss", 50), 2, "must be above 0"),
        (("play", "--base-unit", 0.05, "--balance", 100, "--goal", 10, "--max-loss", 50), 2,
         "cannot be made from the table's chips"),
        (("play", "--base-unit", 1, "--balance", "nan", "--goal", 10, "--max-loss", 50), 2, "not a finite number"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--mode", "Bold"), 2,
         "invalid choice: 'Bold'"),
        (("advise", "--units", "1,,2"), 2, "expected numbers separated by commas"),
        (("advise", "--units", "1,0"), 2, "every base unit in --units must be above 0"),
        (("advise", "--units", "1,2,1.0"), 2, "argument --units: a value appears twice: '1,2,1.0'"),
        (("install", "--page", "missing.html"), 1, "no page at missing.html"),
        (("remove", "--page", "missing.js", "--marker", "x"), 1, "no page at missing.js"),
        (("history", "--db", "not-a-db.sqlite3"), 1, "cannot read not-a-db.sqlite3"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--db", "."), 1,
         "cannot keep the session's files there"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--db", "not-a-db.sqlite3"),
         1, "cannot keep the session's files there: not-a-db.sqlite3: file is not a database"),
        # Numbers the table's arithmetic in cents would overflow on, and a long one quoted cut.
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--table-limit", "1e308"), 2,
         "argument --table-limit: must be at most 1e300 in size, got '1e308'"),
        (("play", "--base-unit", 1, "--balance", "1e308", "--goal", 10, "--max-loss", 50), 2,
         "argument --balance: must be at most 1e300 in size"),
        (("advise", "--balance", "9" * 4300), 2, "argument --balance: must be at most 1e300 in"
         " size, got '" + "9" * 27 + "..." + "9" * 27 + " (4300 characters)'"),
        (("advise", "--units", "1,1e308"), 2, "argument --units: must be at most 1e300"),
        (("exact", "--base-unit", 1, "--balance", "1" + "0" * 5000, "--goal", 10, "--max-loss", 50), 2,
         "argument --balance: not a finite number: '1000" + "0" * 23 + "..." + "0" * 27 + " (5001 characters)'"),
        (("x" * 5000,), 2, "argument COMMAND: invalid choice: '" + "x" * 27 + "..." + "x" * 27 + " (5000 characters)'"
         " (choose from"),
        (("history", "--limit", "9" * 5000), 2, "invalid int value: '" + "9" * 27 + "..." + "9" * 27 +
         " (5000 characters)'"),
        (("exact", "--base-unit", 1, "--balance", 20, "--goal", 2, "--max-loss", 10, "a\x07b"), 2,
         "unrecognized arguments: a\\x07b"),
        (("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--casino", "a\x1b[2Jb"), 2,
         "holds the control character '\\x1b': 'a\\x1b[2Jb'"),
    ],
)
def test_bad_input_gets_one_line_and_a_failing_status(cli, tmp_path, args, status, message):
    (tmp_path / "not-a-db.sqlite3").write_text("plain text, not a database " * 10)
    done = cli(*args)
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def gone_output(how):
    """Popen arguments that start a child whose standard output is full
    (/dev/full) or closed (`>&-`: the child has no descriptor 1)."""
    if how == "full":
        return {"stdout": open("/dev/full", "w")}
    return {"preexec_fn": lambda: os.close(1)}


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full (and POSIX, for a closed output)")
@pytest.mark.parametrize("how, why", [("full", "No space left on device"), ("closed", "it is closed")])
@pytest.mark.parametrize("args", [
    ("advise", "--units", "1,2", "--seed", 1),
    ("play", *SETTINGS["play"]),
    ("history",),
    ("history", "--json"),
    ("exact", "--base-unit", 1, "--balance", 20, "--goal", 2, "--max-loss", 10),
    ("sweep", *SETTINGS["sweep"], "--out", "swept"),
    ("bankroll", "--sessions", 3, "--units", 1),
    ("explain",),
    ("install", "--page", os.path.join("host", "index.html")),
    ("remove", "--page", os.path.join("host", "scripts.js"), "--marker", "// trevalle"),
    ("--help",),
])
def test_a_full_or_closed_standard_output_is_one_line_in_every_command(cli, tmp_path, args, how, why):
    # The data folder holds a session, so that history has something to print.
    assert cli("play", *SETTINGS["play"], "--data-dir", tmp_path / "data").returncode == 0
    (tmp_path / "host").mkdir()
    (tmp_path / "host" / "index.html").write_text('<select>\n<option value="Velmora">Velmora</option> \n</select>\n')
    (tmp_path / "host" / "scripts.js").write_text("a();\n// trevalle\nb();\n// trevalle\n")
    extra = ("--data-dir", tmp_path / "data") if args[0] in ("play", "history") else ()
    output = gone_output(how)
    try:
        done = subprocess.run(cli.argv([*args, *extra]), cwd=cli.cwd, env=cli.env, stderr=subprocess.PIPE,
                              text=True, timeout=300, **output)
    finally:
        if "stdout" in output:
            output["stdout"].close()
    # What stays done is said: a session played is stored all the same.
    stored = f"; the session is already stored, as session 2 in {tmp_path / 'data' / 'sessions.sqlite3'}" \
        if args[0] == "play" else ""
    assert done.returncode == 1
    assert done.stderr == f"trevalle: cannot write to standard output: {why}{stored}\n"


def test_the_console_script_runs_the_same_command(tmp_path):
    script = shutil.which("trevalle", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the project is not installed in this interpreter")
    done = subprocess.run([script, "history", "--db", tmp_path / "none.sqlite3"], capture_output=True, text=True)
    assert done.returncode == 0 and "no sessions stored yet" in done.stdout
