"""A sweep on a Dask distributed cluster reached through its scheduler."""
from __future__ import annotations

import contextlib
import logging
import threading
import time
import uuid
from typing import Any

from ..console.errors import shortened
from ..extras import require
from .grid import Batcher, Grid
from .points import Engine, engine_version, point_row, solve_timed
from .run import CONNECT_TIMEOUT, NO_WORKER_TIMEOUT, POLL, BadAddress, Commit, SweepFailed, Unreachable
from .store import StoreError

WORKER_LOOK = 1.0  # seconds between looks at the Dask cluster's workers while waiting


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
        self.solves_at_once = max(1, sum(self.solves_per_host().values()))
        self.restarts = 0

    def solves_per_host(self) -> dict[str, int]:
        """Per host, the points its workers solve at once (their threads)."""
        from distributed.comm.addressing import get_address_host
        solves: dict[str, int] = {}
        for address, worker in self.client.scheduler_info().get("workers", {}).items():
            host = get_address_host(address)
            solves[host] = solves.get(host, 0) + max(1, int(worker.get("nthreads", 1)))
        return solves

    def largest_share(self, solves_per_host: dict[str, int]) -> int | None:
        """The largest memory one solve may take on any worker (shared_budget
        there); None when no worker tells it."""
        from .points import shared_budget_here
        try:
            shares = [share for share in self.client.run(shared_budget_here, solves_per_host).values()
                      if share is not None]
        except Exception:  # a worker that cannot tell leaves the forecast uncapped
            return None
        return max(shares) if shares else None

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
