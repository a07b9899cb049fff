"""`trevalle front`: the settings worth playing for a balance and a goal.

Every base unit x loss limit x mode of a grid (given as sweep takes it:
--units, --max-losses, --modes) is solved exactly on the sweep's local pool
or its Dask cluster (--scheduler), and the front of figures/front.py is
shown: the settings that no other beats on both the chance of the goal and
the expected loss per session, best chance first, with the time at the
table beside them. The player's setting (advise's pick at --max-loss and
--mode, by the rule of --prefer) is marked, and where it stands is said. --goals gives one front per
goal; --json, --csv and --plot FILE the same as data and as a picture, with
the best that any betting can do at the table as a ceiling.
"""
from __future__ import annotations

import argparse
import dataclasses
import sys
from typing import Any, NamedTuple

from ..console.arguments import path, show
from ..console.errors import CommandError, Status, UsageError
from ..console.options import (data_forms, mode_choice, money_options, play_options, positive,
                               prefer_option, round_seconds_option, table_limit)
from ..console.output import SCHEMA, print_csv, print_json, print_table, say
from ..host.money import format_money
from ..modules import importing
from ..setting import MODES, SIMULATOR, Setting
from ..sweep.command import _scheduler, _workers, point_memory_option

DEFAULT_UNITS = "0.5,1,2,5,10"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    money_options(parser)
    parser.add_argument("--goals", help="one front per goal: start:stop:step (inclusive) or a,b,c"
                        " (default: --goal)")
    parser.add_argument("--units", default=DEFAULT_UNITS, help="base units of the grid (default: %(default)s)")
    parser.add_argument("--max-losses", help="loss limits of the grid: start:stop:step (inclusive) or a,b,c"
                        " (default: a tenth of the balance to the balance, in tenths)")
    parser.add_argument("--modes", default=",".join(MODES), help="progression modes of the grid"
                        " (default: %(default)s)")
    parser.add_argument("--mode", type=mode_choice, default=MODES[0],
                        help="your mode: with --max-loss, your setting on the grid (default: %(default)s)")
    prefer_option(parser)
    play_options(parser, mode=False)
    round_seconds_option(parser)
    parser.add_argument("--scheduler", type=_scheduler, help="solve on the Dask cluster of this scheduler"
                        " (tcp://HOST:PORT)")
    parser.add_argument("--workers", type=_workers, help="local worker processes (default: one per core)")
    point_memory_option(parser)
    parser.add_argument("--plot", type=path, metavar="FILE", help="also draw every point and the front into FILE"
                        " (PNG)")
    data_forms(parser)


def axis_text(values: list[Any]) -> str:
    return ",".join(show(v) for v in values)


def run(args: argparse.Namespace) -> int:
    with importing("trevalle_exact"):
        from ..figures import exact  # noqa: F401
    from ..sweep import grid as grids
    from ..sweep.dask_cluster import DaskCluster
    from ..sweep.local_pool import LocalPool
    from ..sweep.command import budgeted, checked_grid
    from ..sweep.run import SweepFailed, Unreachable

    for option in ("balance", "goal", "max_loss"):
        positive(getattr(args, option), "--" + option.replace("_", "-"))
    limit = table_limit(args, "Conservative")
    max_losses = args.max_losses or f"{show(args.balance / 10)}:{show(args.balance)}:{show(args.balance / 10)}"
    try:
        goals = grids.parse_axis(args.goals, "--goals") if args.goals else [args.goal]
        losses = grids.parse_axis(max_losses, "--max-losses")
        modes = grids.parse_modes(args.modes)
        # Your setting is solved with the grid: its loss limit and mode join the axes.
        losses = sorted(set(losses) | {args.max_loss})
        if args.mode not in modes:
            modes.append(args.mode)
    except grids.GridError as error:
        raise UsageError(str(error)) from None
    grid, engine = checked_grid(balance=args.balance, goals=axis_text(goals), max_losses=axis_text(losses),
                                units=args.units, modes=",".join(modes), wheel=args.wheel, max_dozen=limit)
    try:
        executor = DaskCluster(args.scheduler) if args.scheduler else LocalPool(args.workers)
    except Unreachable as error:
        raise UsageError(str(error)) from None
    except SweepFailed as error:
        raise CommandError(str(error)) from None
    engine = budgeted(engine, executor, args.max_memory)
    try:
        rows = solve_grid(grid, engine, executor)
    except SweepFailed as error:
        raise CommandError(f"the front could not be solved: {error}") from None
    finally:
        executor.close()
    if rows is None:
        print("interrupted: nothing is shown", file=sys.stderr)
        return Status.INTERRUPTED
    return report(args, grid, rows, limit)


