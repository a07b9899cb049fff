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
# What it allows a forecast peak above the measured one: the walk that
# carries the masses itself (on one thread or below 96 cycle starts) is
# forecast up to some 40 % high on the table under a table limit (its bytes
# follow the states held less closely than without one) and 30 % without,
# its fit shifted to err high: never more than 25 % low.
TOLERANCE_HIGH = 0.45


def setting(unit, room, width, rule, wheel="european", max_dozen=None):
    """A session with `room` base units of loss limit and a goal of `width`
    base units (the cycle starts), at a balance three times the loss limit,
    at a table whose limit per dozen is `max_dozen` (None: none)."""
    s = dict(base_unit=unit, initial_balance=round(3 * unit * room, 2), goal=round(unit * width, 2),
             max_loss=round(unit * room, 2), rule=rule, wheel=wheel)
    return s if max_dozen is None else {**s, "max_dozen": max_dozen}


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
    # Tables with a limit, from one that barely bites to one that ends most
    # cycles early, in the live session's modes (the simulator's rule plays
    # no table limit: its rows are its settings without one).
    *(setting(unit, room, width, rule, wheel, max_dozen)
      for rule in RULES[1:]
      for unit, room, width, wheel, max_dozen in [
          (1, 500, 100, "american", 60), (1, 500, 100, "european", 25), (0.5, 1000, 60, "european", 25),
          (0.5, 1000, 60, "american", 60), (0.5, 1000, 200, "american", 50), (2, 600, 300, "european", 100),
          (0.5, 1200, 100, "european", 100), (1, 700, 150, "american", 40), (0.25, 800, 50, "european", 10),
          (5, 1000, 100, "european", 300), (1, 400, 400, "american", 30), (1, 300, 80, "european", 100),
          (0.5, 1000, 600, "european", 50), (0.125, 60, 12, "american", 2), (1, 1000, 100, "european", 100),
          (0.5, 600, 120, "american", 30), (1, 800, 50, "american", 200), (2, 1500, 100, "european", 60),
          (0.5, 800, 150, "european", 15), *((1, 500, 60, "european", m) for m in (35, 70, 140)),
          *((1, room, 60, "american", 30) for room in (1000, 1400)),
      ]),
    *(setting(unit, room, width, "estimate", wheel, max_dozen)
      for unit, room, width, wheel, max_dozen in [(1, 500, 100, "american", 25), (0.5, 600, 30, "european", 10)]),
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


def limited(s: dict) -> bool:
    """Whether the table limit plays in the setting (the simulator's rule plays none)."""
    return s.get("max_dozen") is not None and s["rule"] != "estimate"


def stake_cap(s: dict) -> float:
    """The largest stake the table takes, in base units (half of it on each dozen)."""
    return max(2 * s["max_dozen"] / s["base_unit"], 1.0)


def share_left(s: dict, k: dict) -> float:
    """The share of a part of the solve the table limit leaves, as analysis/size_estimate.cpp takes it."""
    x = stake_cap(s) / room_of(s) ** k["room"]
    return min(1.0, k["share"] * (1 + (k["knee"] / x) ** (k["growth"] * k["sharpness"])) ** (-1 / k["sharpness"]))


# The parts of a cycle a table limit shrinks by a share of S / R^room: the
# states held at once and the states of the cycle; the bytes of the walk
# that carries the masses keep a power of the share of the states held.
PARTS = ("held", "record")
BYTES_FIELDS = ("share", "held", "width", "room")
CAP_FIELDS = ("knee", "room", "growth", "sharpness", "share")
# How much more a miss low counts than one high, where a fit is shifted to
# balance its misses: a forecast too low lets a solve pass the budget it
# would not fit.
LOW_WEIGHT = 1.25


def balanced(misses: list[float], low_weight: float = LOW_WEIGHT) -> float:
    """The shift of log-misses that makes the worst high one equal the worst low one times `low_weight`."""
    return -(max(misses) + low_weight * min(misses)) / (1 + low_weight)
SMALL_PEAK = 4e6


