"""One vocabulary across the commands: the shared options and their
defaults, choices in any case, "did you mean", bare `trevalle`, how the goal
and the loss limit are said, and `trevalle explain`."""
import pytest

from cli_support import fields, play


def test_bare_trevalle_lists_the_commands(cli):
    done = cli()
    assert done.returncode == 0 and done.stderr == ""
    for command in ("advise", "play", "history", "exact", "sweep", "explain", "install", "remove"):
        assert f"    {command}" in done.stdout


@pytest.mark.parametrize("args, said", [
    (("advse",), "invalid choice: 'advse'"),
    (("advise", "--tabel-limit", "20"), "unrecognized arguments: --tabel-limit 20; did you mean '--table-limit'?"),
    (("advise", "--mode", "Agresive"), "did you mean 'Agressive'?"),
    (("play", "--base-unit", "1", "--wheel", "europan"), "did you mean 'european'?"),
    (("exact", "--base-unit", "1", "--max-dozen", "20"), "did you mean '--table-limit'?"),
])
def test_a_typo_is_answered_with_the_nearest_name(cli, args, said):
    done = cli(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert said in done.stderr and done.stderr.count("\n") == 1
    if args == ("advse",):
        assert "did you mean 'advise'?" in done.stderr


@pytest.mark.parametrize("typed", ["Aggressive", "aggressive", "AGRESSIVE"])
def test_modes_are_read_in_any_case_and_shown_as_the_strategy_spells_them(cli, tmp_path, typed):
    done = play(cli, tmp_path, "--mode", typed)
    assert done.returncode == 0, done.stderr
    assert ", mode Agressive, seed 4" in done.stdout.splitlines()[0]


def test_play_says_the_goal_and_the_loss_limit_as_every_command_does_and_why_it_ended(cli, tmp_path):
    done = play(cli, tmp_path)
    assert done.returncode == 0, done.stderr
    out = fields(done.stdout)
    assert out["final balance"].endswith("(start 100.00, goal 10 (stops at 110.00),"
                                         " loss limit 50 (stops before going below 50.00))")
    reasons = {"Won": "the balance reached the goal (110.00)",
               "Lost": "the next stake would have taken the balance below 50.00 (loss limit 50)"}
    assert out["ended"] == reasons[out["outcome"]]


def test_play_and_exact_share_advises_defaults(cli, tmp_path):
    # No --balance, --goal or --max-loss: 200, 20 and 100, as advise has them.
    done = cli("play", "--base-unit", 5, "--seed", 1, "--data-dir", tmp_path / "data")
    assert done.returncode == 0, done.stderr
    assert "goal 20 (stops at 220.00), loss limit 100 (stops before going below 100.00)" in done.stdout
    for command in ("advise", "play", "exact"):
        help_text = " ".join(cli(command, "--help").stdout.split())
        assert "initial balance (default: 200)" in help_text
        assert "(default: 1000" in help_text and "(default: Conservative)" in help_text


def test_explain_says_what_is_bet_how_the_stake_grows_and_what_the_modes_change(cli):
    done = cli("explain")
    assert done.returncode == 0, done.stderr
    text = " ".join(done.stdout.split())
    for said in ("Two dozens, with half the stake on each", "raises the stake by two base units for every loss",
                 "Agressive (the strategy spells it so", "The simulator mode of `exact` and `sweep`",
                 "sampling noise", "A worked example"):
        assert said in text
