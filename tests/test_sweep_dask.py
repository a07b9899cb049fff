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
from trevalle_sim.sweep.dask_cluster import DaskCluster
from trevalle_sim.sweep.run import exact_engine, run_sweep
from trevalle_sim.sweep.store import SweepStore

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.slow


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """`dask scheduler` and `dask worker` processes on the loopback address."""

    def __init__(self, workers: int, threads: int = 1):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.env = child_env()
        self.scheduler = self._start("scheduler", "--host", "127.0.0.1", "--port", self.address.rsplit(":", 1)[1])
        self.workers = [self._start("worker", self.address, "--host", "127.0.0.1", "--nthreads", str(threads),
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


@pytest.fixture
def own_cluster():
    """A cluster of one worker for a test that takes its scheduler or worker away."""
    started = Cluster(workers=1)
    try:
        yield started
    finally:
        started.stop()


# The sweep command with solves slowed down, so that a fault lands in its middle;
# the workers import sweep_faults by name from the tests' folder.
SLOW_COMMAND = ("import sweep_faults, trevalle_sim.sweep.run as run\n"
                "run.exact_engine = lambda: sweep_faults.slow_engine(0.05)\n"
                "import sys\nfrom trevalle_sim.cli import main\nsys.exit(main(sys.argv[1:]))")
SMALL = ["--balance", "60", "--goals", "2:10:2", "--max-losses", "4:20:4", "--units", "1,2"]


def start_slow_sweep(folder, *args):
    return subprocess.Popen([sys.executable, "-c", SLOW_COMMAND, "sweep", *SMALL, "--out", str(folder), *args],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def resume_locally(folder):
    done = subprocess.run([sys.executable, "-m", "trevalle_sim", "sweep", *SMALL, "--out", folder, "--workers", "2"],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("lost", ["scheduler", "every worker"])
def test_a_cluster_lost_mid_sweep_ends_in_one_line_and_the_folder_resumes(own_cluster, tmp_path, lost):
    expected = expected_lines(small_grid(max_dozen=1000))  # the command's default table limit
    folder = tmp_path / "out"
    sweeping = start_slow_sweep(folder, "--scheduler", own_cluster.address, "--no-worker-timeout", "1.5")
    try:
        wait_for(lambda: committed(folder) >= 1, 60, "a commit")
        (own_cluster.scheduler if lost == "scheduler" else own_cluster.workers[0]).kill()
        killed = time.monotonic()
        out, err = sweeping.communicate(timeout=60)
    finally:
        if sweeping.poll() is None:
            sweeping.kill()
    took = time.monotonic() - killed
    reason = "lost the connection to the Dask scheduler" if lost == "scheduler" else \
        "has had no worker for 1.5 s (--no-worker-timeout)"
    assert sweeping.returncode == 1
    assert err.count("\n") == 1 and err.startswith("trevalle: the sweep stopped: ") and reason in err, err
    assert "run the same command again to go on" in err
    assert took < 20  # stopped, not waiting for a worker forever
    written = committed(folder)
    assert 1 <= written and len(csv_lines(folder)) < len(expected)
    resumed = resume_locally(folder)
    assert "were written before" in resumed.stdout
    assert csv_lines(folder) == parquet_lines(folder) == expected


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


@pytest.mark.parametrize("address, message", [
    # Right arguments, but no scheduler there: the command fails (1), its
    # arguments were not wrong (2).
    (None, "trevalle: cannot reach the Dask scheduler at tcp://127.0.0.1:"),
    ("foo://127.0.0.1:8786", "has the scheme 'foo'; a scheduler is reached over tcp"),
    ("ucx://127.0.0.1:8786", "has the scheme 'ucx'"),  # a backend here, but no library behind it
    ("tcp://127.0.0.1", "'tcp://127.0.0.1' names no port"),
    ("127.0.0.1:8786/path", "holds more than SCHEME://HOST:PORT"),
    ("tcp://127.0.0.1:0", "a port that is not a number from 1 to 65535"),
    ("tcp://:8786", "names no host"),
    ("", "--scheduler: is empty"),  # an unset variable, not a local sweep
])
def test_a_scheduler_not_reached_is_refused_quickly_with_nothing_written(tmp_path, address, message):
    address = f"tcp://127.0.0.1:{free_port()}" if address is None else address
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "trevalle_sim", "sweep", *SMALL,
                           "--out", tmp_path / "out", "--scheduler", address],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - started
    reachable_address = not message.startswith("trevalle: cannot reach")
    assert done.returncode == (2 if reachable_address else 1)
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith("trevalle: error: ") == reachable_address
    assert message in done.stderr, done.stderr
    assert not os.path.exists(tmp_path / "out")
    assert elapsed < 9  # a few seconds of connection timeout at most, not the client's 10 s at exit


def test_the_workers_of_one_machine_share_its_memory():
    # Two workers of two threads on this machine: four solves at once, which
    # together keep within the machine's default budget.
    started = Cluster(workers=2, threads=2)
    try:
        executor = DaskCluster(started.address)
        try:
            sharing = executor.solves_per_host()
            budgets = executor.client.run(sweep_faults.budgets_here, sharing)
        finally:
            executor.close()
    finally:
        started.stop()
    assert sharing == {"127.0.0.1": 4}
    assert len(budgets) == 2
    for shared, machine in budgets.values():
        # Read a moment apart on a busy machine: within a tenth.
        assert 0 < 4 * shared <= 1.1 * machine, (shared, machine)

