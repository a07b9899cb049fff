"""`trevalle bankroll`: what playing a setting session after session does to
a bankroll, exactly, for one or several base units.

For each base unit the engine gives the exact distribution of one session's
net result; the bankroll walk (figures/bankroll.py) turns it into the chance of the
target before ruin, the expected number of sessions until one of the two,
and the bankroll after every session up to --sessions (with the chance of
having been ruined by then). With --max-ruin it also gives, per base unit,
the least bankroll whose chance of ruin within --sessions stays within the
bound, and with --bankroll the largest base unit that keeps within it at
that bankroll. The text report shows them; --json and --csv print them as
data, --plot draws the fan chart.
Everything is computed before anything is written, so bad input writes
nothing.
"""
from __future__ import annotations

import argparse
import os
from typing import TYPE_CHECKING

from ..console.arguments import number, path, show, whole_number
from ..console.options import (data_forms, max_memory_option, money_options, play_options, positive, setting_from,
                               units_option)
from ..console.errors import CommandError, UsageError
from ..console.output import SCHEMA, percent, print_csv, print_json, print_table, say
from ..console.progress import LONG_RUN_SECONDS, forecast_text, tell, work_progress
from ..host.money import format_money, to_cents
from ..modules import importing
from ..setting import SIMULATOR

if TYPE_CHECKING:
    from ..figures.bankroll import Walk

DEFAULT_BANKROLL = 1000
DEFAULT_SESSIONS = 365
SHOWN_AFTER = (7, 30)  # the report's columns, with --sessions itself
NO_TARGET = "none"


def chance(text: str) -> float:
    """A chance: "1%" or 0.01, above 0 and below 1."""
    cleaned = text.strip()
    value = number(cleaned[:-1]) / 100 if cleaned.endswith("%") else number(cleaned)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a chance above 0 and below 1 (such as 1% or 0.01), got {text!r}")
    return float(value)


def target_amount(text: str) -> str | int | float:
    """A target: a number, or "none" for a bankroll that plays until ruin."""
    if text.strip().lower() == NO_TARGET:
        return NO_TARGET
    try:
        return number(text)
    except argparse.ArgumentTypeError as error:
        raise argparse.ArgumentTypeError(f"{error}; a target is an amount, or {NO_TARGET} to play until ruin"
                                         ) from None


def add_arguments(bankroll: argparse.ArgumentParser) -> None:
    """The `bankroll` command's options."""
    from ..figures.bankroll import MAX_SESSIONS

    bankroll.add_argument("--bankroll", type=number, default=None,
                          help=f"the money the sessions are played from (default: {DEFAULT_BANKROLL})")
    bankroll.add_argument("--target", type=target_amount, default=None,
                          help="stop once the bankroll reaches it; none: play until ruin (default: twice the"
                          " bankroll; with --max-ruin, none)")
    bankroll.add_argument("--max-ruin", type=chance, default=None, metavar="CHANCE",
                          help="also give per base unit the least bankroll whose chance of ruin within --sessions"
                          " is at most this (1%% or 0.01); with --bankroll, the largest base unit within it")
    bankroll.add_argument("--sessions", type=lambda text: whole_number(text, 1, MAX_SESSIONS, "--sessions is"),
                          default=DEFAULT_SESSIONS, help="follow the bankroll over this many sessions"
                          " (default: %(default)s)")
    bankroll.add_argument("--per-day", type=number, default=None,
                          help="sessions played a day: also tell the expected days (default: no days)")
    money_options(bankroll)
    units = bankroll.add_mutually_exclusive_group()
    units.add_argument("--base-unit", type=number, metavar="UNIT", help="one base unit")
    units_option(units, "base units to compare")
    play_options(bankroll, simulator=True)
    max_memory_option(bankroll)
    data_forms(bankroll)
    bankroll.add_argument("--plot", type=path, metavar="FILE", help="draw the bankroll's fan chart into this PNG file")


