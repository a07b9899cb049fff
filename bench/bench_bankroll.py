"""Speed of `trevalle bankroll`: the session distributions and the bankroll
walks of the five default base units.

Run from the repository root after a release build (see bench/README.md):

    python bench/bench_bankroll.py [--runs 5] [--skip-large]

It prints the whole report at its defaults (bankroll 1000, target 2000,
sessions 200/20/100 Conservative with table limit 1000, base units 0.5, 1,
2, 5, 10, N = 365) as the median of the runs, in this process and as the
command in a child interpreter (target at most 2 s on one core), and then
the cost growth: the seconds of the same report for bankrolls 1,000,
10,000 and 100,000 (target twice the bankroll) and N = 30, 365, 3,650
(one run each, the distributions computed once and counted in every cell).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

# One core: the walk's blocks are too small for the BLAS's threads to help.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import trevalle_exact  # noqa: E402
from trevalle_sim.figures.bankroll import bankroll_walk  # noqa: E402

UNITS = (0.5, 1, 2, 5, 10)
SESSION = dict(initial_balance=200, goal=20, max_loss=100, rule="Conservative", max_dozen=1000)


def distributions():
    return [trevalle_exact.distribution(base_unit=u, **SESSION) for u in UNITS]


def walks(found, bankroll, sessions):
    for d in found:
        bankroll_walk(d["net"], d["probability"], session_balance=SESSION["initial_balance"], bankroll=bankroll,
                      target=2 * bankroll, sessions=sessions)


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--skip-large", action="store_true", help="leave out the bankroll of 100,000")
    args = parser.parse_args()

    report = []
    for _ in range(args.runs):
        d_time, found = timed(distributions)
        w_time, _ = timed(walks, found, 1000, 365)
        report.append((d_time, w_time))
    d_med = statistics.median(d for d, _ in report)
    w_med = statistics.median(w for _, w in report)
    print(f"defaults, in process: distributions {d_med:.3f} s + walks {w_med:.3f} s"
          f" = {d_med + w_med:.3f} s (target 2 s)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), os.path.dirname(trevalle_exact.__file__)]))
    command = []
    for _ in range(args.runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "trevalle_sim", "bankroll"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        command.append(time.perf_counter() - start)
    print(f"defaults, the command in a child interpreter: {statistics.median(command):.3f} s")

    d_time, found = timed(distributions)
    print()
    print(f"cost growth (seconds; the five distributions, {d_time:.3f} s, in every cell)")
    print("| bankroll | N = 30 | N = 365 | N = 3,650 |")
    print("|---|---|---|---|")
    for bankroll in (1000, 10_000, 100_000):
        if bankroll == 100_000 and args.skip_large:
            continue
        cells = [timed(walks, found, bankroll, n)[0] + d_time for n in (30, 365, 3650)]
        print(f"| {bankroll:,} | " + " | ".join(f"{c:.2f}" for c in cells) + " |", flush=True)


if __name__ == "__main__":
    main()
