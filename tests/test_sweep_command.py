"""`trevalle sweep` as the user runs it: the files it writes, a rerun that
resumes, and bad input refused in one line with exit status 2 and nothing
written or lost."""
import json
import math
import os

import matplotlib.image
import numpy
import pyarrow
import pyarrow.parquet
import pytest

from sweep_faults import broken_solve, engine_with, small_grid
from sweep_support import csv_lines, csv_rows, expected_lines, parquet_lines
import trevalle_sim.sweep.local_pool
import trevalle_sim.sweep.run
from trevalle_sim.cli import main
from trevalle_sim.figures.advice import Candidate, advise
from trevalle_sim.setting import Setting
from trevalle_sim.sweep.heatmaps import best_and_margin, best_units, draw, net_scale, surfaces
from trevalle_sim.sweep.points import point_row, solve_batch
from trevalle_sim.sweep.run import exact_engine
from trevalle_sim.sweep.store import COLUMNS, schema

SMALL = ["--balance", "60", "--goals", "2:10:2", "--max-losses", "4:20:4", "--units", "1,2", "--workers", "2"]


def sweep(capsys, *args):
    code = main(["sweep", *map(str, args)])
    out, err = capsys.readouterr()
    return code, out, err


def test_a_sweep_writes_its_tables_maps_and_summary_and_resumes(tmp_path, capsys):
    folder = tmp_path / "out"
    code, out, err = sweep(capsys, *SMALL, "--out", folder)
    assert code == 0, err
    assert "100 of 100 points" in out
    assert csv_lines(folder) == parquet_lines(folder) == expected_lines(small_grid(max_dozen=1000))  # the default table limit
    assert list(csv_rows(folder)[0]) == list(COLUMNS)
    grid = small_grid(max_dozen=1000)
    points = [grid.index(r["goal"], r["max_loss"], r["base_unit"], r["mode"]) for r in csv_rows(folder)]
    assert points == list(range(100))  # results.csv in grid order; commits.csv as the batches came
    assert csv_lines(folder, "commits.csv") == csv_lines(folder)
    summary = json.loads((folder / "sweep.json").read_text())
    assert summary["schema"] == 1 and summary["state"] == "complete"
    assert summary["arguments"]["goals"] == [2, 4, 6, 8, 10] and summary["arguments"]["max_dozen"] == 1000
    assert summary["engine"]["version"]
    counts = summary["counts"]
    assert counts["points"] == counts["done"] == 100
    assert counts["solved"] + counts["unplayable"] + counts["refused"] + counts["failed"] == 100
    for name, panels in (("chance_of_goal.png", 4), ("expected_net.png", 4), ("best_base_unit.png", 2)):
        image = matplotlib.image.imread(folder / name)
        height, width = image.shape[:2]
        assert width >= 300 * math.ceil(panels / 2) and height >= 300

    before = (folder / "results.csv").read_bytes()
    code, out, err = sweep(capsys, *SMALL, "--out", folder)
    assert code == 0, err
    assert "(100 were written before)" in out
    assert (folder / "results.csv").read_bytes() == before


def test_a_pool_larger_than_the_platform_allows_is_lowered_and_says_so(tmp_path, capsys, monkeypatch):
    # Windows allows 61 workers; here a limit of 2 stands for it.
    monkeypatch.setattr(trevalle_sim.sweep.local_pool, "most_local_workers", lambda: 2)
    code, out, err = sweep(capsys, *SMALL[:-2], "--workers", "5", "--out", tmp_path / "out")
    assert code == 0
    assert err == "note: the local pool runs 2 workers, not 5: the most this platform allows\n"
    assert out.startswith("swept on 2 worker(s) of the local pool; 100 of 100 points")


@pytest.mark.parametrize("platform, most", [("win32", 61), ("linux", None), ("darwin", None)])
def test_only_windows_limits_the_local_pool(monkeypatch, platform, most):
    monkeypatch.setattr(trevalle_sim.sweep.local_pool.sys, "platform", platform)
    assert trevalle_sim.sweep.local_pool.most_local_workers() == most


