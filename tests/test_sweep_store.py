"""The sweep's output folder: batches committed to CSV and Parquet, taken up
again after a stop at any point of a commit, and refused when it holds
something else."""
import json
import os
import re
import shutil

import pyarrow.parquet as pq
import pytest

from sweep_faults import small_grid
from sweep_support import csv_lines, csv_rows, parquet_lines
from trevalle_sim.sweep.points import point_row
from trevalle_sim.sweep.store import COLUMNS, StoreError, SweepStore, csv_bytes

FIGURES = dict(p_goal=0.25, p_loss_limit=0.7, p_table_limit=0.05, expected_final_balance=58.5, expected_net=-1.5,
               expected_staked=40.25, expected_spins=12.5, expected_final_balance_given_goal=64.0,
               expected_final_balance_given_failure=None, spins_median=9, spins_p90=30, spins_p99=None,
               largest_stake_p50=4.0, largest_stake_p90=12.0, largest_stake_p99=None, largest_stake_max=None,
               losing_run_p99=None,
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
    assert csv_lines(store.folder, "commits.csv") == expected
    assert parquet_lines(store.folder) == expected
    rows = csv_rows(store.folder, "commits.csv")
    assert list(rows[0]) == list(COLUMNS)
    assert rows[5]["detail"] == 'ValueError: a "quoted", odd\nreason'
    assert pq.read_table(store.path("results.parquet")).column("spins_p99").null_count == 30
    store.write_manifest("running")
    assert json.loads(open(store.path("sweep.json")).read())["counts"] == {
        "points": len(grid), "done": 30, "solved": 22, "unplayable": 0, "refused": 4, "failed": 4, "remaining": len(grid) - 30}

    again, written = opened(tmp_path / "out", grid)
    assert [i for i in range(len(grid)) if written[i]] == list(range(30))
    assert (again.counts.solved, again.counts.refused, again.counts.failed) == (22, 4, 4)
    again.commit(rows_of(grid, [40]))
    assert len(csv_rows(store.folder, "commits.csv")) == 31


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
        with open(store.path("commits.csv"), "ab") as file:
            file.write(csv_bytes(rows_of(store.grid, range(50, 55))))
    if how == "torn csv row":
        with open(store.path("commits.csv"), "ab") as file:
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
    before = {name: open(store.path(name), "rb").read() for name in ("commits.csv", "commits.log")}
    damage(store, how)

    again, written = opened(tmp_path / "out", grid)
    assert [i for i in range(len(grid)) if written[i]] == list(range(20))
    for name, data in before.items():
        assert open(again.path(name), "rb").read() == data
    assert sorted(os.listdir(again.path("results.parquet"))) == ["part-000001.parquet", "part-000002.parquet"]
    again.commit(rows_of(grid, range(50, 55)))
    expected = sorted(csv_bytes(rows_of(grid, [*range(20), *range(50, 55)])).splitlines())
    assert csv_lines(again.folder, "commits.csv") == parquet_lines(again.folder) == expected


def edit_records(store, change):
    """Rewrite commits.log with `change(record)` applied to each record."""
    lines = open(store.path("commits.log"), "rb").read().splitlines()
    records = [json.loads(line) for line in lines]
    for record in records:
        change(record)
    open(store.path("commits.log"), "wb").write(b"".join(json.dumps(r).encode() + b"\n" for r in records))


def edit_csv(store, old, new):
    data = open(store.path("commits.csv"), "rb").read()
    assert data.count(old) >= 1
    open(store.path("commits.csv"), "wb").write(data.replace(old, new, 1))


def part(store, n):
    return os.path.join(store.path("results.parquet"), f"part-{n:06d}.parquet")


@pytest.mark.parametrize("how, message", [
    ("damaged record", "damaged record at line 1"),
    ("lost parquet file", "lacks the committed file part-000001.parquet"),
    ("short csv", "shorter than its committed rows"),
    ("row twice", "twice"),
    ("part file replaced by a copy of another", "part-000002.parquet differs from the file batch 2 of commits.log"),
    ("a value edited in the csv", "commits.csv: the rows of batch 1 of commits.log (bytes "),
    ("a csv length edited in the log", "commits.csv: the rows of batch 1 of commits.log (bytes "),
    ("a row count edited in the log", "part-000002.parquet holds 10 rows, batch 2 of commits.log records 11"),
    ("a row moved between batches", "part-000001.parquet holds 10 rows, batch 1 of commits.log records 9"),
    ("a record naming a file not ours", "damaged record at line 1"),
])
def test_a_damaged_folder_is_refused_not_repaired(tmp_path, grid, how, message):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(0, 10)))
    store.commit(rows_of(grid, range(10, 20)))
    if how == "damaged record":
        open(store.path("commits.log"), "wb").write(b'{"batch": 7}\n')
    elif how == "lost parquet file":
        os.remove(part(store, 1))
    elif how == "short csv":
        data = open(store.path("commits.csv"), "rb").read()
        open(store.path("commits.csv"), "wb").write(data[:-30])
    elif how == "row twice":
        store.commit(rows_of(grid, [4]))
    elif how == "part file replaced by a copy of another":  # the same number of rows, other points
        shutil.copyfile(part(store, 1), part(store, 2))
    elif how == "a value edited in the csv":  # the same length: only the checksum tells
        edit_csv(store, b",0.25,", b",0.35,")
    elif how == "a csv length edited in the log":
        edit_records(store, lambda r: r.update(csv_end=r["csv_end"] - 1) if r["batch"] == 1 else None)
    elif how == "a row count edited in the log":
        edit_records(store, lambda r: r.update(rows=11) if r["batch"] == 2 else None)
    elif how == "a row moved between batches":  # as a log written without checksums would let pass
        edit_records(store, lambda r: (r.pop("csv_sha256"), r.pop("part_sha256"),
                                       r.update(rows=9 if r["batch"] == 1 else 11)))
    elif how == "a record naming a file not ours":
        edit_records(store, lambda r: r.update(part="../commits.csv"))
    damaged = {name: open(store.path(name), "rb").read() for name in ("commits.csv", "commits.log")}
    with pytest.raises(StoreError, match=re.escape(message)) as caught:
        opened(tmp_path / "out", grid)
    assert "\n" not in str(caught.value)
    # Refused, not repaired: the folder is as it was left.
    assert {name: open(store.path(name), "rb").read() for name in damaged} == damaged


