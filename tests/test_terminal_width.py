"""What the commands print fits the terminal they print to (COLUMNS, as a
terminal sets it): prose wrapped between words, tables cut to the columns
that fit or stacked, --help without an option name broken at its hyphen.
In a file or a pipe (no COLUMNS) a table keeps all its columns."""
import re

import pytest

from cli_support import play

COMMANDS = [("explain",), ("advise", "--seed", "1", "--units", "1,5"), ("exact", "--base-unit", "5"),
            ("bankroll", "--units", "5,10", "--sessions", "40"), ("advise", "--help"), ("sweep", "--help"),
            ("bankroll", "--help"), ("--help",)]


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
