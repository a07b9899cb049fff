"""`trevalle bankroll` end to end, in a child interpreter: its forms agree
with the engine and the walk, and bad input writes nothing."""
import csv
import io
import json

import pytest

import trevalle_exact
from cli_support import Command
from trevalle_sim.figures.bankroll import bankroll_walk, ruin_within

# Small and quick: two base units, a short follow.
SMALL = ["--bankroll", 400, "--target", 700, "--sessions", 40, "--units", "5,10"]


@pytest.fixture
def cli(tmp_path):
    return Command(tmp_path)


def walk_of(unit, **over):
    setting = dict(base_unit=unit, initial_balance=200, goal=20, max_loss=100, rule="Conservative",
                   max_dozen=1000) | over
    d = trevalle_exact.distribution(**setting)
    return bankroll_walk(d["net"], d["probability"], session_balance=setting["initial_balance"], bankroll=400,
                         target=700, sessions=40)


def test_json_holds_every_session_of_each_unit(cli):
    done = cli("bankroll", *SMALL, "--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert data["schema"] == 1
    assert data["setting"] == {"bankroll": 400, "target": 700, "sessions": 40, "sessions_per_day": None,
                               "balance": 200, "goal": 20, "max_loss": 100, "mode": "Conservative",
                               "table_limit": 1000, "wheel": "european", "max_ruin": None}
    assert [u["base_unit"] for u in data["units"]] == [5, 10]
    for unit in data["units"]:
        walk = walk_of(unit["base_unit"])
        assert set(unit) == {"base_unit", "p_target", "p_ruin", "expected_sessions", "after"}
        assert unit["p_target"] == pytest.approx(walk.p_target, rel=1e-12)
        assert unit["p_target"] + unit["p_ruin"] == pytest.approx(1)
        assert unit["expected_sessions"] == pytest.approx(walk.expected_sessions, rel=1e-12)
        assert [a["sessions"] for a in unit["after"]] == list(range(1, 41))
        assert unit["after"][29] == walk.after[29]._asdict()


def test_max_ruin_gives_the_bankroll_per_unit_and_the_largest_unit(cli):
    done = cli("bankroll", "--bankroll", 600, "--sessions", 40, "--units", "2,5,10", "--max-ruin", "2%", "--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert data["setting"]["max_ruin"] == 0.02 and data["setting"]["target"] is None
    within = []
    for unit in data["units"]:
        d = trevalle_exact.distribution(base_unit=unit["base_unit"], initial_balance=200, goal=20, max_loss=100,
                                        rule="Conservative", max_dozen=1000)
        shape = dict(net=d["net"], probability=d["probability"], session_balance=200, target=None, sessions=40)
        found = unit["bankroll_for_max_ruin"]
        assert ruin_within(**shape, bankroll=found) <= 0.02 < ruin_within(**shape, bankroll=found - 2)
        assert unit["after"][-1]["p_ruined"] == pytest.approx(ruin_within(**shape, bankroll=600), abs=1e-12)
        if unit["after"][-1]["p_ruined"] <= 0.02:
            within.append(unit["base_unit"])
    assert data["largest_unit_within_max_ruin"] == (max(within) if within else None)
    text = cli("bankroll", "--bankroll", 600, "--sessions", 40, "--units", "2,5,10", "--max-ruin", "2%")
    assert "bankroll for ruin <= 2.00% in 40" in text.stdout and "With a bankroll of 600.00" in text.stdout


@pytest.mark.parametrize("given, message", [("0", "expected a chance above 0 and below 1"),
                                            ("100%", "expected a chance above 0 and below 1"),
                                            ("1.5", "expected a chance above 0 and below 1"),
                                            ("x%", "not a number: 'x'")])
def test_max_ruin_must_be_a_chance(cli, given, message):
    done = cli("bankroll", *SMALL, "--max-ruin", given)
    assert done.returncode == 2 and message in done.stderr


def test_without_a_target_the_bankroll_plays_until_ruin(cli, tmp_path):
    done = cli("bankroll", *SMALL, "--target", "none", "--json", "--plot", tmp_path / "fan.png")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert data["setting"]["target"] is None
    for unit in data["units"]:
        d = trevalle_exact.distribution(base_unit=unit["base_unit"], initial_balance=200, goal=20, max_loss=100,
                                        rule="Conservative", max_dozen=1000)
        walk = bankroll_walk(d["net"], d["probability"], session_balance=200, bankroll=400, target=None,
                             sessions=40)
        assert unit["p_target"] is None and unit["p_ruin"] == pytest.approx(1)
        assert unit["expected_sessions"] == pytest.approx(walk.expected_sessions, rel=1e-12)
    text = cli("bankroll", *SMALL, "--target", "none")
    assert "no target" in text.stdout and "until ruin" in text.stdout


def test_text_and_csv_show_each_unit_in_a_row(cli):
    text = cli("bankroll", *SMALL, "--mode", "Agressive", "--wheel", "american", "--per-day", 2)
    assert text.returncode == 0, text.stderr
    walk = walk_of(10, rule="Agressive", wheel="american")
    row = next(line for line in text.stdout.splitlines() if line.split()[:1] == ["10"])
    assert f"{walk.expected_sessions:.1f}" in row and f"{walk.expected_sessions / 2:.1f}" in row
    assert "after 7" in text.stdout and "after 30" in text.stdout and "after 40" in text.stdout
    a = walk.after[39]
    assert f"{a.median:.2f} [{a.p05:.2f} .. {a.p95:.2f}]" in text.stdout
    table = cli("bankroll", *SMALL, "--mode", "Agressive", "--wheel", "american", "--csv")
    rows = list(csv.DictReader(io.StringIO(table.stdout)))
    assert [r["base_unit"] for r in rows] == ["5", "10"]
    assert float(rows[1]["p_target"]) == pytest.approx(walk.p_target, rel=1e-12)
    assert float(rows[1]["median_40"]) == a.median and float(rows[1]["p_ahead_7"]) == pytest.approx(
        walk.after[6].p_ahead, rel=1e-12)


def test_plot_draws_the_fan_chart(cli, tmp_path):
    chart = tmp_path / "fan.png"
    done = cli("bankroll", *SMALL, "--plot", chart)
    assert done.returncode == 0, done.stderr
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"chart: {chart}" in done.stdout


@pytest.mark.parametrize("args, message", [
    (["--target", 400], "not above the bankroll"),
    (["--target", 300], "not above the bankroll"),
    (["--bankroll", 150, "--target", 300], "below one session's balance"),
    (["--sessions", 0], "--sessions"),
    (["--sessions", 10001], "--sessions"),
    (["--units", "0.001"], "first stake"),
    (["--units", "10", "--max-loss", "1"], "base unit 10 cannot be played: above the loss limit"),
    (["--units", "-1"], "above 0"),
    (["--bankroll", "400.005"], "whole number of cents"),
    (["--target", "1e400"], "--target"),
])
def test_bad_input_is_one_line_and_writes_nothing(cli, tmp_path, args, message):
    chart = tmp_path / "fan.png"
    done = cli("bankroll", *SMALL, *args, "--plot", chart)
    assert done.returncode == 2
    assert done.stdout == "" and done.stderr.count("\n") == 1 and message in done.stderr
    assert not chart.exists()


@pytest.mark.parametrize("args, status, message", [
    # A unit the table cannot make: refused as advise refuses it.
    (["--base-unit", "3.141"], 2, "base unit 3.141 cannot be played: not a whole number of cents"),
    (["--base-unit", "1", "--table-limit", "0.5"], 2, "cannot be played: above the table limit 0.5 on a dozen"),
    # Walks past any machine: their memory told, before anything is allocated.
    (["--units", "1,2", "--target", "1e9"], 1, "the bankroll walk needs about"),
    (["--units", "1,2", "--bankroll", "1e12"], 1, "the bankroll walk needs more than 1000 GB of memory"),
    (["--units", "1", "--max-memory", "1MB"], 1, "above --max-memory 1 MB"),
])
def test_a_setting_too_large_or_unplayable_is_refused_in_one_line_at_once(cli, args, status, message):
    done = cli("bankroll", *args)
    assert done.returncode == status, done.stderr
    assert done.stdout == "" and done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    if status == 1 and "--max-memory" not in args:
        assert "is available now" in done.stderr and "--max-memory allows more" in done.stderr


def test_the_walk_forecast_follows_its_grid():
    from trevalle_sim.figures.bankroll import grid, walk_cost
    d = trevalle_exact.distribution(base_unit=1, initial_balance=200, goal=20, max_loss=100)
    small, large = (grid(d["net"], d["probability"], session_balance=200, bankroll=b, target=2 * b)
                    for b in (1000, 100_000))
    # Every bankroll of the grid holds its figures; the blocks' own memory stays.
    assert walk_cost(large, 365).bytes >= 64 * large.n > 5 * walk_cost(small, 365).bytes
    assert walk_cost(small, 3650).seconds > 5 * walk_cost(small, 365).seconds
