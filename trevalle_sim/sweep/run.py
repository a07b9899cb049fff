"""Running a sweep from start to end: the pending points largest first, on
an executor (a local process pool, local_pool.py, or a Dask cluster,
dask_cluster.py), committed to the output folder as batches come back; the
stop on Ctrl+C, and the constants the runner and its executors share.

Only the main process writes files.
"""
from __future__ import annotations

import contextlib
import signal
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

from .grid import Batcher, Grid

if TYPE_CHECKING:  # both import the engine, which `trevalle --help` must not need
    from .points import Engine
    from .store import Row, SweepStore

# Hears each batch's rows as they come back ([] now and then while waiting).
Commit = Callable[[list["Row"]], None]

POLL = 0.2  # seconds between looks at the stop flag while batches run
MOST_HELD = 10_000  # rows held back from a commit at most
CONNECT_TIMEOUT = 5  # seconds to reach a Dask scheduler
NO_WORKER_TIMEOUT = 60.0  # seconds a Dask cluster may have no worker before the sweep stops


class SweepFailed(Exception):
    """The machinery itself failed (not one point); the message is one line."""


class Unreachable(Exception):
    """The Dask scheduler could not be reached; nothing was written."""


class BadAddress(Exception):
    """The Dask scheduler's address names no way this client can reach it; nothing was written."""


class Executor(Protocol):
    """Where a sweep's batches are solved: LocalPool or DaskCluster."""

    name: str
    batch_seconds: float  # the solving time a batch is sized for
    workers: int
    solves_at_once: int  # the points its workers solve side by side
    restarts: int

    def run(self, engine: Engine, grid: Grid, batcher: Batcher, commit: Commit, stop: threading.Event) -> bool:
        """Solve every point `batcher` holds, calling `commit(rows)` for each batch
        (and `commit([])` now and then while waiting); False when stopped."""
        ...

    def close(self) -> None:
        ...


def exact_engine() -> Engine:
    """The exact engine of this installation."""
    try:
        from .points import Engine, engine_version, exact_estimate_size, exact_solve
        version = engine_version()  # fails here, not in every worker
    except ImportError as error:
        raise SweepFailed(f"cannot import the trevalle_exact module ({error}); install the project first") from None
    return Engine(solve=exact_solve, estimate_size=exact_estimate_size, version=version)


# -- stopping on Ctrl+C --------------------------------------------------------------
@contextlib.contextmanager
def stop_on_interrupt() -> Iterator[threading.Event]:
    """An event set by Ctrl+C while the sweep runs: the loop stops between
    commits, so an interrupt never cuts a batch's commit in two."""
    stop = threading.Event()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    previous = signal.signal(signal.SIGINT, lambda signum, frame: stop.set())
    try:
        yield stop
    finally:
        signal.signal(signal.SIGINT, previous)


# -- one sweep from start to end ------------------------------------------------------
@dataclass
class Outcome:
    state: str  # complete or interrupted
    store: SweepStore
    before: int  # points already written when the sweep started
    restarts: int


def run_sweep(grid: Grid, store: SweepStore, engine: Engine, executor: Executor,
              stop: threading.Event | None = None,
              commit_every: float = 1.0) -> Outcome:
    """Solve every point of `grid` that `store` does not hold yet on `executor`,
    largest first; progress on the terminal. Finished rows are committed at
    least every `commit_every` seconds (0: each batch as it comes back), so
    the output holds few files however small the batches are."""
    from ..console.arguments import show
    from ..console.progress import tell, work_progress
    from .points import forecast_line, planned_order
    written = store.open()
    before = store.counts.done
    pending = [index for index in range(len(grid)) if not written[index]]
    del written
    order, seconds, memory = planned_order(engine, grid, pending)
    told = forecast_line("sweep", seconds, memory, executor.solves_at_once)
    if told is not None:
        tell(told)
    batcher = Batcher(order, executor.batch_seconds)
    store.write_manifest("running")
    held: list[Row] = []
    last = time.monotonic()

    def flush() -> None:
        nonlocal last
        if held:
            store.commit(held)
            held.clear()
        last = time.monotonic()

    with contextlib.ExitStack() as stack:
        if stop is None:
            stop = stack.enter_context(stop_on_interrupt())
        desc = "sweep" if not before else f"sweep ({before} points written before)"
        # The bar moves by each point's forecast work, on every worker at once.
        workers = max(1, executor.solves_at_once)
        bar = stack.enter_context(work_progress(desc, float(seconds.sum()) / workers))
        stack.enter_context(bar.ticking())  # its clock moves while the largest points run

        def commit(rows: list[Row]) -> None:
            held.extend(rows)
            if held and (time.monotonic() - last >= commit_every or len(held) >= MOST_HELD):
                flush()
            if rows:
                done = sum(float(seconds[grid.index(show(r[1]), show(r[2]), show(r[3]), str(r[4]))]) for r in rows)
                bar.advance(done / workers)

        try:
            finished = executor.run(engine, grid, batcher, commit, stop)
        except BaseException:
            with contextlib.suppress(Exception):  # the first failure is the one to tell
                flush()  # rows that came back are good, whatever stopped the sweep
                store.write_results()
                store.write_manifest("failed")
            raise
        flush()
    state = "complete" if finished else "interrupted"
    store.write_results()
    store.write_manifest(state)
    return Outcome(state=state, store=store, before=before, restarts=executor.restarts)
