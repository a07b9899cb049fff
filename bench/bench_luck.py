"""Speed of `trevalle luck`, `trevalle fairness` and `trevalle report`.

Run from the repository root with the project installed:

    python bench/bench_luck.py [--runs 5] [--sessions 1000] [--spins 1000000]

It plays --sessions live sessions against the simulated table (the
strategy, the table and the storage, as `trevalle play` without its chart
and report) over five settings into a scratch database, writes a file of
--spins spins of the simulated wheel, and then times, as the median of the
runs of each command in a child interpreter (so the interpreter's start and
the imports count, as for a user):

- `luck` over the sessions (target at most 2 s), against its floor: the
  engine's distribution and figures of the five settings alone, in this process;
- `fairness --spins FILE` over the spins (target at most 1 s), against its
  floor: reading the file and counting its lines' pockets with numpy;
- `report` at its defaults over the same database (target at most 5 s).

Nothing is asserted: the figures and their ratios are printed.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (base unit, mode): five settings of balance 200, goal 20, loss limit 100, table limit 1000.
SETTINGS = ((1, "Conservative"), (2, "Conservative"), (5, "Conservative"), (10, "Conservative"), (2, "Agressive"))


def play(db: str, sessions: int) -> None:
    from trevalle_sim.host.host import SimHost
    from trevalle_sim.host.host_modules import attached, registered
    from trevalle_sim.host.outbox import Outbox
    from trevalle_sim.host.storage import SessionStore
    from trevalle_sim.modules import HOST_VERSION

    store = SessionStore(db)
    outbox = Outbox(os.path.join(os.path.dirname(db), "outbox"))
    for seed in range(sessions):
        unit, mode = SETTINGS[seed % len(SETTINGS)]
        host = SimHost(seed=seed, bankroll=200, max_dozen=1000, store=store, outbox=outbox, mode=mode, max_loss=100)
        with registered(host) as modules:
            import Trevalle
            with attached(Trevalle, host, modules):
                Trevalle.Trevalle_Strategy(host.casino, host.table_name, host.currency, unit, 200, 20, 100, mode,
                                           "player@example.org", HOST_VERSION, False)


def spins_file(path: str, n: int) -> None:
    from trevalle_sim.host.wheel import Wheel

    wheel = Wheel("european", 1)
    with open(path, "w", encoding="ascii") as file:
        file.write("\n".join(str(wheel.spin_number()) for _ in range(n)) + "\n")


def command(args: list[str], runs: int, cwd: str) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "trevalle_sim", *args], cwd=cwd, capture_output=True, text=True)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            raise SystemExit(f"trevalle {' '.join(args)} failed: {done.stderr.strip()}")
    return statistics.median(times)


def luck_floor(runs: int) -> float:
    import trevalle_exact

    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for unit, mode in SETTINGS:
            setting = dict(base_unit=unit, initial_balance=200, goal=20, max_loss=100, rule=mode, max_dozen=1000)
            trevalle_exact.distribution(**setting)
            trevalle_exact.solve(**setting)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def fairness_floor(path: str, runs: int) -> float:
    import numpy as np

    times = []
    for _ in range(runs):
        start = time.perf_counter()
        with open(path, encoding="ascii") as file:
            values = np.array(file.read().split(), dtype=np.int64)
        np.bincount(values, minlength=37)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sessions", type=int, default=1000)
    parser.add_argument("--spins", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="trevalle-bench-luck-") as tmp:
        db = os.path.join(tmp, "sessions.sqlite3")
        spins = os.path.join(tmp, "spins.txt")
        start = time.perf_counter()
        play(db, args.sessions)
        spins_file(spins, args.spins)
        print(f"set-up: {args.sessions} live sessions over {len(SETTINGS)} settings and {args.spins:,} spins"
              f" in {time.perf_counter() - start:.1f} s")
        startup = command(["--version"], args.runs, tmp)
        luck = command(["luck", "--db", db, "--json"], args.runs, tmp)
        floor = luck_floor(args.runs)
        print(f"luck over {args.sessions} sessions: {luck:.3f} s (target 2 s); floor, the engine's five settings"
              f" in this process: {floor:.3f} s; the interpreter's start alone: {startup:.3f} s;"
              f" ratio to floor + start {luck / (floor + startup):.2f}")
        fair = command(["fairness", "--spins", spins, "--json"], args.runs, tmp)
        floor = fairness_floor(spins, args.runs)
        print(f"fairness over {args.spins:,} spins: {fair:.3f} s (target 1 s); floor, reading and counting the"
              f" file with numpy: {floor:.3f} s; ratio to floor + start {fair / (floor + startup):.2f}")
        report = command(["report", "--db", db, "--out", os.path.join(tmp, "report.html")], args.runs, tmp)
        print(f"report at its defaults over the {args.sessions} sessions: {report:.3f} s (target 5 s)")


if __name__ == "__main__":
    main()
