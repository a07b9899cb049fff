"""A sweep on a local process pool: workers started at once with Ctrl+C
ignored, batches fed two per worker, and a pool broken by a dying worker
started again with its batches run again, alone when they keep failing."""
from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
from collections.abc import Iterable, Iterator
from concurrent.futures.process import BrokenProcessPool

from .grid import Batcher, Grid
from .points import Engine, point_row, solve_timed
from .run import POLL, Commit, SweepFailed
from .store import Row

Solving = concurrent.futures.Future[tuple[list[Row], float]]  # a batch in a pool worker

# Pool restarts in a row with no batch committed in between before the sweep
# gives up: workers that die on start-up would otherwise be restarted forever.
FRUITLESS_RESTARTS = 5
# A process pool on Windows waits on all its workers' handles at once, 63 at
# most, two of them its own: ProcessPoolExecutor refuses more workers there.
WINDOWS_MOST_WORKERS = 61


def most_local_workers() -> int | None:
    """The most workers a local pool may have on this platform (None: no limit)."""
    return WINDOWS_MOST_WORKERS if sys.platform == "win32" else None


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


def started_pool(workers: int) -> concurrent.futures.ProcessPoolExecutor:
    """A pool of `workers` fresh interpreters, every one of them started now,
    that leave Ctrl+C to the main process and end when it does."""
    pool = concurrent.futures.ProcessPoolExecutor(
        max_workers=workers, mp_context=multiprocessing.get_context("spawn"), initializer=_worker_start)
    # The pool starts a worker only when a task finds none idle, so one
    # could still be starting when Ctrl+C reaches the process group, and
    # print the KeyboardInterrupt traceback of its start-up. Every worker
    # is started here with SIGINT ignored, which the new interpreter
    # inherits and keeps from its first instruction.
    with interrupts_ignored():
        for _ in range(workers):
            pool.submit(_ready)
    return pool


def end_pool(pool: concurrent.futures.ProcessPoolExecutor) -> None:
    """End the pool's workers at once, whatever they are doing."""
    # The executor has no public way to end its workers; a task still
    # running would otherwise hold up a stop until it is done.
    for process in list((getattr(pool, "_processes", None) or {}).values()):
        with contextlib.suppress(Exception):
            process.terminate()
    pool.shutdown(wait=True, cancel_futures=True)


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
        self.solves_at_once = self.workers  # one point at a time on each
        self.restarts = 0

    def close(self) -> None:
        """Nothing outlives `run`: each run starts and ends its own pool."""

    def _start(self) -> concurrent.futures.ProcessPoolExecutor:
        return started_pool(self.workers)

    _end = staticmethod(end_pool)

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