def checked(args: argparse.Namespace) -> tuple[list[float], float | None]:
    """The base units and the target (None: none), after the checks that need no engine;
    the session's setting is left in `args.setting`."""
    args.setting = setting_from(args)
    args.bankroll_given = args.bankroll is not None
    if args.bankroll is None:
        args.bankroll = DEFAULT_BANKROLL
    units = [args.base_unit] if args.base_unit is not None else args.units
    for unit in units:
        positive(unit, "--base-unit" if args.base_unit is not None else "every base unit in --units")
    if args.per_day is not None:
        positive(args.per_day, "--per-day")
    if args.target is None:
        target = None if args.max_ruin is not None else 2 * args.bankroll
    else:
        target = None if args.target == NO_TARGET else args.target
    if args.bankroll < args.balance:
        raise UsageError(f"--bankroll {show(args.bankroll)} is below one session's balance {show(args.balance)}")
    if target is not None and target <= args.bankroll:
        raise UsageError(f"--target {show(target)} is not above the bankroll {show(args.bankroll)}")
    # The walk moves the bankroll in hundredths.
    for option, amount in (("--bankroll", args.bankroll), ("--target", target), ("--balance", args.balance)):
        try:
            if amount is not None:
                to_cents(amount, option)
        except ValueError as error:
            raise UsageError(str(error)) from None
    if args.plot is not None and not args.plot.strip():
        raise UsageError("--plot is empty")
    return units, target


def run(args: argparse.Namespace) -> int:
    units, target = checked(args)
    # The walk's linear algebra is on blocks of a few hundred rows: the
    # BLAS's threads would only wait for each other there.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    with importing("trevalle_exact"):
        from ..figures import exact
    from ..figures.bankroll import WalkTooLarge, bankroll_for_max_ruin, grid, walk_cost, walk_on
    from ..figures.eligibility import not_played, play_table

    # A base unit the table cannot play is refused as advise refuses it.
    table = play_table(args.wheel, args.setting.table_limit) if args.mode != SIMULATOR else None
    for unit in units:
        reason = not_played(unit, args.balance, args.goal, args.max_loss, table)
        if reason is not None:
            raise UsageError(f"base unit {show(unit)} cannot be played: {reason}")
    settings = [args.setting.engine_arguments(unit) for unit in units]
    try:
        forecasts = [exact.estimate_size(**setting, distribution=True) for setting in settings]
    except ValueError as error:
        raise UsageError(str(error)) from None
    budget = exact.memory_budget(args.max_memory)
    for unit, forecast in zip(units, forecasts):
        if budget is not None and forecast["bytes"] > budget:
            raise CommandError(f"base unit {show(unit)}: "
                               + exact.over_budget("its session distribution", forecast["bytes"], args.max_memory))
    seconds = sum(f["seconds"] for f in forecasts)
    if seconds > LONG_RUN_SECONDS:
        tell(f"the sessions' distributions: {forecast_text(seconds, max(f['bytes'] for f in forecasts), 1)}")

    walks = []
    needed: dict[float, float | None] = {}
    with work_progress("bankroll", seconds) as bar:
        for unit, setting, forecast in zip(units, settings, forecasts):
            bar.describe(f"base unit {show(unit)}: the session's distribution")
            try:
                with bar.stage(forecast["seconds"], forecast["work"]) as told:
                    d = exact.distribution(**setting, max_memory=args.max_memory, progress=told)
            except exact.SettingTooLarge as error:
                raise CommandError(f"base unit {show(unit)}: {exact.refusal(error)}") from None
            except ValueError as error:
                raise UsageError(f"base unit {show(unit)}: {error}") from None
            try:
                g = grid(d["net"], d["probability"], session_balance=args.balance, bankroll=args.bankroll,
                         target=target)
            except ValueError as error:
                raise UsageError(f"base unit {show(unit)}: {error}") from None
            cost = walk_cost(g, args.sessions)
            if budget is not None and cost.bytes > budget:
                raise CommandError(f"base unit {show(unit)}: "
                                   + exact.over_budget("the bankroll walk", cost.bytes, args.max_memory))
            if cost.seconds > LONG_RUN_SECONDS:
                bar.note(f"base unit {show(unit)}: the bankroll walk: {forecast_text(cost.seconds, cost.bytes, 1)}")
            bar.grow(cost.seconds)
            bar.describe(f"base unit {show(unit)}: the bankroll walk")
            try:
                with bar.stage(cost.seconds, cost.seconds) as told:
                    walk = walk_on(g, args.sessions, args.bankroll, has_target=target is not None, budget=budget,
                                   progress=told)
            except WalkTooLarge as error:
                raise CommandError(f"base unit {show(unit)}: "
                                   + exact.over_budget("the bankroll walk", error.bytes, args.max_memory)) from None
            if args.max_ruin is not None:
                try:
                    needed[unit] = bankroll_for_max_ruin(d["net"], d["probability"], session_balance=args.balance,
                                                         target=target, sessions=args.sessions,
                                                         max_ruin=args.max_ruin)
                except ValueError as error:
                    raise UsageError(f"base unit {show(unit)}: {error}") from None
            walks.append((unit, walk))
    args.needed = needed

    chart = None
    if args.plot is not None:
        try:
            chart = draw(args, walks, target)
        except OSError as error:
            raise CommandError(f"cannot write the chart {args.plot}: {error.strerror or error}") from None
    if args.json:
        print_json(as_json(args, walks, target))
    elif args.csv:
        print_as_csv(args, walks)
    else:
        print_text(args, walks, target, chart)
    return 0


