"""Speed of the estimate against the cost of its spins.

Run from the repository root after building (a release build; see
bench/README.md):

    python bench/bench_estimate.py [--runs 7]

For Trevalle_Percentage(1, 100, 10, 50) it prints, as the median of several
runs:
  * the ratio to the floor with a realistic host wheel (a Python function
    returning random.randint(0, 36)) and with a C-level wheel
    (itertools.cycle(...).__next__), where the floor is the time to make the
    same number of calls of the same wheel from C;
  * how much faster it is than the plain Python implementation in
    plain_python/simulation.py, with the C-level wheel;
  * the cost against goal sizes 5, 10, 20, 50, which should stay linear in
    the spins drawn;
  * how long Ctrl+C takes to stop a search that spins a C-level wheel.
"""
import argparse
import _thread
import collections
import contextlib
import gc
import io
import itertools
import pathlib
import random
import statistics
import sys
import threading
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "host_stubs"))
sys.path.append(str(ROOT))  # plain_python/

import Trevalle  # noqa: E402
from plain_python import simulation as plain_simulation  # noqa: E402

ARGS = (1, 100, 10, 50)
SEED = 20261222


def python_wheel_module():
    """A host-like Ratiomill whose spin_wheel is a Python function."""
    module = types.ModuleType("Ratiomill")
    exec("import random\ndef spin_wheel():\n    return random.randint(0, 36)\n", module.__dict__)
    return module


def c_wheel_module():
    """A Ratiomill whose spin_wheel never runs interpreter code."""
    rng = random.Random(SEED)
    spins = [rng.randint(0, 36) for _ in range(100_003)]
    module = types.ModuleType("Ratiomill")
    module.spin_wheel = itertools.cycle(spins).__next__
    return module


def reset(wheel):
    """A wheel module in its starting state: same spins from the start."""
    if wheel == "python":
        random.seed(SEED)
        return python_wheel_module()
    return c_wheel_module()


def timed(fn):
    gc.disable()
    try:
        start = time.perf_counter()
        value = fn()
        return time.perf_counter() - start, value
    finally:
        gc.enable()


def run_estimate(namespace, module, args):
    namespace.Ratiomill = module
    with contextlib.redirect_stdout(io.StringIO()):
        return timed(lambda: namespace.Trevalle_Percentage(*args))


def count_spins(wheel, args):
    """Spins that one estimate draws from the wheel in its starting state."""
    module = reset(wheel)
    inner = module.spin_wheel
    count = 0

    def counting():
        nonlocal count
        count += 1
        return inner()

    counted = types.ModuleType("Ratiomill")
    counted.spin_wheel = counting
    _, percent = run_estimate(Trevalle, counted, args)
    return count, percent


def floor_time(wheel, n):
    spin_wheel = reset(wheel).spin_wheel
    seconds, _ = timed(lambda: collections.deque(
        itertools.islice(iter(spin_wheel, object()), n), maxlen=0))
    return seconds


def ratio_to_floor(wheel, runs, args=ARGS):
    n, percent = count_spins(wheel, args)
    ours, floors = [], []
    for _ in range(runs):
        t, p = run_estimate(Trevalle, reset(wheel), args)
        assert p == percent, (p, percent)
        ours.append(t)
        floors.append(floor_time(wheel, n))
    ratios = [o / f for o, f in zip(ours, floors)]
    return n, percent, statistics.median(ours), statistics.median(floors), statistics.median(ratios)


def against_plain_python(runs):
    n, percent = count_spins("c", ARGS)
    ours, plain = [], []
    for _ in range(runs):
        ours.append(run_estimate(Trevalle, reset("c"), ARGS)[0])
        t, p = run_estimate(plain_simulation, reset("c"), ARGS)
        assert p == percent, (p, percent)
        plain.append(t)
    return n, statistics.median(ours), statistics.median(plain)


def interrupt_latency(runs):
    """Seconds from a Ctrl+C to the KeyboardInterrupt out of a long search.

    Where the platform has interval timers, the signal comes from one, as a
    key press's would, straight to the C handler; elsewhere another thread
    raises it, and the time includes that thread's wait for the lock."""
    import signal

    latencies = []
    wheelkeep = types.ModuleType("Wheelkeep")
    wheelkeep.get_base_units = lambda *a: [1] * 1000
    saved = Trevalle.Wheelkeep
    Trevalle.Wheelkeep = wheelkeep
    Trevalle.Ratiomill = reset("c")
    sent = []

    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    timer = hasattr(signal, "setitimer")
    if timer:
        previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        for _ in range(runs):
            sent.clear()
            if timer:
                sent.append(time.perf_counter() + 0.3)
                signal.setitimer(signal.ITIMER_REAL, 0.3)
            else:
                def press():
                    time.sleep(0.3)
                    sent.append(time.perf_counter())
                    _thread.interrupt_main()

                threading.Thread(target=press).start()
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50)
            except KeyboardInterrupt:
                latencies.append(time.perf_counter() - sent[0])
    finally:
        Trevalle.Wheelkeep = saved
        if timer:
            signal.signal(signal.SIGALRM, previous)
    return max(latencies)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    runs = options.runs
    print(f"Trevalle from {Trevalle.__file__}")
    print(f"Trevalle_Percentage{ARGS}, median of {runs} runs")

    for wheel, label, goal in (("python", "Python wheel (random.randint)", 1.05),
                               ("c", "C-level wheel (itertools.cycle)", 2.0)):
        n, percent, ours, floor, ratio = ratio_to_floor(wheel, runs)
        print(f"  {label}: {n} spins, estimate {percent}")
        print(f"    estimate {ours * 1e3:8.2f} ms ({n / ours / 1e6:6.2f} M spins/s)"
              f"   floor {floor * 1e3:8.2f} ms ({n / floor / 1e6:6.2f} M spins/s)")
        print(f"    ratio to the floor {ratio:.3f}  (target at most {goal})"
              f"  {'met' if ratio <= goal else 'NOT MET'}")

    n, ours, plain = against_plain_python(max(3, runs // 2))
    print(f"  against plain_python/simulation.py with the C-level wheel: ours {ours * 1e3:.1f} ms,"
          f" plain Python {plain * 1e3:.1f} ms: {plain / ours:.1f}x faster"
          f"  (target at least 10x)  {'met' if plain / ours >= 10 else 'NOT MET'}")

    print("  cost against the goal, base unit 1, C-level wheel:")
    for goal in (5, 10, 20, 50):
        args = (1, 100, goal, 50)
        n, _ = count_spins("c", args)
        times = [run_estimate(Trevalle, reset("c"), args)[0] for _ in range(runs)]
        t = statistics.median(times)
        print(f"    goal {goal:3}: {n:8} spins  {t * 1e3:8.2f} ms  {t / n * 1e9:6.1f} ns/spin")

    print(f"  Ctrl+C during a search with a C-level wheel: stopped within"
          f" {interrupt_latency(3) * 1e3:.1f} ms (worst of 3)")


if __name__ == "__main__":
    main()
