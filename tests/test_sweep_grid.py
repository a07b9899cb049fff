"""The sweep's grid: axes as ranges and lists, bad input, the points and
their indices, largest-first order and batches sized by measured time."""
import pytest

from trevalle_sim.sweep.grid import Batcher, GridError, build_grid, parse_axis

GRID = dict(balance=200, goals="5:20:5", max_losses="10,30", units="0.5,1", modes="Conservative,Agressive",
            wheel="european", max_dozen=None)


@pytest.mark.parametrize("text, values", [
    ("5:100:5", list(range(5, 101, 5))),
    ("5:7:5", [5]),                       # stop between steps: the last value is below it
    ("5:5:1", [5]),
    ("0.1:0.3:0.1", [0.1, 0.2, 0.3]),     # no float drift at the inclusive end
    ("0.5:2:0.5", [0.5, 1, 1.5, 2]),      # whole values come out as ints
    ("10, 2.5,7", [10, 2.5, 7]),           # a list keeps its order
    ("3", [3]),
])
def test_axis_values(text, values):
    parsed = parse_axis(text, "--goals")
    assert parsed == values
    assert [type(v) for v in parsed] == [type(v) for v in values]


@pytest.mark.parametrize("text, message", [
    ("", "empty"),
    ("20:5:5", "inverted"),
    ("5:20:0", "cannot be 0"),
    ("5:20:-5", "above 0"),
    ("5:20", "start:stop:step"),
    ("1:2:3:4", "start:stop:step"),
    ("5,,10", "separated by commas"),
    ("5,ten", "not a number"),
    ("5:inf:1", "finite"),
    ("0,5", "above 0"),
    ("-5:5:5", "above 0"),
    ("5,10,5", "twice"),
])
def test_bad_axis(text, message):
    with pytest.raises(GridError, match=message) as caught:
        parse_axis(text, "--goals")
    assert str(caught.value).startswith("--goals: ") and "\n" not in str(caught.value)


@pytest.mark.parametrize("changes, message", [
    (dict(max_losses="10:300:10"), "reaches 300, above the balance 200"),
    (dict(modes="Conservative,Bold"), "unknown mode 'Bold'"),
    (dict(modes="Agressive,Agressive"), "twice"),
    (dict(balance=0), "--balance must be above 0"),
    (dict(max_dozen=0), "--table-limit must be above 0"),
    (dict(goals="1:100000:1", max_losses="1:100:1"), "holds 40000000 points, more than the maximum of 1000000"),
])
def test_bad_grid(changes, message):
    with pytest.raises(GridError, match=message):
        build_grid(**{**GRID, **changes})


def test_point_limit_is_counted_before_anything_is_expanded():
    # 10^12 values on one axis: refused at once, and a raised limit lets a grid through.
    with pytest.raises(GridError, match="more than the maximum of 1000000"):
        build_grid(**{**GRID, "goals": "1:1000000000000:1"})
    assert len(build_grid(**{**GRID, "goals": "1:100:1"}, max_points=800)) == 800
    with pytest.raises(GridError, match="maximum of 799"):
        build_grid(**{**GRID, "goals": "1:100:1"}, max_points=799)


def test_every_index_names_one_point_and_back():
    grid = build_grid(**GRID)
    assert len(grid) == 4 * 2 * 2 * 2
    points = [grid.point(i) for i in range(len(grid))]
    assert len(set(points)) == len(grid)
    assert set(points) == {(g, m, u, mode) for g in (5, 10, 15, 20) for m in (10, 30) for u in (0.5, 1)
                           for mode in ("Conservative", "Agressive")}
    for i, (goal, max_loss, unit, mode) in enumerate(points):
        assert grid.index(str(goal), str(max_loss), repr(unit) if isinstance(unit, float) else str(unit), mode) == i
    assert grid.settings(5) == {"base_unit": points[5][2], "initial_balance": 200, "goal": points[5][0],
                                "max_loss": points[5][1], "rule": points[5][3], "wheel": "european",
                                "max_dozen": None}


def test_batches_follow_the_measured_time_per_point():
    batcher = Batcher(list(range(1000)), seconds=0.5, most=64)
    assert batcher.next() == [0]  # nothing measured yet: one point
    batcher.measured(1, 0.25)
    assert batcher.next() == [1, 2]
    batcher.measured(2, 0.5)  # still 0.25 s a point
    assert len(batcher.next()) == 2
    for _ in range(20):
        batcher.measured(10, 0.001)  # cheap points: batches grow to the cap
    assert len(batcher.next()) == 64
    for _ in range(20):
        batcher.measured(1, 30.0)  # dear points: one at a time again
    assert len(batcher.next()) == 1
    instant = Batcher(list(range(100)), seconds=0.5, most=64)
    instant.measured(5, 0.0)  # too fast to time: the cap
    assert len(instant.next()) == 64


def test_batches_hand_out_every_point_once_in_order():
    batcher = Batcher(list(range(500, 0, -1)), seconds=0.1)
    made = []
    while batcher:
        made.append(batcher.next())
        batcher.measured(len(made[-1]), 0.003 * len(made[-1]))
    assert [i for batch in made for i in batch] == list(range(500, 0, -1))
    assert max(len(b) for b in made) == 33  # 0.1 s at 3 ms a point
