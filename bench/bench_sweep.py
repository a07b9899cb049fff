"""Speed of `trevalle sweep` on the local process pool, and the memory of the
sweeping process against the number of points.

Run from the repository root after building (a release build; see
bench/README.md):

    python bench/bench_sweep.py [--workers 4,8] [--scheduler-workers 2]
                                [--baseline-python OTHER_VENV/bin/python] [--runs 3]

The grid is 10^4 points of default size on a balance of 200: goals 2 to 100
by 2, loss limits 10 to 100 by 10, ten base units from 0.5 to 10, both modes.
It prints, for each worker count, the wall time of the whole command (size
estimates, solving, writing both tables, drawing the heatmaps) and the rate,
the speed-up of the largest worker count over the smallest, whether every
run's CSV is the same after sorting, and the peak memory of the sweeping
process on a quarter of the grid and on the whole of it.
Beside each run it times the floor of that run: the points it solved, solved
again by the engine alone on as many spawned workers (largest first, in
chunks, nothing written), so that what the sweep adds to its engine shows.
With --baseline-python (once or more), every measurement is also taken with
that installation (run as it is installed, with none of this checkout on its
path), the installations taking turns --runs times; the medians and their
ratios are printed.
With --scheduler-workers N it also runs the grid on a Dask cluster of N
local workers started here (`dask scheduler` and `dask worker` on
127.0.0.1) and compares its CSV with the local pool's.
"""
import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
GRID = ["--balance", "200", "--goals", "2:100:2", "--max-losses", "10:100:10",
        "--units", "0.5,1,1.5,2,2.5,3,4,5,7.5,10"]
QUARTER = ["--balance", "200", "--goals", "2:100:2", "--max-losses", "10:100:10", "--units", "0.5,1,2,5,10",
           "--modes", "Conservative"]

# The sweeping process, run as a child so that its peak memory is its own.
# It notes the time, the peak memory and the CPU time of it and its ended
# workers when the heatmaps start: what the sweep itself took, before
# drawing a fixed number of panels. CPU time tells the builds apart on a
# machine busy with other work, where wall time tells mostly the others.
CHILD = """
import resource, sys, time
from trevalle_sim.cli import main
from trevalle_sim.sweep import heatmaps
def cpu():
    return sum(u.ru_utime + u.ru_stime for u in map(resource.getrusage, (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)))
drawing = []
draw = heatmaps.draw
def timed(*args):
    drawing.append((time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, cpu()))
    return draw(*args)
heatmaps.draw = timed
started = time.perf_counter()
code = main(sys.argv[1:])
ended = time.perf_counter()
at, rss, used = drawing[0] if drawing else (ended, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, cpu())
print("BENCH", code, ended - started, at - started, rss, used, flush=True)
"""


# The engine alone on the points a sweep solved (read from its results.csv),
# on as many spawned workers, largest first.
FLOOR = """
import csv, multiprocessing, sys, time
def solve(points):
    import trevalle_exact
    from trevalle_sim.setting import engine_rule
    started = time.process_time()
    for goal, max_loss, unit, mode, balance, wheel, limit in points:
        trevalle_exact.solve(base_unit=unit, initial_balance=balance, goal=goal, max_loss=max_loss,
                             rule=engine_rule(mode), wheel=wheel, max_dozen=limit, threads=1)
    return time.process_time() - started
if __name__ == "__main__":
    folder, workers = sys.argv[1], int(sys.argv[2])
    number = lambda text: None if text == "" else float(text)
    with open(folder + "/results.csv", newline="") as file:
        rows = [r for r in csv.DictReader(file) if r["status"] == "solved"]
    rows.sort(key=lambda r: -int(r["states"]))
    points = [(number(r["goal"]), number(r["max_loss"]), number(r["base_unit"]), r["mode"], number(r["balance"]),
               r["wheel"], number(r["max_dozen"])) for r in rows]
    quarter = len(points) // 4  # the largest quarter a point to a chunk, the rest 16
    chunks = [[p] for p in points[:quarter]] + [points[i:i + 16] for i in range(quarter, len(points), 16)]
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        pool.map(abs, range(workers))  # started and warm before the clock
        started = time.perf_counter()
        used = sum(pool.imap_unordered(solve, chunks))
        elapsed = time.perf_counter() - started
    print("FLOOR", elapsed, used, flush=True)
"""


def child_env(python: str) -> dict:
    """This checkout on the path of this interpreter; another installation runs as it is installed."""
    env = dict(os.environ)
    if python == sys.executable:
        env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    return env


def floor(python: str, folder, workers: int) -> tuple[float, float]:
    """The seconds and the CPU seconds the engine alone takes on the points the sweep in `folder` solved."""
    script = pathlib.Path(folder).parent / "floor.py"  # a file: spawned workers import their main module
    script.write_text(FLOOR)
    done = subprocess.run([python, str(script), str(folder), str(workers)], env=child_env(python),
                          cwd=script.parent, capture_output=True, text=True)
    line = [x for x in done.stdout.splitlines() if x.startswith("FLOOR")]
    if done.returncode or not line:
        sys.exit(f"the floor failed:\n{done.stdout}\n{done.stderr}")
    _, elapsed, used = line[0].split()
    return float(elapsed), float(used)