@pytest.mark.parametrize("args, message", [
    (["--goals", "10:2:2"], "--goals: the range 10:2 is inverted"),
    (["--goals", "2:10:0"], "--goals: the step of a range cannot be 0"),
    (["--max-losses", ""], "--max-losses: empty"),
    (["--units", "1,,2"], "--units: expected numbers separated by commas"),
    (["--max-losses", "4:80:4"], "--max-losses reaches 80, above the balance 60"),
    (["--goals", "1:100000:1", "--max-losses", "1:60:1"], "more than the maximum of 1000000"),
    (["--max-points", "99"], "the grid holds 100 points, more than the maximum of 99"),
    (["--modes", "Bold"], "--modes: unknown mode 'Bold'"),
    (["--modes", "Agresive"], "did you mean 'Agressive'?"),
    (["--workers", "0"], "--workers: must be at least 1"),
    (["--balance", "lots"], "--balance: not a number"),
    (["--balance", "1e400"], "--balance: 1E+400 is beyond the range of a float"),
    (["--units", "1,1e-400"], "--units: 1E-400 is too small for a float"),
    (["--goals", "2,1e400"], "--goals: 1E+400 is beyond the range of a float"),
    (["--units", "0.5,0.50000000000000000001"], "--units: the value 0.5 appears twice"),
    (["--workers", "9223372036854775808"], "--workers: must be at most 1024"),
    (["--workers", "9" * 5000], "999 (5000 characters)'"),  # quoted, cut to a line
])
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, capsys, args, message):
    base = dict(zip(SMALL[::2], SMALL[1::2]))
    base.update(dict(zip(args[::2], args[1::2])))
    code, out, err = sweep(capsys, *[x for pair in base.items() for x in pair], "--out", tmp_path / "out")
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("trevalle: error: ") and message in err
    assert not (tmp_path / "out").exists()


def test_a_folder_of_another_sweep_is_refused_and_kept(tmp_path, capsys):
    folder = tmp_path / "out"
    assert sweep(capsys, *SMALL, "--out", folder)[0] == 0
    kept = {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}
    code, out, err = sweep(capsys, *SMALL, "--table-limit", "25", "--out", folder)
    assert code == 2
    assert err.count("\n") == 1 and "holds a sweep with other arguments: max_dozen 1000 there, 25 now" in err
    assert {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()} == kept


def test_a_hand_edited_folder_is_refused_before_the_sweep_and_kept(tmp_path, capsys):
    folder = tmp_path / "out"
    assert sweep(capsys, *SMALL, "--out", folder)[0] == 0
    data = (folder / "commits.csv").read_bytes()
    header, first, rest = data.split(b"\n", 2)
    cells = first.split(b",")
    cells[7] = cells[7][:-1] + (b"1" if cells[7][-1:] != b"1" else b"2")  # p_goal of the first row, same length
    (folder / "commits.csv").write_bytes(b"\n".join([header, b",".join(cells), rest]))
    kept = {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}
    code, out, err = sweep(capsys, *SMALL, "--out", folder)
    assert code == 2 and err.count("\n") == 1, err
    assert "commits.csv: the rows of batch 1 of commits.log" in err and "differ from what was written" in err
    assert "run the same command again" not in err
    assert {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()} == kept


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc, where no folder can be made")
def test_a_sweep_whose_folder_cannot_be_made_is_not_told_to_run_again(capsys):
    code, out, err = sweep(capsys, *SMALL, "--out", "/proc/trevalle-out")
    assert code == 1 and err.count("\n") == 1, err
    assert "no point is written in /proc/trevalle-out" in err
    assert "run the same command again" not in err


def table_of(grid, figures_by_index):
    rows = []
    for index in range(len(grid)):
        figures = figures_by_index.get(index)
        rows.append(point_row(grid, index, figures, "solved" if figures else "refused", ""))
    return pyarrow.Table.from_pylist([dict(zip(COLUMNS, row)) for row in rows], schema=schema())


def figures(p_goal, expected_net):
    values = dict.fromkeys(COLUMNS[7:-2], 0.0)
    values.update(p_goal=p_goal, expected_net=expected_net, spins_median=None, spins_p90=None, spins_p99=None,
                  states=1)
    return values