def draw(args: argparse.Namespace, walks: list[tuple[float, Walk]], target: float | None) -> str:
    from ..figures.bankroll_chart import draw_fan

    goal = "no target" if target is None else f"target {format_money(target)}"
    title = (f"Bankroll {format_money(args.bankroll)}, {goal}, over {args.sessions} sessions\nsessions of"
             f" {args.setting.money_text()}\n{args.setting.play_text()}")
    return draw_fan(args.plot, [(show(u), w) for u, w in walks], bankroll=args.bankroll, target=target,
                    ruin_below=args.balance, title=title, currency="the table's currency")


def largest_within(args: argparse.Namespace, walks: list[tuple[float, Walk]]) -> float | None:
    """The largest base unit whose chance of ruin within --sessions at the
    given --bankroll is at most --max-ruin (None: none is)."""
    within = [unit for unit, w in walks if w.after[-1].p_ruined <= args.max_ruin]
    return max(within) if within else None


def as_json(args: argparse.Namespace, walks: list[tuple[float, Walk]], target: float | None) -> dict[str, object]:
    more: dict[str, object] = {}
    if args.max_ruin is not None and args.bankroll_given:
        more["largest_unit_within_max_ruin"] = largest_within(args, walks)
    return {
        "schema": SCHEMA,
        "setting": {"bankroll": args.bankroll, "target": target, "sessions": args.sessions,
                    "sessions_per_day": args.per_day, "balance": args.balance, "goal": args.goal,
                    "max_loss": args.max_loss, "mode": args.mode, "table_limit": args.setting.table_limit,
                    "wheel": args.wheel, "max_ruin": args.max_ruin},
        "units": [
            {"base_unit": unit, "p_target": w.p_target, "p_ruin": w.p_ruin,
             "expected_sessions": w.expected_sessions,
             **({"bankroll_for_max_ruin": args.needed[unit]} if args.max_ruin is not None else {}),
             "after": [a._asdict() for a in w.after]}
            for unit, w in walks
        ],
        **more,
    }


def shown_after(args: argparse.Namespace) -> list[int]:
    return sorted({n for n in SHOWN_AFTER if n < args.sessions} | {args.sessions})


