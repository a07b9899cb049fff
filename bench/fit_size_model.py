"""Fits the exact engine's size estimate to its solves, in one command.

Solves each setting of TABLE in a child process of its own, as solve() does
by default (every core), and each setting cut into cycles once more on one
thread (as a distribution and the sweep's workers solve it), measuring the
most states the solve held at once (as max_states counts them), the states
it recorded for its threads, and its peak memory (the growth of the
process's high-water mark), fits the constants of analysis/size_estimate.cpp
to them and writes

  analysis/size_model.json    the constants, which the build compiles in
  tests/data/size_table.json  the settings with what was measured, which
                              tests/test_size_estimate.py holds the estimate to

Run it after a change to the solve's memory use (or to a rule), reinstall
the project, and commit both files. The peaks are those of a solve on
every core of the machine it runs on (the table says how many); the estimate
counts the threads of the machine it runs on, as the solve does.

    prlimit --as=5000000000 -- python bench/fit_size_model.py [--jobs 3]

(Its largest settings take some 1.5 GB each: cap it on a shared machine.)

It prints each setting's figures against the new estimate, and the worst
misses. Linux (or any system whose getrusage reports the peak) only.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import subprocess
import sys

import trevalle_exact

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL = ROOT / "analysis" / "size_model.json"
TABLE_FILE = ROOT / "tests" / "data" / "size_table.json"
RULES = trevalle_exact.RULES  # the simulator's progression, then each mode of the live session
TOLERANCE = 0.25  # what the test allows, for the summary


def setting(unit, room, width, rule, wheel="european"):
    """A session with `room` base units of loss limit and a goal of `width`
    base units (the cycle starts), at a balance three times the loss limit."""
    return dict(base_unit=unit, initial_balance=round(3 * unit * room, 2), goal=round(unit * width, 2),
                max_loss=round(unit * room, 2), rule=rule, wheel=wheel)


# The settings the model is fitted to and checked on: every rule and both
# wheels, base units of whole hundredths (the cut into cycles) from 0.25 to
# 5 and others (the whole chain), and sizes from a few MB to about 1 GB.
TABLE = [
    *(setting(unit, room, width, rule, wheel)
      for rule in RULES
      for unit, room, width, wheel in [
          (0.5, 300, 60, "european"), (1, 500, 100, "american"), (0.5, 1000, 200, "european"),
          (2, 600, 300, "american"), (0.25, 800, 50, "european"), (5, 1000, 100, "european"),
          (1, 400, 400, "american"), (0.5, 1200, 100, "european"), (1, 700, 150, "american"),
          (0.5, 200, 40, "european"), (1, 250, 150, "american"), (1, 300, 80, "american"),
          (0.5, 600, 30, "european"), (2, 900, 70, "european"),
      ]),
    # Large settings, past the states recorded for the threads at most: the
    # cycle walked again on one thread.
    *(setting(unit, room, width, "estimate") for unit, room, width in [(0.5, 1600, 200), (1, 2000, 200),
                                                                       (0.5, 1200, 400)]),
    *(setting(unit, room, width, rule, wheel)
      for rule in RULES
      for unit, room, width, wheel in [
          (0.125, 40, 10, "european"), (0.125, 60, 12, "american"), (0.125, 60, 30, "european"),
          (0.075, 40, 10, "american"), (0.075, 60, 12, "european"), (0.075, 80, 16, "european"),
          (0.015, 60, 12, "american"), (0.015, 80, 16, "european"), (0.015, 60, 30, "european"),
      ]),
]
# A solve too small to move the high-water mark much: its growth is the
# baseline every solve pays.
TINY = dict(base_unit=1, initial_balance=10, goal=3, max_loss=6)

CHILD = """
import json, sys
import trevalle_exact

def peak():
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))
    except OSError:
        import resource
        usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return usage if sys.platform == "darwin" else usage * 1024

