"""`trevalle front`: every point is the exact solve of its setting, the
front holds exactly the points no other point beats, and the player's
setting is advise's pick; the rule of being beaten on its own."""
import csv
import io
import json

import pytest

import trevalle_exact
from cli_support import Command
from trevalle_sim.figures.front import Point, advised, beaten_by, on_front

GRID = ["--balance", 200, "--goals", "10,20", "--units", "1,2,5,10", "--max-losses", "40,100",
        "--modes", "Conservative,Agressive", "--workers", 2]


@pytest.fixture(scope="module")
def answer(tmp_path_factory):
    folder = tmp_path_factory.mktemp("front")
    done = Command(folder)("front", *GRID, "--json", "--plot", folder / "front.png")
    assert done.returncode == 0, done.stderr
    assert (folder / "front.png").stat().st_size > 10_000
    return json.loads(done.stdout)


def test_every_point_is_the_exact_solve_of_its_setting(answer):
    assert answer["schema"] == 1
    assert len(answer["points"]) == 2 * 4 * 2 * 2
    for p in answer["points"]:
        figures = trevalle_exact.solve(base_unit=p["base_unit"], initial_balance=200, goal=p["goal"],
                                       max_loss=p["max_loss"], rule=p["mode"], max_dozen=1000)
        assert (p["p_goal"], p["expected_net"], p["expected_spins"]) == (
            figures["p_goal"], figures["expected_net"], figures["expected_spins"])


def test_the_front_is_what_no_point_beats(answer):
    points = answer["points"]

    def beats(a, b):
        return (a["goal"] == b["goal"] and a["p_goal"] >= b["p_goal"] and a["expected_net"] >= b["expected_net"]
                and (a["p_goal"] > b["p_goal"] or a["expected_net"] > b["expected_net"]))

    for p in points:
        assert p["on_front"] == (not any(beats(q, p) for q in points)), p
    for goal in (10, 20):
        assert any(p["on_front"] for p in points if p["goal"] == goal)
        mine = [p for p in points if p["yours"] and p["goal"] == goal]
        # Advise's pick at the default loss limit and mode: the best chance there.
        there = [p for p in points if p["goal"] == goal and p["max_loss"] == 100 and p["mode"] == "Conservative"]
        assert mine == [max(there, key=lambda p: round(100 * p["p_goal"], 2))]
    # The best any betting can do at the grid's largest loss limit is above every point.
    ceilings = {c["goal"]: c["p_goal"] for c in answer["best_possible"] if c["max_loss"] == 100}
    assert all(p["p_goal"] < ceilings[p["goal"]] for p in points)


def test_text_and_csv(tmp_path):
    cli = Command(tmp_path)
    small = ["--units", "2,5", "--max-losses", "50,100", "--modes", "Conservative", "--workers", 1]
    text = cli("front", *small)
    assert text.returncode == 0, text.stderr
    assert "Goal 20:" in text.stdout and "The best any betting can do here" in text.stdout
    said = " ".join(text.stdout.split())
    assert "Your setting, advise's pick (--prefer chance) at loss limit 100 and Conservative: base unit 5" in said
    rows = list(csv.DictReader(io.StringIO(cli("front", *small, "--csv").stdout)))
    assert len(rows) == 4 and {r["on_front"] for r in rows} <= {"True", "False"}


def point(p, loss, unit=1.0, goal=20):
    return Point(goal, unit, 100, "Conservative", p, -loss, 10.0)


@pytest.mark.parametrize("points, front", [
    ([point(0.7, 3), point(0.72, 4), point(0.69, 5)], [True, True, False]),
    ([point(0.7, 3), point(0.7, 3, unit=2)], [True, True]),  # the same figures: neither beats the other
    ([point(0.7, 3), point(0.7, 4)], [True, False]),  # as likely, more loss
    ([point(0.7, 3), point(0.71, 3)], [False, True]),  # as costly, less likely
    ([point(0.7, 3), point(0.6, 1, goal=10)], [True, True]),  # another goal's front
])
def test_who_is_on_the_front(points, front):
    assert on_front(points) == front
    for p, f in zip(points, front):
        assert (beaten_by(p, points, on_front(points)) is None) == f


def test_the_players_setting_is_the_best_chance_at_its_loss_limit_and_mode():
    points = [point(0.7, 3, unit=1), point(0.73, 5, unit=2), point(0.9, 9, unit=5)._replace(max_loss=150)]
    assert advised(points, 20, 100, "Conservative").base_unit == 2
    assert advised(points, 20, 100, "Agressive") is None


def test_the_players_setting_follows_prefer_as_advise_does():
    # Within half a point of the best chance, --prefer loss takes the unit that loses least.
    points = [point(0.7312, 3.6, unit=5), point(0.7301, 2.6, unit=10), point(0.70, 1.0, unit=20)]
    assert advised(points, 20, 100, "Conservative").base_unit == 5
    assert advised(points, 20, 100, "Conservative", "loss").base_unit == 10


def test_front_marks_what_advise_picks_for_each_prefer(tmp_path):
    cli = Command(tmp_path)
    units = ["--units", "2,5,10", "--seed", 1]
    for prefer in ("chance", "loss"):
        advice = json.loads(cli("advise", *units, "--prefer", prefer, "--json").stdout)["advice"]
        done = cli("front", "--units", "2,5,10", "--max-losses", "100", "--modes", "Conservative", "--workers", 1,
                   "--prefer", prefer, "--json")
        assert done.returncode == 0, done.stderr
        marked = [p["base_unit"] for p in json.loads(done.stdout)["points"] if p["yours"]]
        assert marked == [advice["base_unit"]], prefer
