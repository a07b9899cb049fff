"""`trevalle sweep`: every point of a grid of session settings solved exactly,
on a local process pool or a Dask cluster, into a resumable output folder."""
from __future__ import annotations

import argparse
import errno
import sys
import urllib.parse
from typing import Any

from ..console.arguments import path, seconds
from ..console.errors import CommandError, Status, UsageError, quoted, shortened
from ..console.options import memory_size, play_options, prefer_option, table_limit
from ..setting import ANALYSED_MODES, DEFAULT_BALANCE, MODES
from ..modules import importing
from . import grid as grids
from .run import NO_WORKER_TIMEOUT

EXAMPLE = ("trevalle sweep --balance 200 --goals 5:100:5 --max-losses 10:100:10 --units 0.5,1,2,5,10"
           " --out sweep-200")


MOST_WORKERS = 1024  # local worker processes at most: each is a whole interpreter


def _number(text: str) -> int | float:
    try:
        return grids.amount(grids._decimal(text, "value"), "value")
    except grids.GridError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix("value: ")) from None


def _count(text: str, most: int | None = None) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {quoted(text)}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {shortened(str(value))}")
    if most is not None and value > most:
        raise argparse.ArgumentTypeError(f"must be at most {most}, got {shortened(str(value))}")
    return value


def _workers(text: str) -> int:
    return _count(text, MOST_WORKERS)


def _scheduler(text: str) -> str:
    """A Dask scheduler's address, SCHEME://HOST:PORT or HOST:PORT (tcp): told
    here in one line, where the client would wait out its timeout on it."""
    if not text.strip():
        raise argparse.ArgumentTypeError("is empty")
    split = urllib.parse.urlsplit(text if "://" in text else f"tcp://{text}")
    try:
        port = split.port
    except ValueError:
        port = -1
    problem = ("names no host" if not split.hostname else
               "names no port" if port is None else
               "has a port that is not a number from 1 to 65535" if not 0 < port < 65536 else
               "holds more than SCHEME://HOST:PORT" if split.path or split.query or split.fragment
               or split.username is not None or "#" in text or "?" in text else None)
    if problem:
        raise argparse.ArgumentTypeError(f"{quoted(text)} {problem} (expected tcp://HOST:PORT)")
    return text


def add_arguments(sweep: argparse.ArgumentParser) -> None:
    sweep.description = ("Solve every point of the grid goals x loss limits x base units x modes with the exact"
                         " engine and write the results table, heatmaps and sweep.json into --out."
                         f" Example: {EXAMPLE}")
    sweep.add_argument("--balance", type=_number, default=DEFAULT_BALANCE,
                       help="initial balance of every session (default: %(default)s)")
    sweep.add_argument("--goals", required=True, help="profit goals: start:stop:step (inclusive) or a,b,c")
    sweep.add_argument("--max-losses", required=True, help="loss limits: start:stop:step (inclusive) or a,b,c")
    sweep.add_argument("--units", default="0.5,1,2,5,10", help="base units (default: %(default)s)")
    sweep.add_argument("--modes", default=",".join(MODES),
                       help=f"progression modes, of {', '.join(ANALYSED_MODES)} (default: %(default)s)")
    play_options(sweep, simulator=True, mode=False)
    prefer_option(sweep)
    sweep.add_argument("--out", type=path, required=True, help="output folder; rerun with the same one to resume")
    sweep.add_argument("--scheduler", type=_scheduler,
                       help="run on the Dask cluster of this scheduler (tcp://HOST:PORT)")
    sweep.add_argument("--no-worker-timeout", type=seconds, default=NO_WORKER_TIMEOUT, metavar="SECONDS",
                       help="on a Dask cluster, stop (resumably) after this long with no worker"
                       " (default: %(default)g)")
    sweep.add_argument("--workers", type=_workers, help="local worker processes (default: one per core)")
    sweep.add_argument("--max-points", type=_count, default=grids.DEFAULT_MAX_POINTS,
                       help="refuse a grid of more points (default: %(default)s)")
    point_memory_option(sweep)


def point_memory_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--max-memory", type=memory_size, default=None, metavar="SIZE",
                        help="the memory one point's solve may take, such as 2GB; a point whose forecast passes"
                             " it is refused as too large (default: half of the memory available now on each"
                             " machine, shared by the points solved there at once)")


