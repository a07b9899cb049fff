"""The sweep's output folder: batches committed to CSV and Parquet, taken up
again after a stop at any point of a commit, and refused when it holds
something else."""
import json
import os

import pyarrow.parquet as pq
import pytest

from sweep_faults import small_grid
from sweep_support import csv_lines, csv_rows, parquet_lines
from trevalle_sim.sweep.run import point_row
from trevalle_sim.sweep.store import COLUMNS, StoreError, SweepStore, csv_bytes

FIGURES = dict(p_goal=0.25, p_loss_limit=0.7, p_table_limit=0.05, expected_final_balance=58.5, expected_net=-1.5,
               expected_staked=40.25, expected_spins=12.5, expected_final_balance_given_goal=64.0,
               expected_final_balance_given_failure=None, spins_median=9, spins_p90=30, spins_p99=None,
               states=1234, wald_residual=1e-13)


def rows_of(grid, indices):
    """Rows of every status, as workers send them (the figures are only data to store here)."""
    made = []
    for i in indices:
        if i % 7 == 3:
            made.append(point_row(grid, i, None, "refused", "the setting needs 10^9 states, 16 GB"))
        elif i % 7 == 5:
            made.append(point_row(grid, i, None, "failed", 'ValueError: a "quoted", odd\nreason'))
        else:
            made.append(point_row(grid, i, FIGURES, "solved", ""))
    return made


@pytest.fixture
def grid():
    return small_grid()


def opened(folder, grid, version="1.0"):
    store = SweepStore(str(folder), grid, version)
    return store, store.open()


def test_commits_read_back_from_both_tables(tmp_path, grid):
    store, written = opened(tmp_path / "out", grid)
    assert not any(written)
    for start in range(0, 30, 10):
        store.commit(rows_of(grid, range(start, start + 10)))
    expected = sorted(csv_bytes(rows_of(grid, range(30))).splitlines())
    assert csv_lines(store.folder) == expected
    assert parquet_lines(store.folder) == expected
    rows = csv_rows(store.folder)
    assert list(rows[0]) == list(COLUMNS)
    assert rows[5]["detail"] == 'ValueError: a "quoted", odd\nreason'
    assert pq.read_table(store.path("results.parquet")).column("spins_p99").null_count == 30
    store.write_manifest("running")
    assert json.loads(open(store.path("sweep.json")).read())["counts"] == {
        "points": len(grid), "done": 30, "solved": 22, "refused": 4, "failed": 4, "remaining": len(grid) - 30}

    again, written = opened(tmp_path / "out", grid)
    assert [i for i in range(len(grid)) if written[i]] == list(range(30))
    assert (again.counts.solved, again.counts.refused, again.counts.failed) == (22, 4, 4)
    again.commit(rows_of(grid, [40]))
    assert len(csv_rows(store.folder)) == 31


def damage(store, how):
    """Leave the folder as a process killed in the middle of the next commit would."""
    parts = store.path("results.parquet")
    if how == "temporary parquet file":
        with open(os.path.join(parts, ".part-000003.parquet.tmp"), "wb") as file:
            file.write(b"PAR1 half a file")
    if how in ("parquet file of an uncommitted batch", "csv rows of an uncommitted batch", "torn commit line"):
        pq.write_table(pq.read_table(os.path.join(parts, "part-000001.parquet")),
                       os.path.join(parts, "part-000003.parquet"))
    if how in ("csv rows of an uncommitted batch", "torn commit line"):
        with open(store.path("results.csv"), "ab") as file:
            file.write(csv_bytes(rows_of(store.grid, range(50, 55))))
    if how == "torn csv row":
        with open(store.path("results.csv"), "ab") as file:
            file.write(csv_bytes(rows_of(store.grid, [50]))[:40])
    if how == "torn commit line":
        with open(store.path("commits.log"), "ab") as file:
            file.write(b'{"batch": 3, "rows": 5, "csv_e')


@pytest.mark.parametrize("how", ["temporary parquet file", "parquet file of an uncommitted batch",
                                 "torn csv row", "csv rows of an uncommitted batch", "torn commit line"])
def test_an_uncommitted_batch_is_absent_after_opening_again(tmp_path, grid, how):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(0, 10)))
    store.commit(rows_of(grid, range(10, 20)))
    before = {name: open(store.path(name), "rb").read() for name in ("results.csv", "commits.log")}
    damage(store, how)

    again, written = opened(tmp_path / "out", grid)
    assert [i for i in range(len(grid)) if written[i]] == list(range(20))
    for name, data in before.items():
        assert open(again.path(name), "rb").read() == data
    assert sorted(os.listdir(again.path("results.parquet"))) == ["part-000001.parquet", "part-000002.parquet"]
    again.commit(rows_of(grid, range(50, 55)))
    expected = sorted(csv_bytes(rows_of(grid, [*range(20), *range(50, 55)])).splitlines())
    assert csv_lines(again.folder) == parquet_lines(again.folder) == expected


@pytest.mark.parametrize("how, message", [
    ("damaged record", "damaged record at line 1"),
    ("lost parquet file", "lacks the committed file part-000001.parquet"),
    ("short csv", "shorter than its committed rows"),
    ("row twice", "twice"),
])
def test_a_damaged_folder_is_refused_not_repaired(tmp_path, grid, how, message):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(0, 10)))
    if how == "damaged record":
        open(store.path("commits.log"), "wb").write(b'{"batch": 7}\n')
    elif how == "lost parquet file":
        os.remove(os.path.join(store.path("results.parquet"), "part-000001.parquet"))
    elif how == "short csv":
        data = open(store.path("results.csv"), "rb").read()
        open(store.path("results.csv"), "wb").write(data[:-30])
    elif how == "row twice":
        store.commit(rows_of(grid, [4]))
    with pytest.raises(StoreError, match=message):
        opened(tmp_path / "out", grid)


@pytest.mark.parametrize("changes, version, named", [
    (dict(goals="2:12:2"), "1.0", "goals 2..10 (5 values) there, 2..12 (6 values) now"),
    (dict(balance=80), "1.0", "balance 60 there, 80 now"),
    (dict(max_dozen=50), "1.0", "max_dozen none there, 50 now"),
    (dict(modes="Agressive"), "1.0", "modes Conservative,Agressive there, Agressive now"),
    ({}, "2.0", "engine 1.0 there, 2.0 now"),
])
def test_a_folder_of_another_sweep_is_refused_naming_the_difference(tmp_path, grid, changes, version, named):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(5)))
    before = open(store.path("results.csv"), "rb").read()
    with pytest.raises(StoreError, match="holds a sweep with other arguments") as caught:
        SweepStore(str(tmp_path / "out"), small_grid(**changes), version).check()
    assert named in str(caught.value)
    assert open(store.path("results.csv"), "rb").read() == before


def test_a_folder_of_other_files_is_refused(tmp_path, grid):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "notes.txt").write_text("mine")
    with pytest.raises(StoreError, match="holds files but no sweep.json"):
        SweepStore(str(tmp_path / "out"), grid, "1.0").check()
    (tmp_path / "file").write_text("")
    with pytest.raises(StoreError, match="is not a folder"):
        SweepStore(str(tmp_path / "file"), grid, "1.0").check()
    assert SweepStore(str(tmp_path / "new"), grid, "1.0").check() is False
    assert not (tmp_path / "new").exists()
