"""`trevalle sweep` as the user runs it: the files it writes, a rerun that
resumes, and bad input refused in one line with exit status 2 and nothing
written or lost."""
import json
import math

import matplotlib.image
import pyarrow
import pyarrow.parquet
import pytest

from sweep_faults import small_grid
from sweep_support import csv_lines, csv_rows, expected_lines, parquet_lines
from trevalle_sim.cli import main
from trevalle_sim.sweep.heatmaps import best_units, surfaces
from trevalle_sim.sweep.run import point_row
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
    summary = json.loads((folder / "sweep.json").read_text())
    assert summary["state"] == "complete"
    assert summary["arguments"]["goals"] == [2, 4, 6, 8, 10] and summary["arguments"]["max_dozen"] == 1000
    assert summary["engine"]["version"]
    counts = summary["counts"]
    assert counts["points"] == counts["done"] == 100
    assert counts["solved"] + counts["refused"] + counts["failed"] == 100
    for name, panels in (("chance_of_goal.png", 4), ("expected_net.png", 4), ("best_base_unit.png", 2)):
        image = matplotlib.image.imread(folder / name)
        height, width = image.shape[:2]
        assert width >= 300 * math.ceil(panels / 2) and height >= 300

    before = (folder / "results.csv").read_bytes()
    code, out, err = sweep(capsys, *SMALL, "--out", folder)
    assert code == 0, err
    assert "(100 were written before)" in out
    assert (folder / "results.csv").read_bytes() == before


@pytest.mark.parametrize("args, message", [
    (["--goals", "10:2:2"], "--goals: the range 10:2 is inverted"),
    (["--goals", "2:10:0"], "--goals: the step of a range cannot be 0"),
    (["--max-losses", ""], "--max-losses: empty"),
    (["--units", "1,,2"], "--units: expected numbers separated by commas"),
    (["--max-losses", "4:80:4"], "--max-losses reaches 80, above the balance 60"),
    (["--goals", "1:100000:1", "--max-losses", "1:60:1"], "more than the maximum of 1000000"),
    (["--max-points", "99"], "the grid holds 100 points, more than the maximum of 99"),
    (["--modes", "Bold"], "--modes: unknown mode 'Bold'"),
    (["--workers", "0"], "--workers: must be at least 1"),
    (["--balance", "lots"], "--balance: not a number"),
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


@pytest.mark.parametrize("by_unit, best", [
    ({1: (0.40, -3.0), 2: (0.30, -1.0)}, 1),     # the higher chance wins
    ({1: (0.400, -3.0), 2: (0.3995, -1.0)}, 2),  # within 0.1 points: the smaller expected loss
    ({1: (0.400, -3.0), 2: (0.3985, -1.0)}, 1),  # 0.15 points apart: not a tie
    ({1: (0.400, -2.0), 2: (0.400, -2.0)}, 1),   # a full tie: the smaller unit
    ({2: (0.10, -5.0)}, 2),                      # the only unit solved
    ({}, None),                                  # nothing solved: no best unit
])
def test_best_base_unit_per_cell(by_unit, best):
    grid = small_grid(goals="4", max_losses="8", modes="Agressive")
    table = table_of(grid, {grid.index("4", "8", str(unit), "Agressive"): figures(*values)
                            for unit, values in by_unit.items()})
    found = best_units(surfaces(table, grid), grid, "Agressive")
    assert found.shape == (1, 1)
    assert (math.isnan(found[0, 0]) if best is None else found[0, 0] == best)


def test_surfaces_put_each_point_in_its_cell():
    grid = small_grid(goals="6,2,4", max_losses="8,4", units="1", modes="Conservative")  # unsorted axes
    table = table_of(grid, {grid.index(str(g), str(m), "1", "Conservative"): figures(g / 100 + m / 1000, -m)
                            for g in (2, 4, 6) for m in (4, 8) if (g, m) != (4, 8)})
    cell = surfaces(table, grid)[("Conservative", 1.0)]
    assert cell["p_goal"].shape == (2, 3)  # loss limits by row, goals by column, ascending
    assert cell["p_goal"][0, 0] == pytest.approx(0.024) and cell["p_goal"][1, 2] == pytest.approx(0.068)
    assert math.isnan(cell["p_goal"][1, 1]) and cell["expected_net"][1, 0] == -8



@pytest.mark.parametrize("args, statuses", [
    (["--balance", "1e300", "--goals", "20"], {"20": "failed"}),
    (["--balance", "200", "--goals", "20,1e30"], {"20": "solved", "1e+30": "failed"}),
])
def test_amounts_beyond_the_engine_are_failed_rows_not_a_crash(cli, tmp_path, args, statuses):
    folder = tmp_path / "out"
    done = cli("sweep", *args, "--max-losses", "100", "--units", "5", "--modes", "Conservative",
               "--workers", "1", "--out", folder)
    assert done.returncode == 0 and done.stderr == ""
    rows = csv_rows(folder)
    assert {row["goal"]: row["status"] for row in rows} == statuses
    assert all("at most 2**50" in row["detail"] for row in rows if row["status"] == "failed")
    table = pyarrow.parquet.read_table(folder / "results.parquet").to_pylist()
    assert sorted((r["balance"], r["goal"], r["status"]) for r in table) == sorted(
        (float(r["balance"]), float(r["goal"]), r["status"]) for r in rows)
