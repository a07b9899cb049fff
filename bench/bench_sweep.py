"""Speed of `trevalle sweep` on the local process pool, and the memory of the
sweeping process against the number of points.

Run from the repository root after building (a release build; see
bench/README.md):

    python bench/bench_sweep.py [--workers 4,8] [--scheduler-workers 2]

The grid is 10^4 points of default size on a balance of 200: goals 2 to 100
by 2, loss limits 10 to 100 by 10, ten base units from 0.5 to 10, both modes.
It prints, for each worker count, the wall time of the whole command (size
estimates, solving, writing both tables, drawing the heatmaps) and the rate,
the speed-up of the largest worker count over the smallest, whether every
run's CSV is the same after sorting, and the peak memory of the sweeping
process on a quarter of the grid and on the whole of it.
With --scheduler-workers N it also runs the grid on a Dask cluster of N
local workers started here (`dask scheduler` and `dask worker` on
127.0.0.1) and compares its CSV with the local pool's.
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
GRID = ["--balance", "200", "--goals", "2:100:2", "--max-losses", "10:100:10",
        "--units", "0.5,1,1.5,2,2.5,3,4,5,7.5,10"]
QUARTER = ["--balance", "200", "--goals", "2:100:2", "--max-losses", "10:100:10", "--units", "0.5,1,2,5,10",
           "--modes", "Conservative"]

# The sweeping process, run as a child so that its peak memory is its own.
# It notes the time and the peak memory when the heatmaps start: what the
# sweep itself took, before drawing a fixed number of panels.
CHILD = """
import resource, sys, time
from trevalle_sim.cli import main
from trevalle_sim.sweep import heatmaps
drawing = []
draw = heatmaps.draw
def timed(*args):
    drawing.append((time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
    return draw(*args)
heatmaps.draw = timed
started = time.perf_counter()
code = main(sys.argv[1:])
ended = time.perf_counter()
at, rss = drawing[0] if drawing else (ended, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
print("BENCH", code, ended - started, at - started, rss, flush=True)
"""


def sweep(args, out) -> tuple[float, float, int]:
    """The whole command's seconds, the seconds before the heatmaps, and the
    peak memory (KB) before the heatmaps."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", CHILD, "sweep", *args, "--out", str(out)],
                          env=env, capture_output=True, text=True)
    line = [x for x in done.stdout.splitlines() if x.startswith("BENCH")]
    if done.returncode or not line or line[0].split()[1] != "0":
        sys.exit(f"the sweep failed:\n{done.stdout}\n{done.stderr}")
    _, _, elapsed, solving, rss = line[0].split()
    return float(elapsed), float(solving), int(rss)


def sorted_csv(folder) -> list[bytes]:
    return sorted((pathlib.Path(folder) / "results.csv").read_bytes().splitlines())


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def on_dask(workers: int, out) -> float:
    address = f"tcp://127.0.0.1:{free_port()}"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port",
                                   address.rsplit(":", 1)[1], "--no-dashboard"], **quiet)]
    try:
        processes += [subprocess.Popen([sys.executable, "-m", "dask", "worker", address, "--host", "127.0.0.1",
                                        "--nthreads", "1", "--no-dashboard"], **quiet) for _ in range(workers)]
        from distributed import Client
        with Client(address, timeout=30) as client:
            client.wait_for_workers(workers, timeout=60)
        return sweep([*GRID, "--scheduler", address], out)[0]
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(timeout=30)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", default="4,8", help="worker counts to compare (default: %(default)s)")
    parser.add_argument("--scheduler-workers", type=int, default=0,
                        help="also run on a local Dask cluster of this many workers")
    args = parser.parse_args()
    counts = [int(x) for x in args.workers.split(",")]
    print(f"{os.cpu_count()} cores; grid of 10000 points: {' '.join(GRID)}")
    with tempfile.TemporaryDirectory() as tmp:
        times, solving, tables = {}, {}, []
        for workers in counts:
            out = pathlib.Path(tmp) / f"pool-{workers}"
            times[workers], solving[workers], _ = sweep([*GRID, "--workers", str(workers)], out)
            tables.append(sorted_csv(out))
            print(f"  {workers} workers: {times[workers]:.1f} s for the command, of which {solving[workers]:.1f} s"
                  f" before the heatmaps ({10000 / solving[workers]:.0f} points/s)")
        if len(counts) > 1:
            a, b = counts[0], counts[-1]
            print(f"  speed-up of {b} over {a} workers: {times[a] / times[b]:.2f}x for the command,"
                  f" {solving[a] / solving[b]:.2f}x before the heatmaps")
        if args.scheduler_workers:
            out = pathlib.Path(tmp) / "dask"
            elapsed = on_dask(args.scheduler_workers, out)
            tables.append(sorted_csv(out))
            print(f"  Dask, {args.scheduler_workers} local workers: {elapsed:.1f} s")
        print(f"  every run's CSV the same after sorting: {all(t == tables[0] for t in tables)}"
              f" ({len(tables[0]) - 1} rows)")
        _, _, small = sweep([*QUARTER, "--workers", str(counts[0])], pathlib.Path(tmp) / "quarter")
        _, _, large = sweep([*GRID, "--workers", str(counts[0])], pathlib.Path(tmp) / "whole")
        print(f"  peak memory of the sweeping process before the heatmaps: {small / 1024:.0f} MB for 2500 points,"
              f" {large / 1024:.0f} MB for 10000 points")


if __name__ == "__main__":
    main()