def walk_peak(r: dict) -> float:
    """The peak of the walk that carries the masses itself: the default solve's when it walked, else the one
    thread's."""
    return r["one_thread_peak_bytes"] if r["recorded"] > 0 else r["peak_bytes"]


def cycle_states(r: dict, cores: int) -> float | None:
    """The states of the cycle: those recorded, or walked when the solve carried the masses itself."""
    if r["recorded"] > 0:
        return r["recorded"]
    return None if on_threads(r["setting"], cores) else r["work"]


def unlimited_parts(s: dict, c: dict) -> dict:
    """Each part of the cycle as the model has it without a table limit."""
    rule, room = s["rule"], room_of(s)
    return {"held": c[f"{rule}_held_scale"] * room ** c[f"{rule}_held_growth"],
            "record": c[f"{rule}_record_scale"] * room ** c[f"{rule}_record_growth"],
            "bytes": c[f"{rule}_bytes_scale"] * room ** c[f"{rule}_bytes_room"]}


def observed_parts(r: dict, base: float, cores: int) -> dict:
    """Each part of the row's solve as measured: the states held, the cycle's states and the walk's bytes."""
    parts = {"held": r["held"]}
    states = cycle_states(r, cores)
    # (The walk counts its work in steps of some thousands of states.)
    if states is not None and (r["recorded"] > 0 or states >= 150_000):
        parts["record"] = states
    parts["bytes"] = max(walk_peak(r) - base, 1.0)
    return parts


def spread(s: dict, c: dict) -> float:
    return width_of(s) ** c[f"{s['rule']}_bytes_width"]


def fit_table_caps(rows: list[dict], c: dict, base: float, cores: int) -> None:
    """The share each mode's parts keep under a table limit, against its size without one as the model has
    it: for each exponent of the room and sharpness on a grid, the knee and the growth by a line through
    log(share^-sharpness - 1) against log(S / R^room) on the rows where the limit clearly bites (a share
    under 0.9), and a share that balances the misses; the grid point whose worst miss on the mode's limited
    rows is least, a miss low counted LOW_WEIGHT times one high. The walk's bytes leave out peaks of a few
    MB, where the allocator's rounding is most of what is measured."""
    limited_rows = [r for r in rows if r["method"] == "cycles" and limited(r["setting"])]
    for rule in RULES[1:]:
        mine = [(r["setting"], observed_parts(r, base, cores)) for r in limited_rows if r["setting"]["rule"] == rule]
        for part in PARTS:
            points = []
            for s, seen in mine:
                if part in seen:
                    free = unlimited_parts(s, c)[part]
                    points.append((s, seen[part] / free))
            best = None
            for room in (x / 20 for x in range(4, 25)):
                for sharpness in (x / 4 for x in range(2, 33)):
                    biting = [(math.log(stake_cap(s) / room_of(s) ** room), share) for s, share in points
                              if share < 0.9]
                    a, b = least_squares([[1, lx] for lx, _ in biting],
                                         [math.log(share ** -sharpness - 1) for _, share in biting])
                    if b >= 0:
                        continue
                    growth = -b / sharpness
                    k = {"knee": math.exp(a / (growth * sharpness)), "room": room, "growth": growth,
                         "sharpness": sharpness, "share": 1.0}
                    k["share"] = math.exp(balanced([math.log(share_left(s, k) / share) for s, share in points]))
                    worst = max(max(miss, -LOW_WEIGHT * miss) for miss in
                                (math.log(share_left(s, k) / share) for s, share in points))
                    if best is None or worst < best[0]:
                        best = (worst, k)
            c.update({f"{rule}_{part}_cap_{field}": best[1][field] for field in CAP_FIELDS})
        # The walk's bytes: log(bytes share) = log(held share) * (held + width log W + room log R), by least
        # squares on the rows of some size where the limit bites, then a share that balances the misses.
        points = []
        for s, seen in mine:
            held_share = share_left(s, {field: c[f"{rule}_held_cap_{field}"] for field in CAP_FIELDS})
            if seen["bytes"] >= SMALL_PEAK and held_share < 0.97:
                free = unlimited_parts(s, c)["bytes"] * spread(s, c)
                points.append((s, held_share, seen["bytes"] / free))
        logs = [[1, math.log(width_of(s)), math.log(room_of(s))] for s, _, _ in points]
        k = dict(zip(BYTES_FIELDS[1:], least_squares([[math.log(h) * x for x in row] for row, (_, h, _) in
                                                       zip(logs, points)],
                                                      [math.log(share) for _, _, share in points])))
        k["share"] = 1.0
        k["share"] = math.exp(balanced([math.log(bytes_share(s, h, k) / share) for s, h, share in points]))
        c.update({f"{rule}_bytes_cap_{field}": k[field] for field in BYTES_FIELDS})