def test_a_log_written_without_checksums_is_still_taken_up(tmp_path, grid):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(0, 10)))
    edit_records(store, lambda r: (r.pop("csv_sha256"), r.pop("part_sha256")))
    again, written = opened(tmp_path / "out", grid)
    assert sum(written) == 10
    again.commit(rows_of(grid, range(10, 15)))
    assert len(csv_rows(again.folder, "commits.csv")) == 15


def test_results_csv_holds_the_committed_rows_in_grid_order(tmp_path, grid):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, [40, 3, 17]))
    store.commit(rows_of(grid, [0, 99, 5]))
    store.write_results()
    journal = open(store.path("commits.csv"), "rb").read()
    assert open(store.path("results.csv"), "rb").read() == \
        csv_bytes([], header=True) + csv_bytes(rows_of(grid, [0, 3, 5, 17, 40, 99]))
    again, written = opened(tmp_path / "out", grid)  # results.csv is not the record: nothing to refuse
    assert sum(written) == 6
    assert open(again.path("commits.csv"), "rb").read() == journal


def test_a_folder_of_an_earlier_version_appending_to_results_csv_is_taken_up(tmp_path, grid):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(10)))
    os.replace(store.path("commits.csv"), store.path("results.csv"))  # as the earlier version left it
    edit_csv_of = open(store.path("results.csv"), "rb").read()
    again, written = opened(tmp_path / "out", grid)
    assert sum(written) == 10
    assert open(again.path("commits.csv"), "rb").read() == edit_csv_of
    again.commit(rows_of(grid, range(10, 15)))
    assert len(csv_rows(again.folder, "commits.csv")) == 15
    # ... and its checksums still guard it before it is renamed.
    os.replace(again.path("commits.csv"), again.path("results.csv"))
    edit_csv_of = open(again.path("results.csv"), "rb").read()
    open(again.path("results.csv"), "wb").write(edit_csv_of.replace(b",0.25,", b",0.35,", 1))
    with pytest.raises(StoreError, match="results.csv: the rows of batch 1 of commits.log"):
        opened(tmp_path / "out", grid)


def test_files_of_the_user_in_the_parquet_folder_are_kept_and_not_read(tmp_path, grid):
    store, _ = opened(tmp_path / "out", grid)
    store.commit(rows_of(grid, range(0, 10)))
    parts = store.path("results.parquet")
    mine = {"notes.txt": b"my notes", "part-1.parquet": b"not ours", "backup.parquet": open(part(store, 1), "rb").read()}
    for name, data in mine.items():
        open(os.path.join(parts, name), "wb").write(data)
    again, _ = opened(tmp_path / "out", grid)
    again.commit(rows_of(grid, range(10, 15)))
    for name, data in mine.items():
        assert open(os.path.join(parts, name), "rb").read() == data
    assert again.read().num_rows == 15


@pytest.mark.parametrize("left", [
    [],                                                  # the folder only
    ["results.parquet/"],                                # killed after creating the Parquet folder
    ["results.parquet/", ".sweep.json.tmp"],             # ... in the middle of writing sweep.json
    ["results.parquet/", "results.parquet/.part-000001.parquet.tmp", "commits.csv", "commits.log"],
    ["results.parquet/", "results.csv", "commits.csv", ".commits.csv.tmp", "commits.log"],
])
def test_a_start_stopped_before_sweep_json_is_started_afresh(tmp_path, grid, left):
    folder = tmp_path / "out"
    folder.mkdir()
    for name in left:
        if name.endswith("/"):
            (folder / name).mkdir()
        elif name in ("commits.csv", "results.csv"):
            (folder / name).write_bytes(csv_bytes([], header=True))
        else:
            (folder / name).write_bytes(b"" if name == "commits.log" else b"half")
    store, written = opened(folder, grid)
    assert not any(written)
    store.commit(rows_of(grid, range(5)))
    assert json.loads((folder / "sweep.json").read_text())["state"] == "running"
    assert len(csv_rows(folder, "commits.csv")) == 5


@pytest.mark.parametrize("left", [
    {"results.parquet/": None, "notes.txt": b"mine"},
    {"results.parquet/": None, "results.parquet/data.parquet": b"mine"},
    {"commits.csv": b"name,value\n"},
    {"commits.log": b'{"batch": 1}\n'},
])
def test_a_folder_without_sweep_json_holding_more_than_a_start_is_refused(tmp_path, grid, left):
    folder = tmp_path / "out"
    folder.mkdir()
    for name, data in left.items():
        if data is None:
            (folder / name).mkdir()
        else:
            (folder / name).write_bytes(data)
    with pytest.raises(StoreError, match="holds files but no sweep.json"):
        SweepStore(str(folder), grid, "1.0").check()
    assert not (folder / "sweep.json").exists()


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
    before = open(store.path("commits.csv"), "rb").read()
    with pytest.raises(StoreError, match="holds a sweep with other arguments") as caught:
        SweepStore(str(tmp_path / "out"), small_grid(**changes), version).check()
    assert named in str(caught.value)
    assert open(store.path("commits.csv"), "rb").read() == before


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
