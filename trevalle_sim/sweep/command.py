"""`trevalle sweep`: every point of a grid of session settings solved exactly,
on a local process pool or a Dask cluster, into a resumable output folder."""
from __future__ import annotations

import argparse

from ..console.arguments import path
from ..console.errors import CommandError, Status, UsageError
from ..console.options import play_options, table_limit
from ..setting import DEFAULT_BALANCE
from ..modules import importing
from . import grid as grids

EXAMPLE = ("trevalle sweep --balance 200 --goals 5:100:5 --max-losses 10:100:10 --units 0.5,1,2,5,10"
           " --out sweep-200")


def _number(text: str):
    try:
        return grids.plain(grids._decimal(text, "value"))
    except grids.GridError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix("value: ")) from None


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def add_arguments(sweep: argparse.ArgumentParser) -> None:
    sweep.description = ("Solve every point of the grid goals x loss limits x base units x modes with the exact"
                         " engine and write the results table, heatmaps and sweep.json into --out."
                         f" Example: {EXAMPLE}")
    sweep.add_argument("--balance", type=_number, default=DEFAULT_BALANCE,
                       help="initial balance of every session (default: %(default)s)")
    sweep.add_argument("--goals", required=True, help="profit goals: start:stop:step (inclusive) or a,b,c")
    sweep.add_argument("--max-losses", required=True, help="loss limits: start:stop:step (inclusive) or a,b,c")
    sweep.add_argument("--units", default="0.5,1,2,5,10", help="base units (default: %(default)s)")
    sweep.add_argument("--modes", default=",".join(grids.MODES),
                       help=f"progression modes, of {', '.join(grids.ANALYSED_MODES)} (default: %(default)s)")
    play_options(sweep, simulator=True, mode=False)
    sweep.add_argument("--out", type=path, required=True, help="output folder; rerun with the same one to resume")
    sweep.add_argument("--scheduler", help="run on the Dask cluster of this scheduler (tcp://HOST:PORT)")
    sweep.add_argument("--workers", type=_count, help="local worker processes (default: one per core)")
    sweep.add_argument("--max-points", type=_count, default=grids.DEFAULT_MAX_POINTS,
                       help="refuse a grid of more points (default: %(default)s)")


def run(args: argparse.Namespace) -> int:
    # Here, not at the top: `trevalle --help` must work without the engine built.
    with importing("trevalle_exact"):
        from ..figures import exact  # noqa: F401
    from .heatmaps import COLUMNS as MAPPED, draw
    from .run import DaskCluster, LocalPool, SweepFailed, Unreachable, exact_engine, run_sweep
    from .store import CSV_NAME, MANIFEST, PARQUET_DIR, StoreError, SweepStore, import_pyarrow

    try:
        grid = grids.build_grid(balance=args.balance, goals=args.goals, max_losses=args.max_losses,
                                units=args.units, modes=args.modes, wheel=args.wheel,
                                max_dozen=sweep_table_limit(args), max_points=args.max_points)
    except grids.GridError as error:
        raise UsageError(str(error)) from None
    engine = exact_engine()
    import_pyarrow()  # a missing extra is told before anything is written or reached
    store = SweepStore(args.out, grid, engine.version)
    try:
        store.check()  # before reaching a cluster: a refused folder costs nothing
    except StoreError as error:
        raise UsageError(str(error)) from None
    try:
        executor = DaskCluster(args.scheduler) if args.scheduler else LocalPool(args.workers)
    except Unreachable as error:
        raise UsageError(str(error)) from None
    except SweepFailed as error:
        raise CommandError(str(error)) from None
    where = f"the Dask cluster at {args.scheduler}" if args.scheduler else "the local pool"
    try:
        outcome = run_sweep(grid, store, engine, executor)
    except (StoreError, SweepFailed, OSError) as error:
        raise CommandError(f"the sweep stopped: {error}") from None
    finally:
        executor.close()

    counts = store.counts
    summary = (f"{counts.done} of {len(grid)} points in {args.out}: {counts.solved} solved,"
               f" {counts.refused} refused as too large, {counts.failed} failed")
    if outcome.before:
        summary += f" ({outcome.before} were written before)"
    if outcome.state == "interrupted":
        print(f"interrupted on {executor.workers} worker(s) of {where}; {summary}."
              " Run the same command again to go on.")
        return Status.INTERRUPTED
    print(f"swept on {executor.workers} worker(s) of {where}; {summary}")
    if outcome.restarts:
        print(f"the local pool was started again {outcome.restarts} time(s) after a worker died")
    try:
        maps = draw(store.read(MAPPED), grid, args.out)
    except (OSError, ValueError) as error:
        raise CommandError(f"the results are written, but the heatmaps failed: {error}") from None
    print(f"tables: {store.path(CSV_NAME)}, {store.path(PARQUET_DIR)}; summary: {store.path(MANIFEST)}")
    print(f"heatmaps: {', '.join(maps)}")
    if counts.failed:
        print(f"{counts.failed} point(s) failed: their rows hold status 'failed' and the reason in 'detail'")
    return 0


def sweep_table_limit(args: argparse.Namespace):
    """The table limit of the grid's live modes (the simulator plays without one)."""
    return table_limit(args, mode="Conservative")
