"""Sweeps on the local process pool with the exact engine: results equal to
solving point by point, resuming, workers that die, points refused as too
large, and a sweeping process stopped, killed or interrupted at any time."""
import functools
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

import sweep_faults
from sweep_faults import capped_solve, engine_with, small_grid, solve_or_die_at, solve_or_die_once
from sweep_support import (TESTS, child_env, committed, csv_lines, csv_rows, expected_lines, parquet_lines,
                           wait_for)
from trevalle_sim.sweep.local_pool import LocalPool
from trevalle_sim.sweep.points import Engine, planned_order
from trevalle_sim.sweep.run import exact_engine, run_sweep
from trevalle_sim.sweep.store import SweepStore


@pytest.fixture(scope="module")
def expected():
    return expected_lines(small_grid())


def sweep(folder, engine=None, workers=2, stop=None):
    grid = small_grid()
    store = SweepStore(str(folder), grid, exact_engine().version)
    outcome = run_sweep(grid, store, engine or exact_engine(), LocalPool(workers), stop=stop, commit_every=0)
    return outcome, store


def manifest(folder) -> dict:
    with open(os.path.join(folder, "sweep.json")) as file:
        return json.load(file)


def test_pool_sweep_equals_solving_point_by_point_and_resumes_to_nothing(tmp_path, expected):
    outcome, store = sweep(tmp_path / "out")
    assert outcome.state == "complete" and outcome.before == 0
    assert csv_lines(store.folder) == parquet_lines(store.folder) == expected
    assert committed(store.folder) > 4  # written batch by batch
    counts = manifest(store.folder)["counts"]
    assert counts["done"] == counts["points"] == 100 and counts["remaining"] == 0
    assert counts["solved"] + counts["unplayable"] + counts["refused"] + counts["failed"] == 100
    assert manifest(store.folder)["state"] == "complete"

    data = (tmp_path / "out" / "results.csv").read_bytes()
    outcome, store = sweep(tmp_path / "out")
    assert outcome.state == "complete" and outcome.before == 100
    assert (tmp_path / "out" / "results.csv").read_bytes() == data


def test_points_are_planned_largest_first_by_the_engine_estimate():
    grid = small_grid()
    real = exact_engine()
    order = list(planned_order(real, grid, list(range(len(grid))))[0])
    assert sorted(order) == list(range(len(grid)))
    sizes = [real.estimate_size(**grid.settings(i))["states"] for i in order]
    assert sizes == sorted(sizes, reverse=True) and sizes[0] > sizes[-1]
    ties = [(i, j) for i, j, a, b in zip(order, order[1:], sizes, sizes[1:]) if a == b]
    assert ties and all(i < j for i, j in ties)

    def estimate_or_fail(**settings):
        if settings["base_unit"] == 2:
            raise ValueError("no estimate")
        return real.estimate_size(**settings)

    order = planned_order(Engine(real.solve, estimate_or_fail, real.version), grid, [0, 1, 5, 30, 31, 99])[0]
    units = [grid.point(int(i))[2] for i in order]
    assert units == sorted(units) and units[-1] == 2  # no estimate: counted small, still solved


def test_a_killed_worker_is_replaced_and_its_points_run_again(tmp_path, expected):
    engine = engine_with(functools.partial(solve_or_die_once, str(tmp_path / "died")))
    outcome, store = sweep(tmp_path / "out", engine)
    assert (tmp_path / "died").exists()
    assert outcome.state == "complete" and outcome.restarts >= 1
    assert csv_lines(store.folder) == parquet_lines(store.folder) == expected


def test_a_point_that_always_kills_its_worker_is_failed_and_the_rest_solved(tmp_path, expected):
    deadly = (6, 12, 2, "Agressive")
    outcome, store = sweep(tmp_path / "out", engine_with(functools.partial(solve_or_die_at, deadly)))
    assert outcome.state == "complete"
    rows = csv_rows(store.folder)
    failed = [r for r in rows if r["status"] == "failed"]
    assert [(r["goal"], r["max_loss"], r["base_unit"], r["mode"]) for r in failed] == [("6", "12", "2", "Agressive")]
    assert "worker process died 2 times" in failed[0]["detail"]
    grid = small_grid()
    index = grid.index("6", "12", "2", "Agressive")
    others = [line for line in expected if not line.startswith(b"60,6,12,2,Agressive,")]
    assert len(others) == 99
    assert [line for line in csv_lines(store.folder) if b",failed," not in line] == others
    assert grid.point(index) == deadly