def solve_grid(grid: Any, engine: Any, executor: Any) -> list[tuple[Any, ...]] | None:
    """Every point's row (as the sweep writes it), in grid order; None when
    Ctrl+C stopped it."""
    from ..console.progress import tell, work_progress
    from ..sweep.grid import Batcher
    from ..sweep.points import forecast_line, planned_order
    from ..sweep.run import stop_on_interrupt

    found: dict[int, tuple[Any, ...]] = {}
    keys = {(show(row_goal), show(row_loss), show(row_unit), row_mode): i
            for i in range(len(grid)) for row_goal, row_loss, row_unit, row_mode in [grid.point(i)]}
    order, seconds, memory = planned_order(engine, grid, list(range(len(grid))))
    told = forecast_line("front", seconds, memory, executor.solves_at_once)
    if told is not None:
        tell(told)
    batcher = Batcher(order, executor.batch_seconds)
    workers = max(1, executor.solves_at_once)
    # The bar moves by each point's forecast work, on every worker at once.
    with stop_on_interrupt() as stop, work_progress("front", float(seconds.sum()) / workers) as bar, bar.ticking():
        def commit(rows: list[tuple[Any, ...]]) -> None:
            done = 0.0
            for row in rows:
                i = keys[(show(row[1]), show(row[2]), show(row[3]), row[4])]
                found[i] = row
                done += float(seconds[i])
            if rows:
                bar.advance(done / workers)

        finished = executor.run(engine, grid, batcher, commit, stop)
    return [found[i] for i in range(len(grid))] if finished else None


def points_of(rows: list[tuple[Any, ...]]) -> tuple[list[Any], list[tuple[Any, ...]]]:
    """The solved rows as front points, and the rows that were not solved."""
    from ..figures.exact import FIGURES
    from ..figures.front import Point

    at = {name: 7 + i for i, name in enumerate(FIGURES)}
    status = 7 + len(FIGURES)
    points, other = [], []
    for row in rows:
        if row[status] == "solved":
            points.append(Point(row[1], row[3], row[2], row[4], row[at["p_goal"]], row[at["expected_net"]],
                                row[at["expected_spins"]]))
        else:
            other.append(row)
    return points, other


def report(args: argparse.Namespace, grid: Any, rows: list[tuple[Any, ...]], limit: float | None) -> int:
    from ..figures import front as fronts

    points, unsolved = points_of(rows)
    if not points:
        raise CommandError("no setting of the grid could be solved: " + "; ".join(
            sorted({str(row[-1]) for row in unsolved})[:3]))
    flags = fronts.on_front(points)
    yours = {goal: fronts.advised(points, goal, args.max_loss, args.mode, args.prefer) for goal in grid.goals}
    setting = Setting(args.balance, grid.goals[0], args.max_loss, mode=args.mode,
                      table_limit=None if args.mode == SIMULATOR else limit, wheel=args.wheel,
                      round_seconds=args.round_seconds)
    ceilings = best_possible(grid, setting, args.max_memory)
    if args.json:
        print_json(as_json(args, grid, points, flags, yours, ceilings, limit))
    elif args.csv:
        print_csv(("goal", "base_unit", "max_loss", "mode", "p_goal", "expected_net", "expected_spins", "on_front",
                   "yours"),
                  [(p.goal, p.base_unit, p.max_loss, p.mode, p.p_goal, p.expected_net, p.expected_spins, f,
                    p == yours[p.goal]) for p, f in zip(points, flags)])
    else:
        print_text(args, grid, points, flags, yours, ceilings, unsolved)
    if args.plot is not None:
        from ..figures.front_plot import draw_front

        try:
            draw_front(args.plot, points, flags, yours, ceilings, setting)
        except (OSError, ValueError) as error:
            raise CommandError(f"the plot could not be drawn: {error}") from None
        print(f"plot: {args.plot}", file=sys.stderr if args.json or args.csv else sys.stdout)
    return Status.OK


class Ceiling(NamedTuple):
    """The best any betting can do at one loss limit (trevalle best)."""

    goal: float
    max_loss: float
    p_goal: float
    expected_net: float


