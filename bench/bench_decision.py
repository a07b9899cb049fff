"""Speed of the player's decision: `trevalle_exact.best` and `trevalle front`.

Run from the repository root with the project installed:

    python bench/bench_decision.py [--runs 5]

Prints medians of `runs` (printed, never asserted):
  * best at the defaults (200/20/100, table limit 1000) on the simulated
    table's smallest chip, 0.1, as the grid (target at most 50 ms);
  * best at 1000/100/500 on the same grid (target at most 5 s);
  * how best's cost grows with the grid: 1000/100/500 on grids 1, 0.5, 0.2
    and 0.1 (10 to 100 steps per unit), with the ratio to the step before;
  * `trevalle front` for goal 20 on 200 with 10 base units x 20 loss limits
    x 2 modes on this machine's local pool, the whole command in a child
    interpreter, pool start-up included (target at most 5 s).
"""
import argparse
import statistics
import subprocess
import sys
import time

import trevalle_exact

FRONT = ["front", "--balance", "200", "--goal", "20", "--units", "0.5,1,2,3,4,5,6,8,10,20",
         "--max-losses", "10:200:10", "--modes", "Conservative,Agressive", "--json"]


def best_seconds(runs: int, **setting) -> tuple[float, dict]:
    times, answer = [], {}
    for _ in range(runs):
        started = time.perf_counter()
        answer = trevalle_exact.best(max_stake=1000, **setting)
        times.append(time.perf_counter() - started)
    return statistics.median(times), answer


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    seconds, answer = best_seconds(args.runs, initial_balance=200, goal=20, max_loss=100, grid=0.1)
    print(f"best 200/20/100 on 0.1: {1000 * seconds:8.1f} ms (target 50 ms, {1000 * seconds / 50:.2f} of it);"
          f" p_goal {answer['p_goal']:.6f}, {answer['rounds']} rounds")
    previous = None
    for grid in (1, 0.5, 0.2, 0.1):
        seconds, answer = best_seconds(max(1, args.runs // 2), initial_balance=1000, goal=100, max_loss=500,
                                       grid=grid)
        steps = round(600 / grid)
        growth = "" if previous is None else f", x{seconds / previous[0]:.1f} for x{steps / previous[1]:.1f} steps"
        target = f" (target 5 s, {seconds / 5:.2f} of it)" if grid == 0.1 else ""
        print(f"best 1000/100/500 on {grid}: {seconds:8.3f} s{target}; {steps} steps, p_goal {answer['p_goal']:.6f},"
              f" {answer['rounds']} rounds{growth}")
        previous = (seconds, steps)

    times = []
    for _ in range(max(1, args.runs // 2)):
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "trevalle_sim", *FRONT], capture_output=True, text=True)
        times.append(time.perf_counter() - started)
        if done.returncode != 0:
            sys.exit(f"front failed: {done.stderr}")
    seconds = statistics.median(times)
    print(f"front 10 units x 20 loss limits x 2 modes, local pool: {seconds:6.2f} s (target 5 s,"
          f" {seconds / 5:.2f} of it)")


if __name__ == "__main__":
    main()
