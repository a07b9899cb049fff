"""How much the interpreter's other threads still get while an estimate runs.

Run from the repository root after building (a release build; see
bench/README.md):

    python bench/bench_other_threads.py [--runs 5]

A host runs its user interface on one thread and a long estimate on another.
This bench times a piece of pure-Python work on the main thread (building a
list of 10^6 items with a comprehension) alone, and then while an endless
Trevalle_Percentage runs on a daemon thread, with a C-level wheel
(itertools.cycle(...).__next__, which never runs interpreter code) and with
a Python wheel (random.randint). Each case runs in a child interpreter, which
exits with the estimate still running. It prints the medians and how many
times slower the work got: two threads that share the lock evenly make it
about 2x slower.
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
import threading
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
ITEMS = 10**6


def work():
    """Seconds for the main thread's piece of work."""
    start = time.perf_counter()
    items = [i for i in range(ITEMS)]
    seconds = time.perf_counter() - start
    assert len(items) == ITEMS
    return seconds


def wheel_module(wheel):
    module = types.ModuleType("Ratiomill")
    if wheel == "c":
        rng = random.Random(1)
        module.spin_wheel = itertools.cycle([rng.randint(0, 36) for _ in range(100_003)]).__next__
    else:
        exec("import random\ndef spin_wheel():\n    return random.randint(0, 36)\n",
             module.__dict__)
    return module


def child(wheel, runs):
    """Prints the work's times: alone, or while an estimate with `wheel` runs."""
    if wheel == "none":
        print(json.dumps([work() for _ in range(runs)]))
        return
    sys.path.insert(0, str(ROOT / "tests" / "host_stubs"))
    import Trevalle

    Trevalle.Ratiomill = wheel_module(wheel)
    started = threading.Event()

    def estimate():
        started.set()
        # Out of reach: the goal and the loss floor.
        with contextlib.redirect_stdout(io.StringIO()):
            Trevalle.Trevalle_Percentage(1, 100, float("inf"), float("inf"))

    threading.Thread(target=estimate, daemon=True).start()
    started.wait()
    time.sleep(0.05)  # the estimate is under way
    times = [work() for _ in range(runs)]
    print(json.dumps(times), file=sys.__stdout__, flush=True)


def run_child(wheel, runs):
    out = subprocess.run([sys.executable, __file__, "--child", wheel, "--runs", str(runs)],
                         capture_output=True, text=True, check=True, timeout=600).stdout
    return json.loads(out.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--child", choices=("none", "c", "python"))
    options = parser.parse_args()
    if options.child:
        child(options.child, options.runs)
        return
    sys.path.insert(0, str(ROOT / "tests" / "host_stubs"))
    import Trevalle

    print(f"Trevalle from {Trevalle.__file__}")
    print(f"switch interval {sys.getswitchinterval() * 1e3:.1f} ms; the main thread builds a list"
          f" of {ITEMS} items, median of {options.runs} runs")
    alone = statistics.median(run_child("none", options.runs))
    print(f"  alone: {alone * 1e3:8.1f} ms")
    for wheel, label in (("c", "C-level wheel (itertools.cycle)"),
                         ("python", "Python wheel (random.randint)")):
        times = run_child(wheel, options.runs)
        shared = statistics.median(times)
        print(f"  while an estimate runs with a {label}: {shared * 1e3:8.1f} ms"
              f" ({shared / alone:5.1f}x; worst {max(times) * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