@pytest.mark.parametrize("by_unit, prefer, best, margin", [
    ({1: (0.40, -3.0), 2: (0.30, -1.0)}, "chance", 1, 0.10),        # the higher chance wins
    ({1: (0.400, -3.0), 2: (0.3995, -1.0)}, "chance", 1, 0.0005),   # higher as shown (40.00% to 39.95%)
    ({1: (0.400, -3.0), 2: (0.3995, -1.0)}, "loss", 2, -0.0005),    # within 0.5 points: the smaller loss
    ({1: (0.400, -3.0), 2: (0.3940, -1.0)}, "loss", 1, 0.006),      # 0.6 points apart: too far for a loss
    ({1: (0.40004, -3.0), 2: (0.40001, -1.0)}, "chance", 2, -0.00003),  # shown the same: the smaller loss
    ({1: (0.400, -2.0), 2: (0.400, -2.0)}, "chance", 1, 0.0),       # a full tie: the smaller unit
    ({2: (0.10, -5.0)}, "loss", 2, None),                           # the only unit solved: no lead to show
    ({}, "chance", None, None),                                     # nothing solved: no best unit
])
def test_best_base_unit_per_cell_and_its_lead(by_unit, prefer, best, margin):
    grid = small_grid(goals="4", max_losses="8", modes="Agressive")
    table = table_of(grid, {grid.index("4", "8", str(unit), "Agressive"): figures(*values)
                            for unit, values in by_unit.items()})
    found = best_units(surfaces(table, grid), grid, "Agressive", prefer)
    assert found.shape == (1, 1)
    assert (math.isnan(found[0, 0]) if best is None else found[0, 0] == best)
    lead = best_and_margin(surfaces(table, grid), grid, "Agressive", prefer)[1][0, 0]
    assert math.isnan(lead) if margin is None else lead == pytest.approx(margin)


# Cells where the map and advise once named different units: a chance ahead
# by 0.03 points against a smaller loss, and chances shown the same.
AGREEING = [{0.5: (0.9084, -1.9), 1: (0.9139, -1.2), 2: (0.9032, -1.0), 5: (0.9136, -0.7)},
            {1: (0.73204, -6.5), 2: (0.73201, -5.2), 5: (0.7300, -3.6)}]


@pytest.mark.parametrize("by_unit", AGREEING)
@pytest.mark.parametrize("prefer", ["chance", "loss"])
def test_the_map_names_the_unit_advise_advises(by_unit, prefer):
    grid = small_grid(goals="4", max_losses="8", units=",".join(str(u) for u in by_unit), modes="Conservative")
    table = table_of(grid, {grid.index("4", "8", str(unit), "Conservative"): figures(*values)
                            for unit, values in by_unit.items()})
    mapped = best_units(surfaces(table, grid), grid, "Conservative", prefer)[0, 0]
    setting = Setting(balance=60, goal=4, max_loss=8)
    candidates = [Candidate(unit, None, None, exact=figures(p, net) | {
        "p_loss_limit": 1 - p, "p_table_limit": 0.0, "expected_spins": 10.0,
        "expected_final_balance_given_failure": 55.0}) for unit, (p, net) in by_unit.items()]
    assert advise(candidates, None, 0.0, setting, prefer).base_unit == mapped


@pytest.mark.parametrize("values, low, high, cmap", [
    ([-13.0, -0.4], -13.0, -0.4, "Reds_r"),  # all losses: the scale ends at the smallest loss, not at +13
    ([0.5, 2.0], 0.5, 2.0, "Blues"),
    ([-8.0, 1.0], -8.0, 1.0, "RdBu"),        # both sides: centred on zero, each side to its own end
    ([-2.0, -2.0], -2.5, -1.5, "Reds_r"),    # one value: a scale around it
])
def test_the_expected_net_scale_fits_its_data(values, low, high, cmap):
    import matplotlib.colors as colors
    norm, name = net_scale(colors, [numpy.array(values)])
    assert (norm.vmin, norm.vmax, name) == (low, high, cmap)
    if cmap == "RdBu":
        assert norm(0.0) == 0.5


def test_unplayable_points_have_their_own_status_and_the_simulator_no_table_limit():
    grid = small_grid(goals="2,10", max_losses="1,20", units="1,5", modes="Conservative,simulator",
                      max_dozen=1000)
    rows = solve_batch(exact_engine(), grid, list(range(len(grid))))
    by_point = {row[1:5]: dict(zip(COLUMNS, row)) for row in rows}
    expected = {  # the reasons advise gives for not advising them
        (2, 1, 5): "above the goal", (2, 20, 5): "above the goal",
        (10, 1, 1): "its first stake 2 is above the loss limit 1", (10, 1, 5): "above the loss limit",
        (2, 1, 1): "its first stake 2 is above the loss limit 1",
    }
    for (goal, max_loss, unit, mode), row in by_point.items():
        reason = expected.get((goal, max_loss, unit))
        assert (row["status"], row["detail"]) == (("unplayable", reason) if reason else ("solved", "")), row
        assert row["p_goal"] is None if reason else 0 < row["p_goal"] < 1
        assert row["max_dozen"] == (None if mode == "simulator" else 1000)


