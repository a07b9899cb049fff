"""The sweep's grid: axes as ranges and lists, bad input, the points and
their indices, largest-first order and batches."""
import pytest

from trevalle_sim.sweep.grid import GridError, batches, build_grid, largest_first, parse_axis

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
    (dict(max_dozen=0), "--max-dozen must be above 0"),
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


def test_largest_first_then_by_index():
    sizes = {0: 5, 1: 50, 2: 5, 3: 700, 4: 0}
    assert largest_first([0, 1, 2, 3, 4], sizes) == [3, 1, 0, 2, 4]


@pytest.mark.parametrize("sizes, workers, most", [
    ([1000] + [10] * 300, 4, 256),          # one huge point, a long tail of small ones
    ([7] * 1000, 8, 256),
    ([3] * 1000, 1, 50),                    # the cap on points per batch
    ([0] * 20, 4, 256),                     # sizes unknown
])
def test_batches_cover_the_order_in_shares(sizes, workers, most):
    order = largest_first(range(len(sizes)), sizes)
    made = list(batches(order, sizes, workers, most=most))
    assert [i for batch in made for i in batch] == order
    share = max(sum(max(s, 1) for s in sizes) // (workers * 16), 1)
    for batch in made:
        assert len(batch) <= most
        assert len(batch) == 1 or sum(max(sizes[i], 1) for i in batch) <= share
    assert len(made) >= min(len(sizes), workers * 16) // 2  # enough to keep every worker busy


def test_a_point_above_the_share_travels_alone():
    sizes = [1000] + [10] * 300
    made = list(batches(largest_first(range(301), sizes), sizes, 4))
    assert made[0] == [0] and 0 not in made[1]
