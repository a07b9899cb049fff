"""What the commands print fits the terminal they print to (COLUMNS, as a
terminal sets it): prose wrapped between words, tables cut to the columns
that fit or stacked, --help without an option name broken at its hyphen.
In a file or a pipe (no COLUMNS) a table keeps all its columns."""
import re

import pytest

from cli_support import play

COMMANDS = [("explain",), ("advise", "--seed", "1", "--units", "1,5"), ("exact", "--base-unit", "5"),
            ("bankroll", "--units", "5,10", "--sessions", "40"), ("advise", "--help"), ("sweep", "--help"),
            ("bankroll", "--help"), ("--help",), ("exact", "--base-unit", "5", "--flat"), ("best",),
            ("front", "--units", "2,5", "--max-losses", "50,100", "--workers", "2"), ("front", "--help"),
            ("luck", "--help"), ("fairness", "--help"), ("report", "--help")]


@pytest.mark.parametrize("columns", [60, 80, 120])
@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
def test_every_line_fits_the_terminal(cli, command, columns):
    cli.env["COLUMNS"] = str(columns)
    done = cli(*command)
    assert done.returncode == 0, done.stderr
    too_long = [line for line in done.stdout.splitlines() if len(line) >= columns]
    assert not too_long
    # An option name is never cut at its hyphen ("--round-" / "seconds").
    assert not re.search(r"--[a-z]+-\n", done.stdout)


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A database of a few played sessions, for the commands that judge them."""
    from cli_support import Command

    where = tmp_path_factory.mktemp("stored")
    cli = Command(where)
    for seed in (4, 5):
        assert play(cli, where, seed=seed).returncode == 0
    return str(where / "data" / "sessions.sqlite3")


@pytest.mark.parametrize("columns", [60, 120])
@pytest.mark.parametrize("command", ["luck", "fairness"])
def test_the_judges_of_stored_sessions_fit_the_terminal(cli, stored, command, columns):
    cli.env["COLUMNS"] = str(columns)
    done = cli(command, "--db", stored)
    assert done.returncode == 0, done.stderr
    # A path longer than a line stays whole on a line of its own.
    assert [line for line in done.stdout.splitlines() if len(line) >= columns and " " in line.strip()] == []


def test_a_narrow_terminal_leaves_table_columns_out_and_says_which(cli):
    cli.env["COLUMNS"] = "60"
    text = " ".join(cli("advise", "--seed", "1", "--units", "1,5").stdout.split())
    assert "base unit goal loss limit loss time" in text
    assert "left out for the terminal's width: table limit, loss if missed, spins, loss/hour" in text


def test_history_fits_the_terminal_and_a_pipe_keeps_every_column(cli, tmp_path):
    play(cli, tmp_path)
    db = str(tmp_path / "data" / "sessions.sqlite3")
    piped = cli("history", "--db", db).stdout.splitlines()
    assert piped[0].split()[:4] == ["id", "saved", "casino", "mode"] and "duration" in piped[0]
    for columns in (60, 100):
        cli.env["COLUMNS"] = str(columns)
        lines = cli("history", "--db", db).stdout.splitlines()
        assert all(len(line) < columns for line in lines[:-1])  # the last names the database's path
