"""A sweep's points solved: the engine the sweep is given, one point's row
(unplayable, solved, refused as too large or failed), a batch of rows timed
in a worker, and the order the pending points are solved in.

The engine is passed in (an `Engine` of picklable callables), so the same
code runs the real exact engine or a wrapped one in pool and Dask workers.
"""
from __future__ import annotations

import functools
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

from ..figures.eligibility import not_played, play_table
from ..figures.exact import FIGURES, INT_FIGURES
from ..host.table import Table
from .grid import Grid
from .store import Row

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray


@dataclass(frozen=True)
class Engine:
    """What the sweep needs of the exact engine. Both callables take the
    engine's keyword arguments and pickle by reference, so they reach pool
    and Dask workers; a solve that raises the engine's SettingTooLarge marks
    its point as refused."""

    solve: Callable[..., Mapping[str, Any]]
    estimate_size: Callable[..., Mapping[str, Any]]
    version: str
    # The most memory one solve may take, as the sweeping process sees it (a
    # point forecast above it is refused at once); None: not known here.
    budget: int | None = None

    def within(self, max_memory: int) -> Engine:
        """The engine whose every solve takes at most `max_memory` bytes."""
        return replace(self, solve=functools.partial(self.solve, max_memory=max_memory), budget=max_memory)

    def shared(self, solves_per_host: Mapping[str, int], budget: int | None = None) -> Engine:
        """The engine whose every solve on a Dask worker takes at most its
        share of the default budget of the worker's machine (shared_budget);
        `budget`: the largest such share among the workers."""
        return replace(self, solve=functools.partial(solve_shared, self.solve, dict(solves_per_host)), budget=budget)


def exact_solve(max_memory: int | None = None, **settings: Any) -> Mapping[str, Any]:
    """One point on one thread: the sweep's workers solve points side by side,
    each within `max_memory` bytes (None: the engine's default)."""
    from ..figures import exact
    return exact.solve(**settings, threads=1, max_memory=max_memory)


def shared_budget_here(solves_per_host: Mapping[str, int], dask_worker: Any = None) -> int | None:
    """shared_budget() run on a Dask worker by the client (client.run hands it the worker)."""
    return shared_budget(solves_per_host, dask_worker)


def solve_shared(solve: Callable[..., Mapping[str, Any]], solves_per_host: Mapping[str, int],
                 **settings: Any) -> Mapping[str, Any]:
    """`solve` on a Dask worker, within the share shared_budget() gives it."""
    return solve(**settings, max_memory=shared_budget(solves_per_host))