def test_points_above_the_size_cap_are_refused_once_with_the_reason(tmp_path):
    grid = small_grid()
    engine = exact_engine()
    sizes = {grid.point(i): engine.estimate_size(**grid.settings(i))["states"] for i in range(len(grid))}
    cap = sorted(sizes.values())[len(sizes) // 2]
    outcome, store = sweep(tmp_path / "out", engine_with(functools.partial(capped_solve, cap)))
    assert outcome.state == "complete"
    rows = csv_rows(store.folder)
    assert len(rows) == 100 and {r["status"] for r in rows} == {"solved", "refused"}
    refused = {(r["goal"], r["max_loss"], r["base_unit"], r["mode"]): r for r in rows if r["status"] == "refused"}
    above = {tuple(map(str, point)) for point, size in sizes.items() if size > cap}
    assert above and above <= set(refused)
    assert all("states" in r["detail"] and r["p_goal"] == "" for r in refused.values())
    assert manifest(store.folder)["counts"]["refused"] == len(refused)


def test_a_stopped_sweep_keeps_its_batches_and_resumes(tmp_path, expected):
    stop = threading.Event()
    watcher = threading.Thread(target=lambda: (wait_for(lambda: committed(tmp_path / "out") >= 2, 60, "commits"),
                                               stop.set()), daemon=True)
    watcher.start()
    outcome, store = sweep(tmp_path / "out", sweep_faults.slow_engine(0.02), stop=stop)
    watcher.join(5)
    assert outcome.state == "interrupted"
    kept = csv_lines(store.folder)
    assert 0 < len(kept) < 100 and set(kept) <= set(expected)
    assert manifest(store.folder)["state"] == "interrupted"
    assert manifest(store.folder)["counts"]["done"] == len(kept)

    outcome, store = sweep(tmp_path / "out")
    assert outcome.before == len(kept) and outcome.state == "complete"
    assert csv_lines(store.folder) == parquet_lines(store.folder) == expected


def test_rows_held_back_are_committed_while_a_long_solve_runs(tmp_path, expected):
    grid = small_grid()
    slow = grid.point(int(planned_order(exact_engine(), grid, list(range(len(grid))))[0][0]))  # solved first
    engine = engine_with(functools.partial(sweep_faults.solve_slowly_at, slow, 4.0))
    store = SweepStore(str(tmp_path / "out"), grid, exact_engine().version)
    outcomes = []
    runner = threading.Thread(target=lambda: outcomes.append(
        run_sweep(grid, store, engine, LocalPool(2), stop=threading.Event(), commit_every=0.3)))
    runner.start()
    try:
        wait_for(lambda: committed(tmp_path / "out") >= 1, 3.0, "a commit before the long solve ends")
        assert runner.is_alive()
        assert 0 < len(csv_lines(tmp_path / "out", "commits.csv")) < 100  # results.csv comes at the end
    finally:
        runner.join(60)
    assert outcomes[0].state == "complete"
    assert csv_lines(tmp_path / "out") == expected


def start_child(folder, delay=0.03):
    return subprocess.Popen([sys.executable, str(TESTS / "sweep_faults.py"), str(folder), str(delay), "2"],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=os.name == "posix")


def readable_after_a_kill(folder, expected) -> None:
    """What a reader finds in the folder of a killed sweep: whole rows only, all of them right.
    Beside the committed batches there may be the one batch the kill caught
    between its Parquet part and its commit record (its rows may be in the CSV
    too); the next run removes it. The rows are in commits.csv: results.csv
    is made at the end of a run."""
    lines = csv_lines(folder, "commits.csv")
    assert set(lines) <= set(expected) and len(set(lines)) == len(lines)
    in_parquet = parquet_lines(folder)
    assert set(in_parquet) <= set(expected) and len(set(in_parquet)) == len(in_parquet)
    records = (folder / "commits.log").read_bytes().splitlines()
    committed_rows = sum(json.loads(r)["rows"] for r in records)
    parts = [p for p in (folder / "results.parquet").iterdir() if not p.name.startswith(".")]
    if len(parts) == len(records):
        assert set(in_parquet) <= set(lines) and len(in_parquet) == committed_rows
    else:
        assert len(parts) == len(records) + 1 and len(in_parquet) > committed_rows


@pytest.mark.parametrize("after", [1, 3, 6])
def test_a_sweep_killed_at_any_moment_loses_no_row_and_resumes(tmp_path, expected, after):
    folder = tmp_path / "out"
    child = start_child(folder)
    try:
        wait_for(lambda: committed(folder) >= after, 60, f"{after} commits")
    finally:
        child.kill()
        child.communicate(timeout=30)
    readable_after_a_kill(folder, expected)
    outcome, store = sweep(folder)
    assert outcome.state == "complete" and outcome.before >= after
    assert csv_lines(store.folder) == parquet_lines(store.folder) == expected


@pytest.mark.skipif(os.name != "posix", reason="Ctrl+C reaches the process group through a POSIX signal")
def test_ctrl_c_stops_the_sweep_cleanly(tmp_path, expected):
    folder = tmp_path / "out"
    child = start_child(folder, delay=0.05)
    try:
        wait_for(lambda: committed(folder) >= 1, 60, "a commit")
        os.killpg(child.pid, signal.SIGINT)  # as the terminal sends it: to the workers too
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130, err
    assert "Traceback" not in err
    state, done = out.split()
    assert state == "interrupted"
    assert manifest(folder)["state"] == "interrupted"
    assert manifest(folder)["counts"]["done"] == int(done) == len(csv_lines(folder)) == len(parquet_lines(folder))
    assert set(csv_lines(folder)) <= set(expected)
