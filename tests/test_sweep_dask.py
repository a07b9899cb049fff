"""Sweeps on a real Dask cluster started here: a scheduler and two workers
on 127.0.0.1, as processes on free ports. The results equal the local
pool's; a worker killed in the middle loses no point; an unreachable
scheduler is refused at once with nothing written."""
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import sweep_faults
from sweep_faults import small_grid
from sweep_support import child_env, committed, csv_lines, expected_lines, parquet_lines, wait_for
from trevalle_sim.sweep.run import DaskCluster, exact_engine, run_sweep
from trevalle_sim.sweep.store import SweepStore

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.slow


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """`dask scheduler` and `dask worker` processes on the loopback address."""

    def __init__(self, workers: int):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.env = child_env()
        self.scheduler = self._start("scheduler", "--host", "127.0.0.1", "--port", self.address.rsplit(":", 1)[1])
        self.workers = [self._start("worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                                    "--no-nanny", "--name", f"w{i}") for i in range(workers)]
        with distributed.Client(self.address, timeout=30, set_as_default=False) as client:
            client.wait_for_workers(workers, timeout=60)

    def _start(self, *args):
        return subprocess.Popen([sys.executable, "-m", "dask", *args, "--no-dashboard"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self) -> None:
        for process in [*self.workers, self.scheduler]:
            if process.poll() is None:
                process.terminate()
        for process in [*self.workers, self.scheduler]:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)


@pytest.fixture(scope="module")
def cluster():
    started = Cluster(workers=2)
    try:
        yield started
    finally:
        started.stop()


@pytest.fixture(scope="module")
def expected():
    return expected_lines(small_grid())


def test_the_command_on_the_cluster_equals_the_local_pool(cluster, tmp_path):
    env = child_env()
    common = ["--balance", "60", "--goals", "2:10:2", "--max-losses", "4:20:4", "--units", "1,2"]
    on_dask = subprocess.run([sys.executable, "-m", "trevalle_sim", "sweep", *common, "--out", tmp_path / "dask",
                              "--scheduler", cluster.address], env=env, capture_output=True, text=True, timeout=120)
    assert on_dask.returncode == 0, on_dask.stderr
    assert "2 worker(s) of the Dask cluster" in on_dask.stdout
    local = subprocess.run([sys.executable, "-m", "trevalle_sim", "sweep", *common, "--out", tmp_path / "local",
                            "--workers", "2"], env=env, capture_output=True, text=True, timeout=120)
    assert local.returncode == 0, local.stderr
    with_limit = expected_lines(small_grid(max_dozen=1000))  # the command's default table limit
    assert csv_lines(tmp_path / "dask") == csv_lines(tmp_path / "local") == with_limit
    assert parquet_lines(tmp_path / "dask") == with_limit


def test_a_worker_killed_in_the_middle_loses_no_point(cluster, tmp_path, expected):
    # Last in this module: it leaves the cluster one worker short.
    folder = tmp_path / "out"
    grid = small_grid()
    store = SweepStore(str(folder), grid, exact_engine().version)
    executor = DaskCluster(cluster.address)
    victim = cluster.workers[0]
    at_kill = []

    def kill_after_first_commit():
        wait_for(lambda: committed(folder) >= 1, 60, "a commit")
        victim.kill()
        at_kill.append(committed(folder))

    killer = threading.Thread(target=kill_after_first_commit, daemon=True)
    killer.start()
    try:
        outcome = run_sweep(grid, store, sweep_faults.slow_engine(0.02), executor, commit_every=0)
    finally:
        executor.close()
    killer.join(10)
    assert victim.poll() is not None
    assert at_kill[0] < committed(folder)  # it died while batches were still to come
    assert outcome.state == "complete"
    assert csv_lines(folder) == parquet_lines(folder) == expected


def test_an_unreachable_scheduler_is_refused_quickly_with_nothing_written(tmp_path):
    nobody = f"tcp://127.0.0.1:{free_port()}"
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "trevalle_sim", "sweep", "--balance", "60", "--goals", "2:10:2",
                           "--max-losses", "4:20:4", "--out", tmp_path / "out", "--scheduler", nobody],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - started
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"trevalle: error: cannot reach the Dask scheduler at {nobody}")
    assert not os.path.exists(tmp_path / "out")
    assert elapsed < 30  # a few seconds of connection timeout, not a hang
