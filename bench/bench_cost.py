"""What a big question costs, side by side with another installation: the
large solve's time and peak memory on every core and on one thread, the
five advise defaults, a small solve, a distribution against its solve, and
the refusals that must come at once.

    python bench/bench_cost.py [--baseline-python OTHER_VENV/bin/python] [--runs 5]

Each figure is measured in a child interpreter of each installation, the
two taking turns; medians are printed with their ratio. The children run
under an address-space cap (Linux), so that a setting which would outgrow the
machine fails in its child instead.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

CAP = 6_000_000_000  # bytes of address space per child

CHILD = r"""
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (CAP, resource.RLIM_INFINITY))
import trevalle_exact as t
kind, setting, extra = json.loads(sys.argv[1])
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))
before = peak()
started = time.perf_counter()
if kind == "solve":
    t.solve(**setting, **extra)
elif kind == "solves":
    for s in setting:
        t.solve(**s, **extra)
elif kind == "distribution":
    t.distribution(**setting, **extra)
elif kind == "refusal":
    try:
        t.solve(**setting, **extra)
    except t.SettingTooLarge:
        pass
print(json.dumps({"seconds": time.perf_counter() - started, "peak": peak() - before}))
""".replace("CAP", str(CAP))

LARGE = dict(base_unit=0.5, initial_balance=1000, goal=100, max_loss=500)
ADVISE = [dict(base_unit=u, initial_balance=200, goal=20, max_loss=100, rule="Conservative", max_dozen=1000)
          for u in (0.5, 1, 2, 5, 10)]
TABLE_50 = dict(base_unit=0.5, initial_balance=1000, goal=300, max_loss=500, rule="Conservative", max_dozen=50)
HUGE = dict(base_unit=0.5, initial_balance=5000, goal=500, max_loss=2500, rule="Conservative", max_dozen=1000)

CASES = [
    ("(0.5, 1000, 100, 500) every core", "solve", LARGE, {}),
    ("(0.5, 1000, 100, 500) one thread", "solve", LARGE, {"threads": 1}),
    ("five advise defaults", "solves", ADVISE, {}),
    ("five advise defaults, no length walk", "solves", ADVISE, {"lengths": False}),
    # The figures text advise shows: neither the length nor the losing run.
    ("five advise defaults, as text advise", "solves", ADVISE, {"lengths": False, "runs": False}),
    ("(1, 100, 10, 50)", "solve", dict(base_unit=1, initial_balance=100, goal=10, max_loss=50), {}),
    ("solve 0.5, table limit 50, goal 300", "solve", TABLE_50, {}),
    ("distribution 0.5, table limit 50, goal 300", "distribution", TABLE_50, {}),
    ("refusal of (0.5, 5000, 500, 2500)", "refusal", HUGE, {}),
]


def run(python: str, case: tuple) -> dict | None:
    _, kind, setting, extra = case
    done = subprocess.run([python, "-c", CHILD, json.dumps([kind, setting, extra])], capture_output=True,
                          text=True, timeout=1800)
    if done.returncode != 0:
        return None  # a keyword the other build lacks, or a failure of its own
    return json.loads(done.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline-python", help="the interpreter of the installation to compare with")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    builds = [("this", sys.executable)] + ([("base", args.baseline_python)] if args.baseline_python else [])
    print(f"{'case':<46}" + "".join(f"{name + ' s':>10}{name + ' MB':>10}" for name, _ in builds) + f"{'ratio':>8}")
    for case in CASES:
        times: dict[str, list[float]] = {name: [] for name, _ in builds}
        peaks: dict[str, list[float]] = {name: [] for name, _ in builds}
        for _ in range(args.runs):
            for name, python in builds:
                got = run(python, case)
                if got is not None:
                    times[name].append(got["seconds"])
                    peaks[name].append(got["peak"])
        cells, medians = [], []
        for name, _ in builds:
            if times[name]:
                medians.append(statistics.median(times[name]))
                cells.append(f"{medians[-1]:>10.4f}{statistics.median(peaks[name]) / 1e6:>10.0f}")
            else:
                medians.append(None)
                cells.append(f"{'-':>10}{'-':>10}")
        ratio = f"{medians[1] / medians[0]:>8.2f}" if len(medians) == 2 and None not in medians else f"{'':>8}"
        print(f"{case[0]:<46}" + "".join(cells) + ratio, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
