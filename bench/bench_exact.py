"""Speed and memory of the exact engine (trevalle_exact).

Run from the repository root after a release build (see bench/README.md):

    python bench/bench_exact.py [--runs 7] [--skip-large]

It prints, as medians of the runs:
  * solve(1, 100, 10, 50) (target at most 1 ms);
  * the five default `trevalle advise` candidates 0.5, 1, 2, 5, 10 at
    200/20/100 together (target at most 30 ms);
  * each of those against one Trevalle_Percentage on the same setting with a
    C-level wheel (itertools.cycle(...).__next__);
  * solve(0.5, 1000, 100, 500), its time and its peak memory, in a child
    interpreter (targets at most 3 s and 2 GB);
  * how long Ctrl+C takes to stop that solve.
"""
import argparse
import contextlib
import io
import itertools
import json
import pathlib
import random
import statistics
import subprocess
import sys
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "host_stubs"))

import Trevalle  # noqa: E402
import trevalle_exact  # noqa: E402
from bench_estimate import timed  # noqa: E402

SEED = 20261224
ADVISE = [(u, 200, 20, 100) for u in (0.5, 1, 2, 5, 10)]
LARGE = (0.5, 1000, 100, 500)


def setting(args):
    return dict(base_unit=args[0], initial_balance=args[1], goal=args[2], max_loss=args[3])


def median_time(fn, runs):
    return statistics.median(timed(fn)[0] for _ in range(runs))


def c_wheel():
    rng = random.Random(SEED)
    module = types.ModuleType("Ratiomill")
    module.spin_wheel = itertools.cycle([rng.randint(0, 36) for _ in range(1_000_003)]).__next__
    return module


def percentage_time(args, runs):
    def one():
        Trevalle.Ratiomill = c_wheel()
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            Trevalle.Trevalle_Percentage(*args)
            return time.perf_counter() - start
    return statistics.median(one() for _ in range(runs))


LARGE_CHILD = """
import json, sys, time, trevalle_exact
start = time.perf_counter()
figures = trevalle_exact.solve(base_unit=%r, initial_balance=%r, goal=%r, max_loss=%r, max_states=10**9)
seconds = time.perf_counter() - start
peak = None
try:
    with open("/proc/self/status") as status:
        peak = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM"))
except OSError:
    pass
print(json.dumps({"seconds": seconds, "peak": peak, "figures": figures}))
"""


def large_solve():
    done = subprocess.run([sys.executable, "-c", LARGE_CHILD % LARGE], capture_output=True, text=True,
                          env={"PYTHONPATH": str(pathlib.Path(trevalle_exact.__file__).parent),
                               "PATH": ""})
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def interrupt_latency():
    """Seconds from a SIGALRM (standing for Ctrl+C) to the KeyboardInterrupt
    out of a long solve."""
    import signal
    if not hasattr(signal, "setitimer"):
        return None

    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        sent = time.perf_counter() + 0.5
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            trevalle_exact.solve(**setting(LARGE), max_states=10**9)
        except KeyboardInterrupt:
            return time.perf_counter() - sent
    finally:
        signal.signal(signal.SIGALRM, previous)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--skip-large", action="store_true")
    options = parser.parse_args()
    runs = options.runs
    print(f"trevalle_exact {trevalle_exact.__version__} from {trevalle_exact.__file__}; median of {runs} runs")

    small = median_time(lambda: trevalle_exact.solve(**setting((1, 100, 10, 50))), runs)
    print(f"  solve(1, 100, 10, 50): {small * 1e3:.3f} ms (target at most 1 ms)"
          f"  {'met' if small <= 1e-3 else 'NOT MET'}")

    total = 0.0
    print("  the advise defaults at 200/20/100, against one Trevalle_Percentage (C-level wheel):")
    for args in ADVISE:
        t = median_time(lambda: trevalle_exact.solve(**setting(args)), runs)
        figures = trevalle_exact.solve(**setting(args))
        estimate = percentage_time(args, max(3, runs // 2))
        total += t
        print(f"    base unit {args[0]:>4}: {t * 1e3:8.2f} ms, {figures['states']:>9} states, p_goal"
              f" {figures['p_goal'] * 100:.4f}%;  Trevalle_Percentage {estimate * 1e3:7.2f} ms"
              f"  ({estimate / t:.1f}x the engine's time)")
    print(f"    together {total * 1e3:.2f} ms (target at most 30 ms)  {'met' if total <= 0.03 else 'NOT MET'}")

    if not options.skip_large:
        large = large_solve()
        seconds, peak = large["seconds"], large["peak"]
        shown_peak = "n/a" if peak is None else f"{peak / 1e9:.2f} GB"
        print(f"  solve{LARGE}: {seconds:.2f} s, peak memory {shown_peak}, {large['figures']['states']} states"
              f" (targets at most 3 s and 2 GB)  {'met' if seconds <= 3 and (peak or 0) <= 2e9 else 'NOT MET'}")
        estimate = percentage_time(LARGE, 1)
        print(f"    one Trevalle_Percentage on it (C-level wheel): {estimate:.2f} s")
        latency = interrupt_latency()
        if latency is not None:
            print(f"  Ctrl+C during that solve: stopped within {latency * 1e3:.1f} ms (target at most 100 ms)")


if __name__ == "__main__":
    main()
