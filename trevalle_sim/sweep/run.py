"""Solving a sweep's points: one batch at a time in a worker, on a local
process pool or a Dask cluster, committed to the output folder as each batch
comes back.

The engine is passed in (an `Engine` of picklable callables), so the same
machinery runs the real exact engine or a wrapped one; only the main process
writes files.
"""
from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import logging
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ..console.errors import shortened
from ..extras import require
from ..figures.eligibility import not_played
from ..host.clock import VirtualClock
from ..host.table import Table
from ..host.wheel import Wheel
from .command import NO_WORKER_TIMEOUT
from .grid import Batcher, Grid
from ..figures.exact import FIGURES, INT_FIGURES
from .store import Row, StoreError, SweepStore

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# Hears each batch's rows as they come back ([] now and then while waiting).
Commit = Callable[[list[Row]], None]
Solving = concurrent.futures.Future[tuple[list[Row], float]]  # a batch in a pool worker

POLL = 0.2  # seconds between looks at the stop flag while batches run
# Pool restarts in a row with no batch committed in between before the sweep
# gives up: workers that die on start-up would otherwise be restarted forever.
FRUITLESS_RESTARTS = 5
CONNECT_TIMEOUT = 5  # seconds to reach a Dask scheduler
WORKER_LOOK = 1.0  # seconds between looks at the Dask cluster's workers while waiting
MOST_HELD = 10_000  # rows held back from a commit at most
# A process pool on Windows waits on all its workers' handles at once, 63 at
# most, two of them its own: ProcessPoolExecutor refuses more workers there.
WINDOWS_MOST_WORKERS = 61


def most_local_workers() -> int | None:
    """The most workers a local pool may have on this platform (None: no limit)."""
    return WINDOWS_MOST_WORKERS if sys.platform == "win32" else None


class SweepFailed(Exception):
    """The machinery itself failed (not one point); the message is one line."""


class Unreachable(Exception):
    """The Dask scheduler could not be reached; nothing was written."""


class BadAddress(Exception):
    """The Dask scheduler's address names no way this client can reach it; nothing was written."""


@dataclass(frozen=True)
class Engine:
    """What the sweep needs of the exact engine. Both callables take the
    engine's keyword arguments and pickle by reference, so they reach pool
    and Dask workers; a solve that raises the engine's SettingTooLarge marks
    its point as refused."""

    solve: Callable[..., Mapping[str, Any]]
    estimate_size: Callable[..., Mapping[str, Any]]
    version: str


def exact_solve(**settings: Any) -> Mapping[str, Any]:
    """One point on one thread: the sweep's workers solve points side by side."""
    from ..figures import exact
    return exact.solve(**settings, threads=1)


def exact_estimate_size(**settings: Any) -> Mapping[str, Any]:
    from ..figures import exact
    return exact.estimate_size(**settings)


def engine_version() -> str:
    """The exact engine's version where this runs (on a Dask worker, the worker's)."""
    from ..figures import exact
    return str(exact.ENGINE_VERSION)


def exact_engine() -> Engine:
    """The exact engine of this installation."""
    try:
        version = engine_version()  # fails here, not in every worker
    except ImportError as error:
        raise SweepFailed(f"cannot import the trevalle_exact module ({error}); install the project first") from None
    return Engine(solve=exact_solve, estimate_size=exact_estimate_size, version=version)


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
    limit = grid.table_limit(mode)
    if limit is None:
        return None
    return Table(VirtualClock(0), Wheel(grid.wheel, 0), max_dozen=limit)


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


def planned_order(engine: Engine, grid: Grid, pending: list[int]) -> NDArray[numpy.int64]:
    """The pending points, largest estimated first (ties by index). A point whose
    size cannot be estimated counts as small; its solve reports the failure.
    Sizes and order are held as arrays: a million points cost a few MB here."""
    import numpy
    sizes = numpy.zeros(len(pending), dtype=numpy.int64)
    for at, index in enumerate(pending):
        try:
            sizes[at] = int(engine.estimate_size(**grid.settings(index))["states"])
        except Exception:
            pass
    indices = numpy.asarray(pending, dtype=numpy.int64)
    return indices[numpy.lexsort((indices, -sizes))]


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


@contextlib.contextmanager
def interrupts_ignored() -> Iterator[None]:
    """SIGINT ignored for the moment (on the main thread, where signals are
    handled); what Ctrl+C would have done before is restored after."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _ready() -> None:
    """A worker's first task: none, so that the worker is started."""