def shared_budget(solves_per_host: Mapping[str, int], worker: Any = None) -> int | None:
    """The memory one solve may take on this Dask worker: the default budget
    of its machine (a share of the memory available there now) divided among
    the solves that run there at once (`solves_per_host`: per host, the
    threads of every worker there, as the sweep saw the cluster; a host it
    did not see counts this worker's own threads), and within this worker's
    own memory limit shared by its threads, past which its nanny would end
    it. None: neither could be read (the engine's default then). `worker`:
    this Dask worker, when not called in one of its tasks."""
    from distributed import get_worker
    from distributed.comm.addressing import get_address_host

    from ..figures import exact
    worker = get_worker() if worker is None else worker
    threads = max(1, int(worker.state.nthreads))
    solves = max(threads, int(solves_per_host.get(get_address_host(worker.address), threads)))
    budgets = []
    machine = exact.memory_budget(None)
    if machine is not None:
        budgets.append(machine // solves)
    limit = getattr(worker.memory_manager, "memory_limit", None)
    if limit:
        budgets.append(int(limit * exact.DEFAULT_MEMORY_SHARE) // threads)
    return max(1, min(budgets)) if budgets else None


def exact_estimate_size(**settings: Any) -> Mapping[str, Any]:
    """The forecast of a point as the workers solve it, on one thread."""
    from ..figures import exact
    return exact.estimate_size(**settings, threads=1)


def engine_version() -> str:
    """The exact engine's version where this runs (on a Dask worker, the worker's)."""
    from ..figures import exact
    return str(exact.ENGINE_VERSION)


def point_row(grid: Grid, index: int, figures: Mapping[str, Any] | None, status: str, detail: str) -> Row:
    goal, max_loss, base_unit, mode = grid.point(index)
    values = [None] * len(FIGURES)
    if figures is not None:
        values = [figures[name] for name in FIGURES]
        values = [None if v is None else int(v) if name in INT_FIGURES else float(v)
                  for name, v in zip(FIGURES, values)]
    return (grid.balance, goal, max_loss, base_unit, mode, grid.wheel, grid.table_limit(mode),
            *values, status, detail)


def point_table(grid: Grid, mode: str) -> Table | None:
    """The simulated table a point of `mode` is played at, with the grid's
    table limit; none for a progression played without a table limit."""
    return play_table(grid.wheel, grid.table_limit(mode))


def solve_point(engine: Engine, grid: Grid, index: int, tables: dict[str, Table | None] | None = None) -> Row:
    """One point's row: unplayable with the reason advise gives for not
    advising it, solved with the engine's figures, refused as too large with
    the engine's reason, or failed with the error. `tables`: the tables of
    the grid's modes, built once per batch."""
    from ..figures import exact
    goal, max_loss, base_unit, mode = grid.point(index)
    table = tables[mode] if tables is not None else point_table(grid, mode)
    reason = not_played(base_unit, grid.balance, goal, max_loss, table)
    if reason is not None:
        return point_row(grid, index, None, "unplayable", reason)
    try:
        figures = engine.solve(**grid.settings(index))
    except exact.SettingTooLarge as error:
        return point_row(grid, index, None, "refused", str(error))
    except Exception as error:  # the point failed, not the sweep
        return point_row(grid, index, None, "failed", f"{type(error).__name__}: {error}")
    missing = [name for name in FIGURES if name not in figures]
    if missing:
        return point_row(grid, index, None, "failed", f"the engine's answer lacks {', '.join(missing)}")
    return point_row(grid, index, figures, "solved", "")


def solve_batch(engine: Engine, grid: Grid, indices: list[int]) -> list[Row]:
    """The rows of one batch."""
    tables = {mode: point_table(grid, mode) for mode in grid.modes}
    return [solve_point(engine, grid, index, tables) for index in indices]


def solve_timed(engine: Engine, grid: Grid, indices: list[int]) -> tuple[list[Row], float]:
    """The rows of one batch solved in a worker, and the seconds it took there."""
    started = time.perf_counter()
    rows = solve_batch(engine, grid, indices)
    return rows, time.perf_counter() - started


def planned_order(engine: Engine, grid: Grid, pending: list[int]
                  ) -> tuple[NDArray[numpy.int64], NDArray[numpy.float32], NDArray[numpy.int64]]:
    """The pending points, largest estimated first (ties by index); the
    forecast seconds of every point of the grid (0 for those not pending), by
    which the progress counts the work done; and the forecast memory of the
    pending points, in their order. A point whose size cannot be estimated
    counts as small; its solve reports the failure; one forecast above the
    engine's budget counts neither time nor memory (it is refused at once).
    Sizes and order are held as arrays: a million points cost some MB here."""
    import numpy
    sizes = numpy.zeros(len(pending), dtype=numpy.int64)
    memory = numpy.zeros(len(pending), dtype=numpy.int64)
    seconds = numpy.zeros(len(grid), dtype=numpy.float32)
    for at, index in enumerate(pending):
        try:
            forecast = engine.estimate_size(**grid.settings(index))
            sizes[at] = int(forecast["states"])
            needs = int(forecast.get("bytes", 0))
            if engine.budget is None or needs <= engine.budget:
                memory[at] = min(needs, 2**62)
                seconds[index] = float(forecast.get("seconds", 0.0))
        except Exception:
            pass
    indices = numpy.asarray(pending, dtype=numpy.int64)
    order = numpy.lexsort((indices, -sizes))
    return indices[order], seconds, memory[order]


def forecast_line(what: str, seconds: NDArray[numpy.float32], memory: NDArray[numpy.int64],
                  workers: int) -> str | None:
    """The forecast a long sweep of these points tells before it starts,
    `workers` points solved side by side (at most the memory of the largest
    together); None for one that is not long."""
    from ..console.progress import LONG_RUN_SECONDS, forecast_text
    took = float(seconds.sum()) / max(1, workers)
    if took <= LONG_RUN_SECONDS:
        return None
    import numpy
    together = int(numpy.sort(memory)[::-1][:max(1, workers)].sum())
    return f"{what}: {forecast_text(took, together)}, {workers} point{'s' if workers != 1 else ''} at a time"