def budgeted(engine: Any, executor: Any, max_memory: int | None) -> Any:
    """The engine whose solves keep within `max_memory`, or by default within
    their share of the memory of the machine they run on: the local pool's
    workers share this machine's default budget; on a Dask cluster each
    worker divides its machine's among the points solved there at once."""
    from ..figures import exact
    from .dask_cluster import DaskCluster
    if max_memory is not None:
        return engine.within(max_memory)
    if isinstance(executor, DaskCluster):
        sharing = executor.solves_per_host()
        return engine.shared(sharing, executor.largest_share(sharing))
    budget = exact.memory_budget(None)
    return engine if budget is None else engine.within(max(1, budget // max(1, executor.workers)))


# Failures of a file operation that a later try may not meet (a full disk,
# a busy or failing device, a lost network file system).
PASSING_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EAGAIN, errno.EINTR, errno.EBUSY, errno.ETIMEDOUT,
                  errno.ESTALE, errno.ENOMEM}


def rerun_can_help(error: Exception) -> bool:
    """Whether the same sweep, run again, may go on past `error`: a cluster
    or pool that failed may not fail again, and a full disk may be emptied;
    a folder that cannot be made or holds something else stays so."""
    from .store import StoreError
    if isinstance(error, OSError):
        return error.errno in PASSING_ERRNOS
    return not isinstance(error, StoreError)


def checked_grid(**fields: Any) -> tuple[grids.Grid, Any]:
    """The grid `fields` ask for (build_grid's keywords) and the exact engine
    that solves it. A grid that cannot be built, or holds a point the engine
    cannot size, is the user's to mend: both are usage errors. The caller
    has imported the engine."""
    from .run import exact_engine
    try:
        grid = grids.build_grid(**fields)
    except grids.GridError as error:
        raise UsageError(str(error)) from None
    engine = exact_engine()
    try:
        grids.check_in_range(grid, engine.estimate_size)
    except grids.GridError as error:
        raise UsageError(str(error)) from None
    return grid, engine


def run(args: argparse.Namespace) -> int:
    # Here, not at the top: `trevalle --help` must work without the engine built.
    with importing("trevalle_exact"):
        from ..figures import exact  # noqa: F401
    from .heatmaps import COLUMNS as MAPPED, draw
    from .dask_cluster import DaskCluster
    from .local_pool import LocalPool
    from .run import BadAddress, SweepFailed, Unreachable, run_sweep
    from .store import CSV_NAME, MANIFEST, PARQUET_DIR, StoreError, SweepStore, import_pyarrow

    grid, engine = checked_grid(balance=args.balance, goals=args.goals, max_losses=args.max_losses,
                                units=args.units, modes=args.modes, wheel=args.wheel,
                                max_dozen=sweep_table_limit(args), max_points=args.max_points)
    import_pyarrow()  # a missing extra is told before anything is written or reached
    store = SweepStore(args.out, grid, engine.version)
    try:
        store.check()  # before reaching a cluster: a refused folder costs nothing
    except StoreError as error:
        raise UsageError(str(error)) from None
    try:
        executor = DaskCluster(args.scheduler, no_worker_timeout=args.no_worker_timeout) if args.scheduler \
            else LocalPool(args.workers)
    except BadAddress as error:
        raise UsageError(str(error)) from None
    except (Unreachable, SweepFailed) as error:  # the arguments are right: the cluster is not there
        raise CommandError(str(error)) from None
    if isinstance(executor, LocalPool) and executor.lowered_from:
        print(f"note: the local pool runs {executor.workers} workers, not {executor.lowered_from}:"
              " the most this platform allows", file=sys.stderr)
    engine = budgeted(engine, executor, args.max_memory)
    where = f"the Dask cluster at {args.scheduler}" if args.scheduler else "the local pool"
    try:
        outcome = run_sweep(grid, store, engine, executor)
    except (StoreError, SweepFailed, OSError) as error:
        counts = store.counts
        written = f"{counts.done} of {len(grid)} points are written in {args.out}" if counts.done else \
            f"no point is written in {args.out}"
        hint = ": run the same command again to go on" if rerun_can_help(error) else ""
        raise CommandError(f"the sweep stopped: {error}; {written}{hint}") from None
    finally:
        executor.close()

    counts = store.counts
    summary = (f"{counts.done} of {len(grid)} points in {args.out}: {counts.solved} solved,"
               f" {counts.unplayable} unplayable, {counts.refused} refused as too large, {counts.failed} failed")
    if outcome.before:
        summary += f" ({outcome.before} were written before)"
    if outcome.state == "interrupted":
        print(f"interrupted on {executor.workers} worker(s) of {where}; {summary}."
              " Run the same command again to go on.")
        return Status.INTERRUPTED
    print(f"swept on {executor.workers} worker(s) of {where}; {summary}")
    if outcome.restarts:
        print(f"the local pool was started again {outcome.restarts} time(s) after a worker died")
    if counts.done and counts.failed == counts.done:
        raise CommandError(f"every point failed; the rows in {args.out} hold the reason in 'detail'")
    try:
        maps = draw(store.read(MAPPED), grid, args.out, args.prefer)
    except (OSError, ValueError) as error:
        raise CommandError(f"the results are written, but the heatmaps failed: {error}") from None
    print(f"tables: {store.path(CSV_NAME)}, {store.path(PARQUET_DIR)}; summary: {store.path(MANIFEST)}")
    print(f"heatmaps: {', '.join(maps)}")
    if counts.unplayable:
        print(f"{counts.unplayable} point(s) cannot be played (advise would not advise them): status"
              " 'unplayable', the reason in 'detail', grey in the maps")
    if counts.failed:
        print(f"{counts.failed} point(s) failed: their rows hold status 'failed' and the reason in 'detail'")
    return 0


def sweep_table_limit(args: argparse.Namespace) -> float | None:
    """The table limit of the grid's live modes (the simulator plays without one)."""
    return table_limit(args, mode="Conservative")