def _worker_start() -> None:
    # Ctrl+C on the terminal reaches the whole process group; the main process
    # alone decides how the sweep stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A worker outliving a killed sweep would solve on for nobody: it ends
    # when its parent does.
    parent = multiprocessing.parent_process()
    if parent is not None:
        threading.Thread(target=_end_with, args=(parent.sentinel,), daemon=True).start()


def _end_with(sentinel: int) -> None:
    multiprocessing.connection.wait([sentinel])
    os._exit(1)


# -- the local process pool ---------------------------------------------------------
class LocalPool:
    """A process pool of `workers` processes. A worker that dies (killed, or the
    engine crashed) breaks the pool: the pool is started again and the batches
    it held run again. A batch lost twice runs alone; alone it is split into
    single points, and a single point that kills its worker twice alone is
    recorded as failed, so one bad point can neither stop the sweep nor loop."""

    name = "local"
    batch_seconds = 0.1  # a batch costs well under a millisecond to hand over

    def __init__(self, workers: int | None = None):
        wanted = workers or os.cpu_count() or 1
        most = most_local_workers()
        self.workers = min(wanted, most) if most else wanted
        self.lowered_from = wanted if self.workers < wanted else None  # what the platform refused
        self.restarts = 0

    def close(self) -> None:
        """Nothing outlives `run`: each run starts and ends its own pool."""

    def _start(self) -> concurrent.futures.ProcessPoolExecutor:
        pool = concurrent.futures.ProcessPoolExecutor(
            max_workers=self.workers, mp_context=multiprocessing.get_context("spawn"),
            initializer=_worker_start)
        # The pool starts a worker only when a batch finds none idle, so one
        # could still be starting when Ctrl+C reaches the process group, and
        # print the KeyboardInterrupt traceback of its start-up. Every worker
        # is started here with SIGINT ignored, which the new interpreter
        # inherits and keeps from its first instruction.
        with interrupts_ignored():
            for _ in range(self.workers):
                pool.submit(_ready)
        return pool

    @staticmethod
    def _end(pool: concurrent.futures.ProcessPoolExecutor) -> None:
        # The executor has no public way to end its workers; a batch still
        # running would otherwise hold up a stop until it is solved.
        for process in list((getattr(pool, "_processes", None) or {}).values()):
            with contextlib.suppress(Exception):
                process.terminate()
        pool.shutdown(wait=True, cancel_futures=True)

    def run(self, engine: Engine, grid: Grid, batcher: Batcher, commit: Commit, stop: threading.Event) -> bool:
        """Solve every point `batcher` holds, calling `commit(rows)` for each batch
        (and `commit([])` now and then while waiting); False when stopped."""
        queue: collections.deque[list[int]] = collections.deque()  # lost batches, before new ones
        suspects: collections.deque[list[int]] = collections.deque()
        losses: collections.Counter[tuple[int, ...]] = collections.Counter()
        in_flight: dict[Solving, list[int]] = {}
        committed = [0]

        def counted(rows: list[Row]) -> None:
            commit(rows)
            committed[0] += 1

        fruitless, seen = 0, 0
        pool = self._start()
        try:
            while queue or suspects or in_flight or batcher:
                if stop.is_set():
                    return False
                lost, alone = [], False
                try:
                    self._submit(pool, engine, grid, batcher, queue, suspects, in_flight)
                except BrokenProcessPool:  # a worker died since the last look
                    pass
                else:
                    done, _ = concurrent.futures.wait(in_flight, timeout=POLL,
                                                      return_when=concurrent.futures.FIRST_COMPLETED)
                    if not done:
                        commit([])  # rows held back are committed on time while long solves run
                        continue
                    alone = len(in_flight) == 1
                    lost = self._collect(done, in_flight, batcher, counted)
                    if not lost:
                        continue
                # The pool is broken: every batch still in it is lost or finished.
                lost += self._collect(list(in_flight), in_flight, batcher, counted, wait=True)
                fruitless = fruitless + 1 if committed[0] == seen else 1
                seen = committed[0]
                if fruitless >= FRUITLESS_RESTARTS:
                    raise SweepFailed(f"the worker processes died {fruitless} times in a row"
                                      " without finishing a batch")
                self._end(pool)
                self.restarts += 1
                pool = self._start()
                for batch in lost:
                    key = tuple(batch)
                    losses[key] += 1
                    if alone and len(batch) > 1:
                        suspects.extend([index] for index in batch)
                    elif alone and losses[key] >= 2:
                        counted([_lost_row(grid, batch[0], losses[key])])
                    elif alone or losses[key] >= 2:
                        suspects.append(batch)
                    else:
                        queue.appendleft(batch)
            return True
        finally:
            self._end(pool)

    def _submit(self, pool: concurrent.futures.ProcessPoolExecutor, engine: Engine, grid: Grid, batcher: Batcher,
                queue: collections.deque[list[int]], suspects: collections.deque[list[int]],
                in_flight: dict[Solving, list[int]]) -> None:
        """Keep the pool fed, lost batches first; a suspect batch runs with nothing beside it."""
        while True:
            if suspects:
                if in_flight:
                    return
                source = suspects
            elif len(in_flight) < 2 * self.workers and (queue or batcher):
                source = queue
            else:
                return
            batch = source.popleft() if source else batcher.next()
            try:
                in_flight[pool.submit(solve_timed, engine, grid, batch)] = batch
            except BrokenProcessPool:
                source.appendleft(batch)
                raise
            if source is suspects:
                return

    @staticmethod
    def _collect(futures: Iterable[Solving], in_flight: dict[Solving, list[int]], batcher: Batcher,
                 commit: Commit, wait: bool = False) -> list[list[int]]:
        futures = list(futures)
        if wait:
            concurrent.futures.wait(futures)
        lost = []
        for future in futures:
            batch = in_flight.pop(future)
            try:
                rows, seconds = future.result()
            except BrokenProcessPool:
                lost.append(batch)
                continue
            except Exception as error:
                raise SweepFailed(f"a worker failed: {type(error).__name__}: {error}") from None
            batcher.measured(len(rows), seconds)
            commit(rows)
        return lost


