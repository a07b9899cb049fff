"""Speed of the estimate against the cost of its spins.

Run from the repository root after building (a release build; see
bench/README.md):

    python bench/bench_estimate.py [--runs 7]

For Trevalle_Percentage(1, 100, 10, 50) it prints, as the median of several
runs:
  * the ratio to two floors with a realistic host wheel (a Python function
    returning random.randint(0, 36)) and with a C-level wheel
    (itertools.cycle(...).__next__). Both floors make the same number of
    calls of the same wheel: the C-loop floor from a tiny C extension that
    calls it and reads each result as a C long (bench/c_floor, built here on
    the first run), the least an estimate can cost; the iterator floor with
    deque(islice(iter(wheel, sentinel))), which also compares every result
    with its sentinel and so costs more per spin than the C loop;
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
import importlib.util
import io
import itertools
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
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


def c_floor_module():
    """The C-loop floor's extension (bench/c_floor), built with CMake for this
    interpreter into build/bench-c-floor the first time."""
    source = ROOT / "bench" / "c_floor"
    build = ROOT / "build" / "bench-c-floor"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = sorted(build.rglob("trevalle_c_floor" + suffix)) if build.exists() else []
    if not built:
        here = pathlib.Path(sys.executable).parent
        cmake = shutil.which("cmake", path=os.pathsep.join([str(here), os.environ.get("PATH", "")]))
        if cmake is None:
            sys.exit("the C-loop floor needs cmake (pip install cmake)")
        subprocess.run([cmake, "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([cmake, "--build", str(build), "--config", "Release"], check=True,
                       stdout=subprocess.DEVNULL)
        built = sorted(build.rglob("trevalle_c_floor" + suffix))
    spec = importlib.util.spec_from_file_location("trevalle_c_floor", built[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


C_FLOOR = None


def floor_time(wheel, n, kind):
    """Seconds for n calls of the wheel in its starting state: "c-loop" from
    the C extension's loop, "iterator" through deque(islice(iter(...)))."""
    spin_wheel = reset(wheel).spin_wheel
    if kind == "c-loop":
        seconds, _ = timed(lambda: C_FLOOR.spin(spin_wheel, n))
    else:
        seconds, _ = timed(lambda: collections.deque(
            itertools.islice(iter(spin_wheel, object()), n), maxlen=0))
    return seconds


FLOORS = ("c-loop", "iterator")


def ratio_to_floor(wheel, runs, args=ARGS):
    """Spins, estimate, our median time and, per floor, (median time, median ratio)."""
    n, percent = count_spins(wheel, args)
    ours, floors = [], {kind: [] for kind in FLOORS}
    for _ in range(runs):
        t, p = run_estimate(Trevalle, reset(wheel), args)
        assert p == percent, (p, percent)
        ours.append(t)
        for kind in FLOORS:
            floors[kind].append(floor_time(wheel, n, kind))
    return n, percent, statistics.median(ours), {
        kind: (statistics.median(times), statistics.median(o / f for o, f in zip(ours, times)))
        for kind, times in floors.items()}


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


# Targets of the ratio to each floor, per wheel.
TARGETS = {"python": {"c-loop": 1.05, "iterator": 1.05}, "c": {"c-loop": 1.3, "iterator": 2.0}}
FLOOR_LABELS = {"c-loop": "C-loop floor (call + PyLong_AsLong)",
                "iterator": "iterator floor (deque(islice(iter(wheel, sentinel))))"}


def main():
    global C_FLOOR
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    runs = options.runs
    C_FLOOR = c_floor_module()
    print(f"Trevalle from {Trevalle.__file__}")
    print(f"Trevalle_Percentage{ARGS}, median of {runs} runs")

    for wheel, label in (("python", "Python wheel (random.randint)"),
                         ("c", "C-level wheel (itertools.cycle)")):
        n, percent, ours, floors = ratio_to_floor(wheel, runs)
        print(f"  {label}: {n} spins, estimate {percent}")
        print(f"    estimate {ours * 1e3:8.2f} ms ({n / ours / 1e6:6.2f} M spins/s)")
        for kind in FLOORS:
            floor, ratio = floors[kind]
            goal = TARGETS[wheel][kind]
            print(f"    {FLOOR_LABELS[kind]}: {floor * 1e3:8.2f} ms"
                  f"  ratio {ratio:.3f} (target at most {goal})"
                  f"  {'met' if ratio <= goal else 'NOT MET'}")
        own = (ours - floors["c-loop"][0]) / n * 1e9
        print(f"    our own work per spin above the C-loop floor: {own:.1f} ns")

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