def test_surfaces_mark_refused_points_apart_from_unplayable_ones():
    grid = small_grid(goals="4", max_losses="8", units="1,2", modes="Conservative")
    rows = [point_row(grid, 0, None, "refused", "too large"), point_row(grid, 1, None, "unplayable", "above")]
    table = pyarrow.Table.from_pylist([dict(zip(COLUMNS, row)) for row in rows], schema=schema())
    found = surfaces(table, grid)
    assert [bool(found[("Conservative", u)]["unsolved"][0, 0]) for u in (1.0, 2.0)] == [True, False]
    assert all(math.isnan(found[("Conservative", u)]["p_goal"][0, 0]) for u in (1.0, 2.0))


def test_surfaces_put_each_point_in_its_cell():
    grid = small_grid(goals="6,2,4", max_losses="8,4", units="1", modes="Conservative")  # unsorted axes
    table = table_of(grid, {grid.index(str(g), str(m), "1", "Conservative"): figures(g / 100 + m / 1000, -m)
                            for g in (2, 4, 6) for m in (4, 8) if (g, m) != (4, 8)})
    cell = surfaces(table, grid)[("Conservative", 1.0)]
    assert cell["p_goal"].shape == (2, 3)  # loss limits by row, goals by column, ascending
    assert cell["p_goal"][0, 0] == pytest.approx(0.024) and cell["p_goal"][1, 2] == pytest.approx(0.068)
    assert math.isnan(cell["p_goal"][1, 1]) and cell["expected_net"][1, 0] == -8


def test_maps_drawn_in_processes_of_their_own_are_the_files_drawn_here(tmp_path):
    grid = small_grid(goals="2:10:2", max_losses="4:12:4", units="1,2,5", modes="Conservative,Agressive")
    table = table_of(grid, {index: figures(index / len(grid), index % 7 - 4.5) for index in range(len(grid))
                            if index % 5})  # every fifth point refused: crossed cells too
    here, apart = tmp_path / "here", tmp_path / "apart"
    here.mkdir()
    apart.mkdir()
    drawn = draw(table, grid, str(here), "loss", processes=False)
    assert [os.path.basename(p) for p in draw(table, grid, str(apart), "loss", processes=True)] == \
        [os.path.basename(p) for p in drawn] == ["chance_of_goal.png", "expected_net.png", "best_base_unit.png"]
    for path in drawn:
        assert (apart / os.path.basename(path)).read_bytes() == open(path, "rb").read()
    assert sorted(os.listdir(apart)) == sorted(os.listdir(here))  # no temporary file left


@pytest.mark.parametrize("args, message", [
    (["--balance", "1e300", "--goals", "20"], "--balance: refused by the exact engine: initial_balance must be"
                                               " a finite amount of at most 2**50, got 1e+300"),
    (["--balance", "200", "--goals", "20,1e30"], "--goals: refused by the exact engine: goal must be"),
    (["--balance", "200", "--units", "5,0.001"], "--units: refused by the exact engine: base_unit 0.001 gives"
                                                  " a first stake of 0.0"),
])
def test_amounts_beyond_the_engine_are_refused_before_any_point(tmp_path, capsys, args, message):
    # Every point with such a value would be recorded as failed, with exit status 0.
    code, out, err = sweep(capsys, "--goals", "20", "--max-losses", "100", "--units", "5", "--modes",
                           "Conservative", *args, "--workers", "1", "--out", tmp_path / "out")
    assert code == 2 and err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "out").exists()


def test_a_sweep_whose_every_point_failed_ends_with_status_1(tmp_path, capsys, monkeypatch):
    # An engine that fails at every point, as a broken installation would:
    # the rows are written, and the command fails.
    monkeypatch.setattr(trevalle_sim.sweep.run, "exact_engine", lambda: engine_with(broken_solve))
    folder = tmp_path / "out"
    code, out, err = sweep(capsys, *SMALL, "--out", folder)
    assert code == 1
    assert err == f"trevalle: every point failed; the rows in {folder} hold the reason in 'detail'\n"
    rows = csv_rows(folder)
    assert len(rows) == 100 and {row["detail"] for row in rows} == {"RuntimeError: the engine broke"}
    assert {row["status"] for row in rows} == {"failed"}