setting = json.loads(sys.argv[1])
threads = json.loads(sys.argv[2])
before = peak()
# No budget but the cap the fit runs under: the peak itself is measured.
sizes = trevalle_exact._sizes("auto", **setting, threads=threads, max_memory=10**12)
print(json.dumps({**sizes, "peak_bytes": peak() - before}))
"""


def measure(s: dict, threads: int | None = None) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(s), json.dumps(threads)], capture_output=True,
                          text=True, check=True, timeout=3600)
    return json.loads(done.stdout)


def whole_hundredths(s: dict) -> bool:
    return round(s["base_unit"] * 100) == s["base_unit"] * 100


def measure_row(s: dict) -> dict:
    """The default solve's figures, and the peak of a solve on one thread when the setting is cut into cycles."""
    row = measure(s)
    if whole_hundredths(s):
        row["one_thread_peak_bytes"] = measure(s, 1)["peak_bytes"]
    return row


def least_squares(rows: list[list[float]], ys: list[float]) -> list[float]:
    """The coefficients c minimising sum((row . c - y)^2), by the normal equations."""
    n = len(rows[0])
    a = [[sum(r[i] * r[j] for r in rows) for j in range(n)] for i in range(n)]
    b = [sum(r[i] * y for r, y in zip(rows, ys)) for i in range(n)]
    for col in range(n):  # Gaussian elimination with partial pivoting
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        a[col], a[pivot], b[col], b[pivot] = a[pivot], a[col], b[pivot], b[col]
        for r in range(n):
            if r != col:
                f = a[r][col] / a[col][col]
                a[r] = [x - f * y for x, y in zip(a[r], a[col])]
                b[r] -= f * b[col]
    return [b[i] / a[i][i] for i in range(n)]


# analysis/cycle_blocks.hpp: the lanes of a block and the bytes of a lane;
# the bytes of a recorded state (RecordedState).
BLOCK, SLOT_BYTES, RECORDED_STATE = 8, 64, 28
# analysis/cycles.hpp: the most states recorded for the threads.
MOST_RECORDED = 12_000_000


def room_of(s: dict) -> float:
    return (s["max_loss"] + s["goal"]) / s["base_unit"]


def width_of(s: dict) -> float:
    return max(1.0, s["goal"] / s["base_unit"])


def on_threads(s: dict, cores: int) -> bool:
    """Whether a solve on every core sets out to record the cycle for its threads."""
    return math.ceil(s["goal"] / s["base_unit"] - 1e-9) >= 96 and cores > 1


def block_threads(s: dict, held: float, recorded: float, cores: int) -> int:
    """The threads that carry the blocks, as analysis/cycle_blocks.cpp counts them."""
    blocks = max(1, math.ceil(math.ceil(s["goal"] / s["base_unit"] - 1e-9) / BLOCK))
    budget = max(recorded * RECORDED_STATE, 256e6)
    return max(1, min(cores, blocks, int(min(budget / (max(held, 1.0) * SLOT_BYTES), 1e6))))