def _lost_row(grid: Grid, index: int, times: int) -> Row:
    return point_row(grid, index, None, "failed", f"the worker process died {times} times solving this point")


# -- a Dask cluster ----------------------------------------------------------------------
class DaskCluster:
    """A Dask distributed cluster reached through its scheduler. A worker lost
    in the middle has its batches run again by the scheduler; a batch whose
    workers keep dying is given up by the scheduler (KilledWorker) and its
    points are recorded as failed."""

    name = "dask"
    batch_seconds = 0.5  # a task costs milliseconds to schedule and ship

    def __init__(self, address: str, connect_timeout: float = CONNECT_TIMEOUT,
                 no_worker_timeout: float = NO_WORKER_TIMEOUT):
        Client = require("distributed", "sweep", "a sweep on a Dask cluster").Client
        _known_scheme(address)
        # The client's own complaints (a lost connection, its reconnection
        # attempts) would bury the one line the sweep ends with.
        # Dask's configuration sets a level on several of its loggers.
        for name in ["distributed", *logging.root.manager.loggerDict]:
            if name.split(".")[0] == "distributed":
                logging.getLogger(name).setLevel(logging.CRITICAL)
        try:
            self.client = Client(address, timeout=connect_timeout, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            raise Unreachable(f"cannot reach the Dask scheduler at {address}:"
                              f" {shortened(str(error), 200)}") from None
        self.address = address
        self.no_worker_timeout = no_worker_timeout
        workers = len(self.client.scheduler_info().get("workers", {}))
        self.workers = max(workers, 1)
        self.restarts = 0

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.client.close(timeout=CONNECT_TIMEOUT)

    def _lost(self, error: BaseException | None = None) -> SweepFailed:
        """The failure to tell for `error` met while the sweep talks to the cluster."""
        if self.client.status != "running":
            return SweepFailed(f"lost the connection to the Dask scheduler at {self.address}")
        if error is None:
            return SweepFailed("the Dask scheduler cancelled a batch of this sweep")
        return SweepFailed(f"a Dask call failed: {type(error).__name__}: {shortened(str(error), 200)}")

    def _watch_workers(self, since: float | None) -> float | None:
        """When the cluster was last seen without a worker (None: it has some now);
        SweepFailed once it has had none for `no_worker_timeout` seconds. A sweep
        whose workers are all gone would otherwise wait for them forever."""
        workers = self.client.scheduler_info().get("workers", {})
        if workers:
            return None
        now = time.monotonic()
        if since is None:
            return now
        if now - since >= self.no_worker_timeout:
            raise SweepFailed(f"the Dask cluster at {self.address} has had no worker for"
                              f" {self.no_worker_timeout:g} s (--no-worker-timeout)")
        return since

    def _check_workers(self, engine: Engine) -> None:
        """Every worker must solve with the engine this sweep is recorded with."""
        try:
            versions = self.client.run(engine_version)
        except Exception as error:
            raise SweepFailed(f"the Dask workers cannot load the exact engine: {type(error).__name__}: {error}") from None
        for worker, version in sorted(versions.items()):
            if version != engine.version:
                raise SweepFailed(f"the Dask worker {worker} has the exact engine {version},"
                                  f" this sweep records {engine.version}")

    def run(self, engine: Engine, grid: Grid, batcher: Batcher, commit: Commit, stop: threading.Event) -> bool:
        """As LocalPool.run, with a few batches per worker handed to the scheduler at a time."""
        from distributed import as_completed
        from distributed.scheduler import KilledWorker
        self._check_workers(engine)
        token = uuid.uuid4().hex[:12]
        in_flight: dict[Any, list[int]] = {}  # distributed's Futures, which it does not type
        finished = as_completed(loop=self.client.loop, with_results=False)
        number = 0
        alone_since: float | None = None
        looked = time.monotonic()
        try:
            while batcher or in_flight:
                if stop.is_set():
                    return False
                while batcher and len(in_flight) < 2 * self.workers + 2:
                    batch = batcher.next()
                    number += 1
                    future = self.client.submit(solve_timed, engine, grid, batch, pure=False,
                                                key=f"trevalle-sweep-{token}-{number}")
                    in_flight[future] = batch
                    finished.add(future)
                ready = finished.next_batch(block=False)
                if not ready:
                    commit([])  # rows held back are committed on time while long solves run
                    if self.client.status != "running":
                        raise self._lost()
                    if time.monotonic() - looked >= WORKER_LOOK:
                        alone_since = self._watch_workers(alone_since)
                        looked = time.monotonic()
                    time.sleep(POLL / 4)
                    continue
                for future in ready:
                    batch = in_flight.pop(future)
                    if future.status == "cancelled":  # not by us: we cancel only on the way out
                        raise self._lost()
                    if future.status == "error":
                        error = future.exception()
                        if not isinstance(error, KilledWorker):
                            raise SweepFailed(f"a Dask worker failed: {type(error).__name__}:"
                                              f" {shortened(str(error), 200)}")
                        commit([point_row(grid, index, None, "failed",
                                          f"Dask gave the point up: its workers kept dying ({error})")
                                for index in batch])
                    else:
                        rows, seconds = future.result()
                        batcher.measured(len(rows), seconds)
                        commit(rows)
                    future.release()
            return True
        except (SweepFailed, StoreError, OSError):
            raise
        except Exception as error:  # the client's errors once the scheduler is gone vary
            raise self._lost(error) from None
        finally:
            if in_flight:
                with contextlib.suppress(Exception):
                    self.client.cancel(list(in_flight))


# The schemes over which a Dask scheduler is reached across the network; the
# others (inproc in one process, ucx without its library) leave the client
# waiting out its timeout, and a traceback of its own at exit.
NETWORK_SCHEMES = ("tcp", "tls", "ws", "wss")


def _known_scheme(address: str) -> None:
    """Refuse an address whose scheme no Dask comm backend here speaks over the network."""
    from distributed.comm.addressing import parse_address
    from distributed.comm.registry import backends
    scheme, _ = parse_address(address)
    spoken = [name for name in NETWORK_SCHEMES if name in backends]
    if scheme not in spoken:
        raise BadAddress(f"the Dask scheduler address {shortened(address)} has the scheme"
                          f" '{shortened(scheme)}'; a scheduler is reached over {', '.join(spoken)}")


# -- one sweep from start to end ------------------------------------------------------
@dataclass
class Outcome:
    state: str  # complete or interrupted
    store: SweepStore
    before: int  # points already written when the sweep started
    restarts: int


def run_sweep(grid: Grid, store: SweepStore, engine: Engine, executor: LocalPool | DaskCluster,
              stop: threading.Event | None = None,
              commit_every: float = 1.0) -> Outcome:
    """Solve every point of `grid` that `store` does not hold yet on `executor`,
    largest first; progress on the terminal. Finished rows are committed at
    least every `commit_every` seconds (0: each batch as it comes back), so
    the output holds few files however small the batches are."""
    from ..console.progress import progress
    written = store.open()
    before = store.counts.done
    pending = [index for index in range(len(grid)) if not written[index]]
    del written
    batcher = Batcher(planned_order(engine, grid, pending), executor.batch_seconds)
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
        bar = stack.enter_context(progress(len(pending), desc, unit="pt"))

        def commit(rows: list[Row]) -> None:
            held.extend(rows)
            if held and (time.monotonic() - last >= commit_every or len(held) >= MOST_HELD):
                flush()
            if rows:
                bar.advance(len(rows))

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