def print_as_csv(args: argparse.Namespace, walks: list[tuple[float, Walk]]) -> None:
    points = shown_after(args)
    header = ["base_unit", "p_target", "p_ruin", "expected_sessions", "expected_days"]
    if args.max_ruin is not None:
        header.append("bankroll_for_max_ruin")
    for n in points:
        header += [f"median_{n}", f"p05_{n}", f"p95_{n}", f"p_ahead_{n}", f"p_ruined_{n}"]
    rows = []
    for unit, w in walks:
        row = [unit, w.p_target, w.p_ruin, w.expected_sessions,
               None if args.per_day is None else w.expected_sessions / args.per_day]
        if args.max_ruin is not None:
            row.append(args.needed[unit])
        for n in points:
            a = w.after[n - 1]
            row += [a.median, a.p05, a.p95, a.p_ahead, a.p_ruined]
        rows.append(row)
    print_csv(header, rows)


def print_text(args: argparse.Namespace, walks: list[tuple[float, Walk]], target: float | None,
               chart: str | None) -> None:
    goal = "no target" if target is None else f"target {format_money(target)}"
    say(f"Bankroll {format_money(args.bankroll)}, {goal}: sessions of {args.setting.money_text()};"
        f" {args.setting.play_text()}.")
    stops = "until ruin" if target is None else "and stops at the target"
    say(f"Each session takes its balance from the bankroll and returns its final balance; the bankroll"
        f" plays while it holds {format_money(args.balance)} (ruin below that) {stops}.")
    say("Exact figures, from each session's exact distribution of net results.")
    print()
    rows = [["base unit", "target before ruin", "ruin first", "expected sessions"]]
    if args.per_day is not None:
        days = "1 session a day" if args.per_day == 1 else f"{show(args.per_day)} sessions a day"
        rows[0].append(f"expected days ({days})")
    if args.max_ruin is not None:
        rows[0].append(f"bankroll for ruin <= {percent(args.max_ruin)} in {args.sessions}")
    for unit, w in walks:
        rows.append([show(unit), "-" if w.p_target is None else percent(w.p_target), percent(w.p_ruin),
                     f"{w.expected_sessions:.1f}"])
        if args.per_day is not None:
            rows[-1].append(f"{w.expected_sessions / args.per_day:.1f}")
        if args.max_ruin is not None:
            needed = args.needed[unit]
            rows[-1].append("none below the target" if needed is None else format_money(needed))
    print_table(rows, right=range(1, len(rows[0])))
    if args.max_ruin is not None:
        print()
        say(f"bankroll for ruin <= {percent(args.max_ruin)}: the least bankroll (on the walk's grid of amounts)"
            f" whose chance of being ruined within {args.sessions} sessions is at most {percent(args.max_ruin)}"
            + ("." if target is None else f", stopping at the target {format_money(target)}; before a fixed"
               " target the ruin has a floor that no bankroll passes, hence 'none'."))
        if args.bankroll_given:
            largest = largest_within(args, walks)
            say(f"With a bankroll of {format_money(args.bankroll)}, " +
                (f"no base unit keeps the ruin within {args.sessions} sessions at most {percent(args.max_ruin)}."
                 if largest is None else f"the largest base unit whose ruin within {args.sessions} sessions is"
                 f" at most {percent(args.max_ruin)} is {show(largest)}."))
    print()
    say("Bankroll after so many sessions: median [5% .. 95%], the chance of being ahead of the start"
        " (a stopped bankroll counts as it stopped) and of having been ruined by then:")
    points = shown_after(args)
    rows = [["base unit"]]
    for n in points:
        rows[0] += [f"after {n}", "ahead", "ruined"]
    for unit, w in walks:
        cells = [show(unit)]
        for n in points:
            a = w.after[n - 1]
            cells += [f"{format_money(a.median)} [{format_money(a.p05)} .. {format_money(a.p95)}]",
                      percent(a.p_ahead), percent(a.p_ruined)]
        rows.append(cells)
    print_table(rows, right=range(1, len(rows[0])))
    if chart is not None:
        print()
        print(f"chart: {chart}")