def fit(rows: list[dict], base: float, cores: int) -> dict:
    constants = {"base_bytes": base}
    full = [r for r in rows if r["method"] == "full"]
    # Bytes per state of the whole chain: the median over its settings.
    per_state = sorted((r["peak_bytes"] - base) / r["held"] for r in full)
    constants["full_bytes_per_state"] = per_state[len(per_state) // 2]
    for rule in RULES:
        cycles = [r for r in rows if r["method"] == "cycles" and r["setting"]["rule"] == rule]
        # Solves that carried the masses within the walk from the start, and
        # those that recorded the cycle for their threads.
        walked = [r for r in cycles if not on_threads(r["setting"], cores)]
        recorded = [r for r in cycles if r["recorded"] > 0]
        # (A record given up past kMostRecordedStates counts 0: walked again.)
        room = [math.log(room_of(r["setting"])) for r in cycles]
        a, g = least_squares([[1, x] for x in room], [math.log(r["held"]) for r in cycles])
        # The peak of a walk that carries the masses itself: the default
        # solves that walk, and every solve on one thread.
        walks = [(r["setting"], r["peak_bytes"]) for r in walked] + \
            [(r["setting"], r["one_thread_peak_bytes"]) for r in cycles if r["recorded"] > 0]
        b, br, bw = least_squares([[1, math.log(room_of(s)), math.log(width_of(s))] for s, _ in walks],
                                  [math.log(max(peak - base, 1.0)) for _, peak in walks])
        # The states of the cycle, which a solve on several threads records.
        c, cg = least_squares([[1, math.log(room_of(r["setting"]))] for r in recorded],
                              [math.log(r["recorded"]) for r in recorded])
        # Bytes per state held of those, less the rings their threads hold:
        # the median.
        per_held = sorted((r["peak_bytes"] - base) / r["held"] - SLOT_BYTES *
                          block_threads(r["setting"], r["held"], r["recorded"], cores) for r in recorded)
        constants.update({f"{rule}_held_scale": math.exp(a), f"{rule}_held_growth": g,
                          f"{rule}_bytes_scale": math.exp(b), f"{rule}_bytes_room": br,
                          f"{rule}_bytes_width": bw, f"{rule}_record_scale": math.exp(c),
                          f"{rule}_record_growth": cg,
                          f"{rule}_blocks_bytes_per_held": per_held[len(per_held) // 2]})
    return constants


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=3, help="solves at once (default 3)")
    args = parser.parse_args()
    import trevalle_exact

    base = sorted(measure(TINY)["peak_bytes"] for _ in range(5))[2]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        measured = list(pool.map(measure_row, TABLE))
    rows = []
    for s, m in zip(TABLE, measured):
        rows.append({"setting": s, "method": "cycles" if whole_hundredths(s) else "full", **m})
    cores = os.cpu_count() or 1
    constants = fit(rows, base, cores)
    MODEL.write_text(json.dumps({
        "comment": "Written by bench/fit_size_model.py: the size estimate's constants "
                   "(analysis/size_estimate.cpp); the build compiles them in.",
        "constants": constants}, indent=2) + "\n")
    TABLE_FILE.write_text(json.dumps({
        "comment": "Written by bench/fit_size_model.py: each setting with the most states its solve "
                   "held at once and the growth of the peak memory it caused, in bytes.",
        "tolerance": TOLERANCE, "cores": cores, "rows": rows}, indent=1) + "\n")

    # How the new constants do, computed here as the rebuilt module will.
    print(f"{'setting':<62} {'held':>10} {'est':>10} {'peak MB':>9} {'est MB':>9} {'1-thread MB':>11}"
          f" {'est MB':>9}")
    worst = [0.0, 0.0, 0.0]
    for r in rows:
        s, c = r["setting"], constants
        rule = s["rule"]
        if r["method"] == "cycles":
            room, width = room_of(s), width_of(s)
            held = c[f"{rule}_held_scale"] * room ** c[f"{rule}_held_growth"]
            walk = base + c[f"{rule}_bytes_scale"] * room ** c[f"{rule}_bytes_room"] * \
                width ** c[f"{rule}_bytes_width"]
            peak = walk
            if on_threads(s, cores):
                recorded = c[f"{rule}_record_scale"] * room ** c[f"{rule}_record_growth"]
                limit = MOST_RECORDED
                blocks = (c[f"{rule}_blocks_bytes_per_held"] +
                          SLOT_BYTES * block_threads(s, held, min(recorded, limit), cores)) * held
                peak = base + blocks if recorded <= limit else max(walk, base + limit * RECORDED_STATE)
        else:
            held = trevalle_exact.estimate_size(**s)["states"]  # counted: no constant in it
            peak = base + c["full_bytes_per_state"] * held
        miss = [held / r["held"] - 1, peak / r["peak_bytes"] - 1]
        one = ""
        if "one_thread_peak_bytes" in r:
            miss.append(walk / r["one_thread_peak_bytes"] - 1)
            one = f" {r['one_thread_peak_bytes'] / 1e6:>11.1f} {walk / 1e6:>9.1f}"
        for i, x in enumerate(miss):
            worst[i] = max(worst[i], abs(x))
        shown = ", ".join(f"{k}={v}" for k, v in s.items())
        print(f"{shown:<62} {r['held']:>10} {held:>10.0f} {r['peak_bytes'] / 1e6:>9.1f} {peak / 1e6:>9.1f}{one}")
    print(f"worst miss: states {worst[0]:.1%}, peak {worst[1]:.1%}, on one thread {worst[2]:.1%}"
          f" (allowed {TOLERANCE:.0%})")
    print(f"wrote {MODEL.relative_to(ROOT)} and {TABLE_FILE.relative_to(ROOT)}; reinstall the project to build them in")
    return 0 if max(worst) <= TOLERANCE else 1


if __name__ == "__main__":
    sys.exit(main())
