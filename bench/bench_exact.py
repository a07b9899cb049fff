"""Speed and memory of the exact engine (trevalle_exact), side by side with
another build of it (the landed one, say).

Run from the repository root after a release build (see bench/README.md):

    python bench/bench_exact.py [--runs 7] [--baseline DIR] [--skip-large]

DIR holds another build of trevalle_exact (for instance main's, built with
`cmake -S <main checkout> -B DIR`). Every measurement runs in a child
interpreter per build, the builds taking turns, and prints the medians and
their ratio (baseline / this build). Measured:
  * solve(1, 100, 10, 50) (target at most 0.4 ms);
  * the five default `trevalle advise` candidates 0.5, 1, 2, 5, 10 at
    200/20/100 together, with the simulator's rule and with the live
    Conservative rule at a table limit of 1000 (target at most 12 ms);
  * solve(0.5, 1000, 100, 500) on one thread and on every core, its time and
    its peak memory (targets at most 1.0 s, 0.3 s and 0.5 GB); a build
    without the `threads` argument is timed as it solves by default;
  * how long Ctrl+C takes to stop that solve (this build only).
Once, for this build: each advise candidate against one Trevalle_Percentage
on the same setting with a C-level wheel (itertools.cycle(...).__next__).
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
UNITS = (0.5, 1, 2, 5, 10)
LARGE = (0.5, 1000, 100, 500)

# One measurement in a child interpreter: prints the seconds (a median of
# `runs` solves for the small ones) and the peak memory.
CHILD = """
import gc, json, statistics, sys, time, trevalle_exact
case, runs = sys.argv[1], int(sys.argv[2])
import inspect
takes_threads = "threads" in inspect.signature(trevalle_exact.solve).parameters
def solve(args, threads=None, **more):
    extra = {"threads": threads} if takes_threads and threads is not None else {}
    return trevalle_exact.solve(base_unit=args[0], initial_balance=args[1], goal=args[2],
                                max_loss=args[3], **more, **extra)
def median(fn):
    fn()
    times = []
    for _ in range(runs):
        gc.disable()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
        gc.enable()
    return statistics.median(times)
units = (0.5, 1, 2, 5, 10)
if case == "small":
    seconds = median(lambda: solve((1, 100, 10, 50)))
elif case == "advise":
    seconds = median(lambda: [solve((u, 200, 20, 100)) for u in units])
elif case == "advise-live":
    seconds = median(lambda: [solve((u, 200, 20, 100), rule="Conservative", max_dozen=1000) for u in units])
else:
    threads = 1 if case == "large-1" else None
    start = time.perf_counter()
    figures = solve(%r, threads, max_states=10**9)
    seconds = time.perf_counter() - start
peak = None
try:
    with open("/proc/self/status") as status:
        peak = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM"))
except OSError:
    pass
print(json.dumps({"seconds": seconds, "peak": peak}))
""" % (LARGE,)


def child(build, case, runs):
    done = subprocess.run([sys.executable, "-c", CHILD, case, str(runs)], capture_output=True, text=True,
                          env={"PYTHONPATH": str(build), "PATH": ""})
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def side_by_side(builds, case, rounds, runs):
    """The median seconds and peak memory per build, the builds taking turns."""
    results = {name: [] for name in builds}
    for _ in range(rounds):
        for name, build in builds.items():
            results[name].append(child(build, case, runs))
    return {name: (statistics.median(r["seconds"] for r in rs),
                   max((r["peak"] or 0) for r in rs) or None) for name, rs in results.items()}


def shown(seconds):
    return f"{seconds * 1e3:9.2f} ms" if seconds < 1 else f"{seconds:9.2f} s "


def report(label, figures, target=None, memory=False):
    parts = []
    for name, (seconds, peak) in figures.items():
        part = f"{name} {shown(seconds)}"
        if memory and peak is not None:
            part += f" ({peak / 1e9:.2f} GB)"
        parts.append(part)
    line = f"  {label:<40}" + "   ".join(parts)
    if "baseline" in figures:
        line += f"   ratio {figures['baseline'][0] / figures['this'][0]:5.2f}x"
    if target is not None:
        line += f"   (target {shown(target).strip()}: {'met' if figures['this'][0] <= target else 'NOT MET'})"
    print(line)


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
            trevalle_exact.solve(base_unit=LARGE[0], initial_balance=LARGE[1], goal=LARGE[2],
                                 max_loss=LARGE[3], max_states=10**9)
        except KeyboardInterrupt:
            return time.perf_counter() - sent
    finally:
        signal.signal(signal.SIGALRM, previous)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--baseline", type=pathlib.Path, help="a folder with another build of trevalle_exact")
    parser.add_argument("--skip-large", action="store_true")
    options = parser.parse_args()
    runs = options.runs
    builds = {"this": pathlib.Path(trevalle_exact.__file__).parent}
    if options.baseline is not None:
        builds = {"baseline": options.baseline.resolve(), **builds}
    for name, build in builds.items():
        print(f"{name}: {build}")
    print(f"medians of {runs} solves in each of 3 child interpreters per build (the large ones: of 3 solves)")

    report("solve(1, 100, 10, 50)", side_by_side(builds, "small", 3, runs), 0.4e-3)
    report("advise defaults, simulator's rule", side_by_side(builds, "advise", 3, runs), 12e-3)
    report("advise defaults, Conservative 1000", side_by_side(builds, "advise-live", 3, runs), 12e-3)
    if not options.skip_large:
        report(f"solve{LARGE}, one thread", side_by_side(builds, "large-1", 3, 1), 1.0, memory=True)
        report(f"solve{LARGE}, every core", side_by_side(builds, "large", 3, 1), 0.3, memory=True)

    print("  this build's advise candidates against one Trevalle_Percentage (C-level wheel):")
    for unit in UNITS:
        args = (unit, 200, 20, 100)
        setting = dict(base_unit=unit, initial_balance=200, goal=20, max_loss=100)
        t = statistics.median(timed(lambda: trevalle_exact.solve(**setting))[0] for _ in range(runs))
        figures = trevalle_exact.solve(**setting)
        estimate = percentage_time(args, max(3, runs // 2))
        print(f"    base unit {unit:>4}: {t * 1e3:8.2f} ms, {figures['states']:>9} states, p_goal"
              f" {figures['p_goal'] * 100:.4f}%;  Trevalle_Percentage {estimate * 1e3:7.2f} ms"
              f"  ({estimate / t:.1f}x the engine's time)")
    if not options.skip_large:
        latency = interrupt_latency()
        if latency is not None:
            print(f"  Ctrl+C during the large solve: stopped within {latency * 1e3:.1f} ms (target at most 100 ms)")


if __name__ == "__main__":
    main()