def sweep(args, out, python: str = sys.executable) -> tuple[float, float, int, float]:
    """The whole command's seconds, the seconds before the heatmaps, the
    peak memory (KB) and the CPU seconds of all its processes before the heatmaps."""
    # Run from the output's folder: `python -c` puts the working folder on the path.
    done = subprocess.run([python, "-c", CHILD, "sweep", *args, "--out", str(out)],
                          env=child_env(python), cwd=pathlib.Path(out).parent, capture_output=True, text=True)
    line = [x for x in done.stdout.splitlines() if x.startswith("BENCH")]
    if done.returncode or not line or line[0].split()[1] != "0":
        sys.exit(f"the sweep failed:\n{done.stdout}\n{done.stderr}")
    _, _, elapsed, solving, rss, used = line[0].split()
    return float(elapsed), float(solving), int(rss), float(used)


def sorted_csv(folder) -> list[bytes]:
    return sorted((pathlib.Path(folder) / "results.csv").read_bytes().splitlines())


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def on_dask(workers: int, out) -> float:
    address = f"tcp://127.0.0.1:{free_port()}"
    quiet = dict(env=child_env(sys.executable), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    parser.add_argument("--baseline-python", action="append", default=[],
                        help="the interpreter of an installation to compare with (again for another)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each measurement (default: %(default)s)")
    args = parser.parse_args()
    counts = [int(x) for x in args.workers.split(",")]
    # An installation is named by its folder: OTHER_VENV for OTHER_VENV/bin/python.
    builds = [("this", sys.executable)] + [(pathlib.Path(python).parent.parent.name or python, python)
                                           for python in args.baseline_python]
    print(f"{os.cpu_count()} cores; grid of 10000 points: {' '.join(GRID)}")
    print(f"load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as tmp:
        tables: dict[str, list[list[bytes]]] = {name: [] for name, _ in builds}
        # (the command, before the heatmaps, CPU before them, the engine alone, its CPU), in seconds
        medians: dict[tuple[str, int], tuple[float, ...]] = {}
        for workers in counts:
            runs: dict[str, list[tuple[float, ...]]] = {name: [] for name, _ in builds}
            for run in range(args.runs):
                for name, python in builds:  # the builds take turns
                    out = pathlib.Path(tmp) / f"{name}-{workers}-{run}"
                    elapsed, solving, _, used = sweep([*GRID, "--workers", str(workers)], out, python)
                    runs[name].append((elapsed, solving, used, *floor(python, out, workers)))
                    tables[name].append(sorted_csv(out))
            for name, _ in builds:
                medians[name, workers] = tuple(statistics.median(x[i] for x in runs[name]) for i in range(5))
                elapsed, solving, used, alone, alone_used = medians[name, workers]
                print(f"  {name}, {workers} workers: {elapsed:.1f} s for the command, of which {solving:.1f} s"
                      f" before the heatmaps ({10000 / solving:.0f} points/s; {used:.0f} s of CPU in all its"
                      f" processes) and {elapsed - solving:.1f} s of heatmaps; the engine alone on its solved"
                      f" points {alone:.1f} s ({alone_used:.0f} s of CPU)")
            for name, _ in builds[1:]:
                ratios = [a / b for a, b in zip(medians[name, workers], medians["this", workers])]
                print(f"  {name}/this, {workers} workers: {ratios[0]:.2f}x for the command, {ratios[1]:.2f}x before"
                      f" the heatmaps ({ratios[2]:.2f}x in CPU), {ratios[3]:.2f}x for the engine alone"
                      f" ({ratios[4]:.2f}x in CPU)")
        print(f"  load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        if len(counts) > 1:
            a, b = counts[0], counts[-1]
            (ta, sa, *_), (tb, sb, *_) = medians["this", a], medians["this", b]
            print(f"  speed-up of {b} over {a} workers: {ta / tb:.2f}x for the command,"
                  f" {sa / sb:.2f}x before the heatmaps")
        if args.scheduler_workers:
            out = pathlib.Path(tmp) / "dask"
            elapsed = on_dask(args.scheduler_workers, out)
            tables["this"].append(sorted_csv(out))
            print(f"  Dask, {args.scheduler_workers} local workers: {elapsed:.1f} s")
        for name, _ in builds:
            same = all(t == tables[name][0] for t in tables[name])
            print(f"  every run's CSV of {name} the same after sorting: {same} ({len(tables[name][0]) - 1} rows)")
        _, _, small, _ = sweep([*QUARTER, "--workers", str(counts[0])], pathlib.Path(tmp) / "quarter")
        _, _, large, _ = sweep([*GRID, "--workers", str(counts[0])], pathlib.Path(tmp) / "whole")
        print(f"  peak memory of the sweeping process before the heatmaps: {small / 1024:.0f} MB for 2500 points,"
              f" {large / 1024:.0f} MB for 10000 points")


if __name__ == "__main__":
    main()
