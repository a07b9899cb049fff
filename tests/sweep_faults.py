"""The exact engine's solve wrapped for the sweep's fault tests: slowed down,
killing the worker process that runs it, or capped in size. Worker processes
import this module by name, so everything here is top-level.

Run as a script it is a sweep whose solves are slowed down, for tests that
kill or interrupt the sweeping process itself:
    python sweep_faults.py OUT DELAY WORKERS
"""
import functools
import os
import signal
import sys
import time

from trevalle_sim.figures import exact
from trevalle_sim.sweep.grid import build_grid
from trevalle_sim.sweep.local_pool import LocalPool
from trevalle_sim.sweep.points import Engine, exact_estimate_size
from trevalle_sim.sweep.run import exact_engine, run_sweep
from trevalle_sim.sweep.store import SweepStore

# A grid of small settings: a hundred points the engine solves quickly.
SMALL = dict(balance=60, goals="2:10:2", max_losses="4:20:4", units="1,2", modes="Conservative,Agressive",
             wheel="european", max_dozen=None)


def small_grid(**changes):
    return build_grid(**{**SMALL, **changes})


def die() -> None:
    """End this process at once, as a kill would."""
    if hasattr(signal, "SIGKILL"):
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(9)


def broken_solve(**settings):
    raise RuntimeError("the engine broke")


def slow_solve(delay, **settings):
    time.sleep(delay)
    return exact.solve(**settings)


def solve_or_die_once(marker, **settings):
    """The first solve in any process creates `marker` and dies; the others solve."""
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return exact.solve(**settings)
    die()


def solve_or_die_at(deadly, **settings):
    """Every solve of the point `deadly` (goal, max_loss, base unit, mode) kills its worker."""
    if (settings["goal"], settings["max_loss"], settings["base_unit"], settings["rule"]) == deadly:
        die()
    return exact.solve(**settings)


def solve_slowly_at(deadly, delay, **settings):
    """The point `deadly` (goal, max_loss, base unit, mode) takes `delay` seconds more."""
    if (settings["goal"], settings["max_loss"], settings["base_unit"], settings["rule"]) == deadly:
        time.sleep(delay)
    return exact.solve(**settings)


def capped_solve(max_states, **settings):
    return exact.solve(max_states=max_states, **settings)


def engine_with(solve) -> Engine:
    return Engine(solve=solve, estimate_size=exact_estimate_size, version=exact_engine().version)


def slow_engine(delay: float) -> Engine:
    return engine_with(functools.partial(slow_solve, delay))


if __name__ == "__main__":
    out, delay, workers = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    grid = small_grid()
    store = SweepStore(out, grid, exact_engine().version)
    outcome = run_sweep(grid, store, slow_engine(delay), LocalPool(workers), commit_every=0)
    print(outcome.state, store.counts.done, flush=True)
    sys.exit(0 if outcome.state == "complete" else 130)


def budgets_here(solves_per_host, dask_worker=None):
    """Run on a Dask worker (client.run): the budget of one of its solves, and its machine's default budget."""
    from trevalle_sim.figures import exact
    from trevalle_sim.sweep.points import shared_budget_here
    return shared_budget_here(solves_per_host, dask_worker), exact.memory_budget(None)