def best_possible(grid: Any, setting: Setting, max_memory: int | None = None) -> dict[float, list[Ceiling]]:
    """Per goal, the best any betting can do at the grid's largest loss limit
    (a ceiling over every point: more room to lose never lowers it) and at
    the player's; none where it cannot be solved."""
    from ..figures.best import best_possible as best

    out: dict[float, list[Ceiling]] = {}
    for goal in grid.goals:
        out[goal] = []
        for loss in dict.fromkeys((max(grid.max_losses), setting.max_loss)):
            try:
                play = best(dataclasses.replace(setting, goal=goal, max_loss=loss), max_memory=max_memory)
            except ValueError:
                continue
            if play is not None:
                out[goal].append(Ceiling(goal, loss, play["p_goal"], play["expected_net"]))
    return out


def as_json(args: argparse.Namespace, grid: Any, points: list[Any], flags: list[bool], yours: dict[float, Any],
            ceilings: dict[float, list[Ceiling]], limit: float | None) -> dict[str, Any]:
    return {
        "schema": SCHEMA,
        "setting": {"balance": args.balance, "goals": list(grid.goals), "units": list(grid.units),
                    "max_losses": list(grid.max_losses), "modes": list(grid.modes), "table_limit": limit,
                    "wheel": args.wheel, "round_seconds": args.round_seconds,
                    "yours": {"max_loss": args.max_loss, "mode": args.mode, "prefer": args.prefer}},
        "best_possible": [c._asdict() for listed in ceilings.values() for c in listed],
        "points": [{"goal": p.goal, "base_unit": p.base_unit, "max_loss": p.max_loss, "mode": p.mode,
                    "p_goal": p.p_goal, "expected_net": p.expected_net, "expected_spins": p.expected_spins,
                    "on_front": f, "yours": p == yours[p.goal]} for p, f in zip(points, flags)],
    }


def named(p: Any) -> str:
    return f"base unit {show(p.base_unit)}, loss limit {show(p.max_loss)}, {p.mode}"


def print_text(args: argparse.Namespace, grid: Any, points: list[Any], flags: list[bool], yours: dict[float, Any],
               ceilings: dict[float, list[Ceiling]], unsolved: list[tuple[Any, ...]]) -> None:
    from ..commands.advise import duration
    from ..figures import front as fronts

    say(f"The settings worth playing on a balance of {show(args.balance)}: of {len(grid.units)} base units x"
          f" {len(grid.max_losses)} loss limits x {len(grid.modes)} modes, solved exactly, those that no other"
          " beats on both the chance of the goal and the expected loss per session.")
    for goal in grid.goals:
        here = [(p, f) for p, f in zip(points, flags) if p.goal == goal]
        front = sorted((p for p, f in here if f), key=lambda p: (-p.p_goal, p.loss))
        mine = yours[goal]
        print()
        print(f"Goal {show(goal)}: {len(front)} of {len(here)} settings on the front")
        rows = [("base unit", "loss limits", "modes", "goal", "expected loss", "spins", "time", "")]
        # Settings of one base unit with the same figures are one row.
        same: dict[tuple[Any, ...], list[Any]] = {}
        for p in front:
            same.setdefault((p.base_unit, p.p_goal, p.expected_net, p.expected_spins), []).append(p)
        for (unit, chance, net, spins), group in same.items():
            rows.append((show(unit), ", ".join(show(x) for x in dict.fromkeys(p.max_loss for p in group)),
                         ", ".join(dict.fromkeys(p.mode for p in group)), f"{100 * chance:.2f}%", format_money(-net),
                         f"{spins:.1f}", duration(spins * args.round_seconds),
                         "<- yours" if mine in group else ""))
        print_table(rows, right=[0, 3, 4, 5, 6])
        told = [f"{100 * c.p_goal:.2f}% with a loss limit of {show(c.max_loss)}" for c in ceilings.get(goal, [])]
        if told:
            say(f"The best any betting can do here (trevalle best): {'; '.join(told)}.", "  ")
        if mine is None:
            say(f"Your setting (loss limit {show(args.max_loss)}, {args.mode}) has no solved point on the grid.", "  ")
            continue
        beater = fronts.beaten_by(mine, points, flags)
        where = ("on the front" if beater is None else
                 f"beaten by {named(beater)} ({100 * beater.p_goal:.2f}% and an expected loss of"
                 f" {format_money(beater.loss)})")
        say(f"Your setting, advise's pick (--prefer {args.prefer}) at loss limit {show(args.max_loss)} and"
            f" {args.mode}: {named(mine)}"
            f" ({100 * mine.p_goal:.2f}%, expected loss {format_money(mine.loss)}): {where}.", "  ")
    if unsolved:
        print()
        say(f"{len(unsolved)} setting(s) of the grid are left out: "
              + "; ".join(sorted({f'{row[-2]}: {row[-1]}' for row in unsolved})[:3]))