def bytes_share(s: dict, held_share: float, k: dict) -> float:
    """The share of the walk's bytes the table limit leaves, as analysis/size_estimate.cpp takes it."""
    power = k["held"] + k["width"] * math.log(width_of(s)) + k["room"] * math.log(room_of(s))
    return min(1.0, k["share"] * held_share ** power)


def fit(rows: list[dict], base: float, cores: int) -> dict:
    constants = {"base_bytes": base}
    full = [r for r in rows if r["method"] == "full"]
    # Bytes per state of the whole chain: the median over its settings.
    per_state = sorted((r["peak_bytes"] - base) / r["held"] for r in full)
    constants["full_bytes_per_state"] = per_state[len(per_state) // 2]
    for rule in RULES:
        # The rooms without a table limit first; the limit's caps are fitted to
        # them below.
        cycles = [r for r in rows if r["method"] == "cycles" and r["setting"]["rule"] == rule and
                  not limited(r["setting"])]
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
        # Weighed by the logarithm of the peak in MB: the large peaks, where
        # the budget refuses or lets a solve pass, count more than those of a
        # few MB, where the allocator's rounding is much of what is measured.
        weights = [math.sqrt(max(1.0, math.log(peak / 1e6))) for _, peak in walks]
        b, br, bw = least_squares([[w, w * math.log(room_of(s)), w * math.log(width_of(s))]
                                   for (s, _), w in zip(walks, weights)],
                                  [w * math.log(max(peak - base, 1.0)) for (_, peak), w in zip(walks, weights)])
        # Shifted to balance its misses on the peaks of some size, a miss low
        # counted twice one high: the largest peaks are those of this walk.
        b += balanced([math.log((base + math.exp(b) * room_of(s) ** br * width_of(s) ** bw) / peak)
                       for s, peak in walks if peak >= SMALL_PEAK], 2.0)
        # The states of the cycle, which a solve on several threads records.
        c, cg = least_squares([[1, math.log(room_of(r["setting"]))] for r in recorded],
                              [math.log(r["recorded"]) for r in recorded])
        # Bytes per state recorded and per state held, less the rings their
        # threads hold, in relative terms, over the records with a table limit
        # too (its records are smaller for the states held).
        records = [r for r in rows if r["method"] == "cycles" and r["setting"]["rule"] == rule and r["recorded"] > 0]
        rest = [r["peak_bytes"] - base - SLOT_BYTES * r["held"] *
                block_threads(r["setting"], r["held"], r["recorded"], cores) for r in records]
        per_recorded, per_held = least_squares([[r["recorded"] / y, r["held"] / y] for r, y in zip(records, rest)],
                                               [1.0] * len(records))
        constants.update({f"{rule}_held_scale": math.exp(a), f"{rule}_held_growth": g,
                          f"{rule}_bytes_scale": math.exp(b), f"{rule}_bytes_room": br,
                          f"{rule}_bytes_width": bw, f"{rule}_record_scale": math.exp(c),
                          f"{rule}_record_growth": cg,
                          f"{rule}_blocks_bytes_per_held": per_held,
                          f"{rule}_blocks_bytes_per_recorded": per_recorded})
    fit_table_caps(rows, constants, base, cores)
    # In the order analysis/size_estimate.cpp lists them: the caps after every rule's constants.
    caps = {k: v for k, v in constants.items() if "_cap_" in k}
    return {**{k: v for k, v in constants.items() if k not in caps}, **caps}


def estimated(s: dict, c: dict, base: float, cores: int) -> tuple[float, float, float]:
    """The states held, the peak of the default solve and that of the walk on one thread, as the rebuilt module
    will estimate them on `cores` cores (a setting cut into cycles)."""
    rule = s["rule"]
    parts = unlimited_parts(s, c)
    parts["bytes"] *= spread(s, c)
    if limited(s):
        for part in PARTS:
            parts[part] *= share_left(s, {field: c[f"{rule}_{part}_cap_{field}"] for field in CAP_FIELDS})
        held_share = share_left(s, {field: c[f"{rule}_held_cap_{field}"] for field in CAP_FIELDS})
        parts["bytes"] *= bytes_share(s, held_share, {field: c[f"{rule}_bytes_cap_{field}"]
                                                      for field in BYTES_FIELDS})
    held, walk = parts["held"], base + parts["bytes"]
    peak = walk
    if on_threads(s, cores):
        recorded = parts["record"]
        blocks = c[f"{rule}_blocks_bytes_per_recorded"] * min(recorded, MOST_RECORDED) + \
            (c[f"{rule}_blocks_bytes_per_held"] +
             SLOT_BYTES * block_threads(s, held, min(recorded, MOST_RECORDED), cores)) * held
        peak = base + blocks if recorded <= MOST_RECORDED else max(walk, base + MOST_RECORDED * RECORDED_STATE)
    return held, peak, walk


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=3, help="solves at once (default 3)")
    parser.add_argument("--refit", action="store_true",
                        help="fit the model to the table as committed, solving nothing (after a change to the"
                             " model alone, not to the solve)")
    args = parser.parse_args()

    if args.refit:
        committed = json.loads(TABLE_FILE.read_text())
        rows, cores = committed["rows"], committed["cores"]
        base = json.loads(MODEL.read_text())["constants"]["base_bytes"]
    else:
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
        "tolerance": TOLERANCE, "tolerance_high": TOLERANCE_HIGH, "cores": cores, "rows": rows}, indent=1) + "\n")

    # How the new constants do, computed here as the rebuilt module will.
    print(f"{'setting':<76} {'held':>10} {'est':>10} {'peak MB':>9} {'est MB':>9} {'1-thread MB':>11}"
          f" {'est MB':>9}")
    lows, highs = [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]  # the worst misses low and high
    for r in rows:
        s, c = r["setting"], constants
        if r["method"] == "cycles":
            held, peak, walk = estimated(s, c, base, cores)
        else:
            held = trevalle_exact.estimate_size(**s)["states"]  # counted: no constant in it
            peak = base + c["full_bytes_per_state"] * held
        miss = [held / r["held"] - 1, peak / r["peak_bytes"] - 1]
        one = ""
        if "one_thread_peak_bytes" in r:
            miss.append(walk / r["one_thread_peak_bytes"] - 1)
            one = f" {r['one_thread_peak_bytes'] / 1e6:>11.1f} {walk / 1e6:>9.1f}"
        for i, x in enumerate(miss):
            lows[i], highs[i] = min(lows[i], x), max(highs[i], x)
        shown = ", ".join(f"{k}={v}" for k, v in s.items())
        print(f"{shown:<76} {r['held']:>10} {held:>10.0f} {r['peak_bytes'] / 1e6:>9.1f} {peak / 1e6:>9.1f}{one}")
    print("worst misses: " + ", ".join(f"{name} {low:+.1%} / {high:+.1%}" for name, low, high in
                                       zip(("states", "peak", "on one thread"), lows, highs)) +
          f" (allowed -{TOLERANCE:.0%} / +{TOLERANCE:.0%}, peaks up to +{TOLERANCE_HIGH:.0%})")
    print(f"wrote {MODEL.relative_to(ROOT)} and {TABLE_FILE.relative_to(ROOT)}; reinstall the project to build them in")
    fits = max(map(abs, lows)) <= TOLERANCE and highs[0] <= TOLERANCE and max(highs[1:]) <= TOLERANCE_HIGH
    return 0 if fits else 1


if __name__ == "__main__":
    sys.exit(main())
