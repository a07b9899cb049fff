"""`trevalle advise`: which base unit to play, as a decision report.

For every candidate the exact engine solves the game the player will play
(the mode and the table's limit): the chance of reaching the goal, of
stopping at the loss limit and at the table limit, the expected net result,
the average loss of a session that misses the goal, the expected spins, the
time at the table and the expected loss per hour. The advice is the
candidate with the best of those figures by the rule of `--prefer`, decided
on the figures as they are shown; when another candidate gives up little
chance for a clearly smaller loss or time, one line says so.

The module's own base-unit search still runs as the host runs it; its
estimate (what the host shows) measures another game, the module's
simulator with its own progression and no table limit, and has its own part
of the report. `SimulatorTally` reads the estimate of each candidate on the
way.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import sys
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

from ..console.arguments import chosen_seed, path, show
from ..console.errors import CommandError, Status, UsageError
from ..console import progress as bars
from ..console.options import (data_forms, max_memory_option, money_options, play_options, positive, prefer_option,
                               round_seconds_option, setting_from, table_options, units_option)
from ..console.output import SCHEMA, messages_to_stderr, percent, print_csv, print_json, print_table, say
from ..console.progress import progress
from ..figures.advice import Advice, Candidate, Played, advise, played, simulator_setting, solve
from ..figures.eligibility import not_played, search_skips
from ..figures.estimates import SESSIONS, SimulatorTally, wilson_interval
from ..host.host import SimHost
from ..host.host_modules import attached, registered
from ..host.money import format_money
from ..host.wheel import house_edge
from ..modules import importing, rebound
from ..setting import MODE_MEANING, SIMULATOR, Setting

# Rough speed of the estimates against the simulated table, for the warning
# given before a long run: spins per second, plus a cost per session.
SPINS_PER_SECOND = 2.5e7
SECONDS_PER_SESSION = 2e-6
LONG_RUN_SECONDS = 5


def add_arguments(parser: argparse.ArgumentParser) -> None:
    units_option(parser, "candidate base units")
    money_options(parser)
    play_options(parser)
    round_seconds_option(parser)
    prefer_option(parser)
    parser.add_argument("--plot", type=path, metavar="FILE",
                        help="also draw the chance and the expected loss of the candidates into FILE (PNG)")
    table_options(parser)
    max_memory_option(parser)
    data_forms(parser)


class Request(NamedTuple):
    """What advise is asked, typed: the setting and the command's own choices."""

    setting: Setting
    units: list[float]
    prefer: str
    seed: int
    casino: str
    table: str | None
    currency: str
    plot: str | None
    form: str  # text, json or csv
    max_memory: int | None = None  # bytes one exact solve may take (None: the engine's default)


def run(args: argparse.Namespace) -> int:
    setting = setting_from(args)
    for unit in args.units:
        positive(unit, "every base unit in --units")
    form = "json" if args.json else "csv" if args.csv else "text"
    request = Request(setting, list(args.units), args.prefer, chosen_seed(args.seed), args.casino, args.table,
                      args.currency, args.plot, form, args.max_memory)
    return advise_command(request)


def load_engine() -> tuple[Any, str | None]:
    """The exact engine's wrapper, or None and why not."""
    try:
        from ..figures import exact
    except ImportError as error:
        return None, f"the exact engine is not available in this installation ({error.name or error})"
    return exact, None


def advise_command(request: Request) -> int:
    setting = request.setting
    assert setting.table_limit is not None  # advise plays the live modes, which have one
    try:
        host = SimHost(casino=request.casino, table_name=request.table, currency=request.currency,
                       wheel=setting.wheel, seed=request.seed, base_units=request.units,
                       max_dozen=setting.table_limit)
    except ValueError as error:
        raise UsageError(str(error)) from None

    candidates = []
    for unit in request.units:
        candidates.append(Candidate(unit, search_skips(unit, setting.balance, setting.goal, setting.max_loss),
                                    not_played(unit, setting.balance, setting.goal, setting.max_loss,
                                               host.table)))

    engine, engine_note = load_engine()
    if engine is not None:
        # The text shows neither the quantiles of the session length (most of a small
        # solve's work) nor the losing run.
        every = request.form != "text"
        candidates = exact_figures(engine, candidates, setting, request.max_memory, lengths=every, runs=every)
    else:
        candidates = [c._replace(exact_note=engine_note) if c.reason is None else c for c in candidates]
    warn_if_long(candidates, engine is not None)

    estimated = [i for i, c in enumerate(candidates) if c.search_reason is None]
    estimates, search_pick, search_best = run_search(host, [candidates[i].base_unit for i in estimated], setting,
                                                     request.form != "text")
    for i, estimate in zip(estimated, estimates or []):
        candidates[i] = candidates[i]._replace(estimate=estimate)
    advice = advise(candidates, search_pick, search_best, setting, request.prefer, engine)
    best = best_possible(setting) if engine is not None else None

    if request.form == "json":
        print_json(as_json(candidates, advice, request, best))
    elif request.form == "csv":
        print_as_csv(candidates, engine, setting)
    else:
        print_text(candidates, advice, request, host, estimates is not None, best)
    drawn = [(c.base_unit, p) for c in candidates if c.reason is None and (p := played(c, setting)) is not None]
    if request.plot is not None and not drawn:
        print(f"note: no plot drawn in {request.plot}: no candidate that can be played has exact figures",
              file=sys.stderr)
    if request.plot is not None and drawn:
        from ..figures.advice_plot import draw_advice

        try:
            draw_advice(request.plot, drawn, advice.base_unit, setting, host.currency)
        except (OSError, ValueError) as error:
            raise CommandError(f"the plot could not be drawn: {error}") from None
        print(f"plot: {request.plot}", file=sys.stderr if request.form != "text" else sys.stdout)
    return Status.OK if advice.base_unit is not None else Status.FAILED


def solved_setting(candidate: Candidate, setting: Setting) -> Setting | None:
    """The game whose exact figures the candidate gets: the one played; for a
    candidate only the module's search plays, the search's own progression,
    which tells how long its estimate takes; none for the others."""
    if candidate.reason is None:
        return setting
    return simulator_setting(setting) if candidate.search_reason is None else None


def exact_figures(engine: Any, candidates: list[Candidate], setting: Setting,
                  max_memory: int | None = None, lengths: bool = True, runs: bool = True) -> list[Candidate]:
    """Every candidate with the engine's figures (`lengths`: with the
    quantiles of the session length; `runs`: with the losing run). A short run solves the candidates on
    threads at once (the engine gives up the interpreter lock); a run forecast
    to take long says so first and solves them one after the other, a bar
    moving with the solves' work on a terminal."""
    games = [solved_setting(c, setting) for c in candidates]
    forecasts = []
    for c, game in zip(candidates, games):
        try:
            forecasts.append(None if game is None else engine.estimate_size(**game.engine_arguments(c.base_unit)))
        except ValueError:  # the solve says why
            forecasts.append(None)
    seconds = sum(f["seconds"] for f in forecasts if f is not None)
    if seconds > bars.LONG_RUN_SECONDS:
        largest = max(f["bytes"] for f in forecasts if f is not None)
        threads = max(f["threads"] for f in forecasts if f is not None)
        bars.tell(f"exact figures: {bars.forecast_text(seconds, largest, threads)}")

    def solved(c: Candidate, game: Setting, told: Any = None, allowed: int | None = max_memory) -> Candidate:
        figures, note = solve(engine, c.base_unit, game, allowed, told, lengths, runs)
        if game is not setting:
            return c._replace(search_exact=figures)
        try:
            flat = engine.flat(**setting.engine_arguments(c.base_unit))
        except (ValueError, MemoryError):
            flat = None  # the note of the figures tells why, should those fail too
        return c._replace(exact=figures, exact_note=note, flat=flat)

    if seconds <= bars.LONG_RUN_SECONDS:
        # Side by side, the solves share the budget.
        budget = engine.memory_budget(max_memory)
        share = None if budget is None else max(1, budget // max(1, len(candidates)))
        with concurrent.futures.ThreadPoolExecutor(max(1, len(candidates))) as pool:
            try:
                return list(pool.map(lambda cg: cg[0] if cg[1] is None else solved(cg[0], cg[1], None, share),
                                     zip(candidates, games)))
            except KeyboardInterrupt:
                # Ctrl+C reaches this thread only: the solves on the pool's threads are
                # stopped too, so that leaving the pool does not wait for them to end.
                pool.shutdown(wait=False, cancel_futures=True)
                engine.interrupt_solves()
                raise
    done = []
    with bars.work_progress("exact figures", seconds) as bar:
        for c, game, forecast in zip(candidates, games, forecasts):
            if game is None:
                done.append(c)
                continue
            bar.describe(f"exact figures for base unit {show(c.base_unit)}")
            work = (forecast["seconds"], forecast["work"]) if forecast is not None else (0.0, 1)
            with bar.stage(*work) as told:
                done.append(solved(c, game, told))
    return done


def best_possible(setting: Setting) -> dict[str, Any] | None:
    """The best any betting can do at this table (figures/best.py), on the
    simulated table's smallest chip as the grid; None when the grid cannot
    hold the amounts."""
    from ..figures.best import best_possible as best

    try:
        return best(setting)
    except (ValueError, MemoryError):
        return None


FLAT_KEYS = ("p_goal", "expected_net", "expected_spins")


def flat_figures(c: Candidate) -> dict[str, float] | None:
    return None if c.flat is None else {k: c.flat[k] for k in FLAT_KEYS}


def warn_if_long(candidates: list[Candidate], have_engine: bool) -> None:
    """Says up front when the module's estimates will take long, from the
    exact expected spins of each estimated candidate (for a candidate the
    player can play, those of the player's progression: close to the
    search's own, and no second solve)."""
    estimated = [c for c in candidates if c.search_reason is None]
    sized = [c.exact or c.search_exact for c in estimated]
    spins = sum(f["expected_spins"] for f in sized if f is not None) * SESSIONS
    seconds = spins / SPINS_PER_SECOND + SECONDS_PER_SESSION * SESSIONS * len(estimated)
    if seconds > LONG_RUN_SECONDS:
        print(f"note: the module's estimates will draw about {spins:.3g} spins, about"
              f" {duration(seconds)} of work", file=sys.stderr)
    unsized = [c for c, f in zip(estimated, sized) if f is None]
    if have_engine and unsized:
        print(f"note: how long the estimates for base unit(s) {', '.join(show(c.base_unit) for c in unsized)}"
              f" take cannot be told in advance; they may take long", file=sys.stderr)


def duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds >= 86400 * 365:
        return f"{seconds / (86400 * 365):.3g} years"
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}"


def run_search(host: SimHost, units: list[float], setting: Setting,
               data_form: bool) -> tuple[list[float] | None, Any, float]:
    """Runs the module's search; returns its estimates per unit as fractions
    (None when they could not be read), its pick and its pick's estimate."""
    steps = {"last": 0}
    with progress(SESSIONS * len(units), "estimating", unit="session") as bar:
        def on_start(index: int) -> None:
            steps["last"] = 0
            if index < len(units):
                bar.describe(f"base unit {show(units[index])} ({index + 1}/{len(units)})")

        def on_progress(index: int, done: int) -> None:
            bar.advance(done - steps["last"])
            steps["last"] = done

        with registered(host) as modules, messages_to_stderr(data_form), bar.printing():
            with importing("Trevalle"):
                import Trevalle as strategy
            tally = SimulatorTally(strategy.Trevalle_Simulator, units, on_start=on_start, on_progress=on_progress)
            with attached(strategy, host, modules), rebound(strategy, "Trevalle_Simulator", tally):
                try:
                    pick, best = strategy.Trevalle_Optimal_Base_Unit(
                        host.casino, host.table_name, host.currency, setting.balance, setting.goal,
                        setting.max_loss)
                except BrokenPipeError:
                    raise
                except Exception as error:
                    raise CommandError(f"the base-unit search failed: {type(error).__name__}: {error}") from None
    estimates = tally.estimates()
    if estimates and max(estimates) != best:
        estimates = None  # what we counted is not what the search chose from
    return (None if estimates is None else [e / 100 for e in estimates]), pick, best / 100


# -- the forms ----------------------------------------------------------------------
def interval(c: Candidate) -> list[float] | None:
    """The estimate's 95% interval as fractions."""
    if c.estimate is None:
        return None
    low, high = wilson_interval(100 * c.estimate)
    return [low / 100, high / 100]


def derived(c: Candidate, setting: Setting) -> dict[str, float | None]:
    """The report's figures beyond the engine's, by the names JSON and CSV give them."""
    p = played(c, setting)
    return {"loss_when_missed": None if p is None else p.loss_when_missed,
            "table_hours": None if p is None else p.hours,
            "loss_per_hour": None if p is None else p.loss_per_hour}


def as_json(candidates: list[Candidate], advice: Advice, request: Request,
            best: dict[str, Any] | None = None) -> dict[str, Any]:
    s = request.setting
    return {
        "schema": SCHEMA,
        "setting": {"balance": s.balance, "goal": s.goal, "max_loss": s.max_loss, "mode": s.mode,
                    "table_limit": s.table_limit, "wheel": s.wheel, "round_seconds": s.round_seconds,
                    "seed": request.seed, "prefer": request.prefer},
        "candidates": [
            {"base_unit": c.base_unit, "playable": c.reason is None, "reason": c.reason, "exact": c.exact,
             **derived(c, s), "flat": flat_figures(c), "estimate": c.estimate, "estimate_interval": interval(c)}
            for c in candidates
        ],
        "estimate": {"sessions": SESSIONS, "mode": SIMULATOR, "table_limit": None},
        "advice": {"base_unit": advice.base_unit, "rule": advice.rule, "tie": advice.tie, "why": advice.why,
                   "alternative": None if advice.alternative is None else
                   {"base_unit": advice.alternative.base_unit, "line": advice.alternative.line},
                   "search_pick": advice.search_pick,
                   "best_possible": None if best is None else
                   {"p_goal": best["p_goal"], "expected_net": best["expected_net"], "policy": best["policy"]}},
    }


def print_as_csv(candidates: list[Candidate], engine: Any, setting: Setting) -> None:
    # The engine's figures, by the names and in the order of its interface.
    figures = engine.FIGURES if engine is not None else ()
    extra = ("loss_when_missed", "table_hours", "loss_per_hour")
    header = ("base_unit", "playable", "reason", *(f"exact_{k}" for k in figures), *extra,
              *(f"flat_{k}" for k in FLAT_KEYS), "estimate", "estimate_low", "estimate_high")
    rows = []
    for c in candidates:
        exact = c.exact or {}
        more = derived(c, setting)
        flat = flat_figures(c) or {}
        rows.append((c.base_unit, c.reason is None, c.reason, *(exact.get(k) for k in figures),
                     *(more[k] for k in extra), *(flat.get(k) for k in FLAT_KEYS), c.estimate,
                     *(interval(c) or (None, None))))
    print_csv(header, rows)


class Column(NamedTuple):
    heading: str
    cell: Callable[[Played], str]
    right: bool = True


def money_or_dash(value: float | None) -> str:
    return "-" if value is None else format_money(value)


COLUMNS = (
    Column("goal", lambda p: percent(p.p_goal)),
    Column("loss limit", lambda p: percent(p.p_loss_limit)),
    Column("table limit", lambda p: percent(p.p_table_limit)),
    Column("loss", lambda p: format_money(-p.net)),
    Column("loss if missed", lambda p: money_or_dash(p.loss_when_missed)),
    Column("spins", lambda p: f"{p.spins:.1f}"),
    Column("time", lambda p: duration(p.hours * 3600)),
    Column("loss/hour", lambda p: money_or_dash(p.loss_per_hour)),
    Column("stake 1/100", lambda p: money_or_dash(p.largest_stake)),
)


# The columns a narrow terminal keeps (indices into the table's row).
NARROW = (0, 1, 2, 4, 7)


def print_text(candidates: list[Candidate], advice: Advice, request: Request, host: SimHost, read: bool,
               best: dict[str, Any] | None = None) -> None:
    setting = request.setting
    say(f"Base units for {setting.money_text()}; {setting.play_text()}; at {host.casino}, {host.table_name}"
        f" ({host.currency}); seed {request.seed}")
    print()
    print("The game you will play: exact figures per session")
    rows: list[Sequence[str]] = [("base unit", *(col.heading for col in COLUMNS), "flat: goal")]
    for c in candidates:
        p = played(c, setting)
        flat = "-" if c.flat is None else percent(c.flat["p_goal"])
        if p is not None:
            rows.append((show(c.base_unit), *(col.cell(p) for col in COLUMNS), flat))
        else:
            rows.append((show(c.base_unit), *(("-" if c.reason is not None else "n/a"),) * len(COLUMNS), flat))
    print_table(rows, right=[0, len(COLUMNS) + 1] + [i + 1 for i, col in enumerate(COLUMNS) if col.right], narrow=NARROW)
    if best is not None:
        say(f"The best any betting can do here: {percent(best['p_goal'])}, losing {format_money(-best['expected_net'])}"
            f" a session (one bet a spin, any bet of the table, stakes in steps of {show(best['grid'])}):"
            f" {best['policy']}.")
    print()
    edge = house_edge(setting.wheel)
    say(f"goal, loss limit, table limit: the chance that the session ends at each, computed exactly for"
        f" {setting.mode} play ({MODE_MEANING[setting.mode]}), {setting.table_limit_text()}.")
    say(f"loss: the expected loss per session, in {host.currency} (below 0: a gain); every setting loses on"
        f" average the house edge ({100 * edge:.2f}%) of what it stakes. loss if missed: the average loss of a"
        f" session that does not reach the goal.")
    say(f"spins, time: the expected spins per session and the time they take at {setting.round_seconds:g} s a"
        f" round (--round-seconds); loss/hour: the expected loss per hour at the table.")
    say("stake 1/100: the largest stake (both dozens, one spin) that 99 in 100 sessions stay within; 1 in 100"
        " sessions places more (- where the session has too many states to follow path by path). flat: goal:"
        " the chance of the goal with flat stakes instead, the first stake on"
        " the same two dozens every spin, with the same limits.")
    for c in candidates:
        if c.reason is not None:
            say(f"not advised: {show(c.base_unit)}: {c.reason}.")
    for note in sorted({c.exact_note for c in candidates if c.reason is None and c.exact_note}):
        say(f"exact figures n/a: {note}")
    print()
    if advice.base_unit is not None:
        say(f"Advice: play with a base unit of {show(advice.base_unit)}: {advice.why}")
    else:
        say(f"Advice: none: {advice.why}")
    if advice.alternative is not None:
        other = "--prefer loss" if request.prefer == "chance" else "--prefer chance"
        say(f"Trade-off: {advice.alternative.line} (the advice with {other}).")
    print()
    print_estimates(candidates, advice, read)


def print_estimates(candidates: list[Candidate], advice: Advice, read: bool) -> None:
    """The part of the report for the module's own estimate: another game."""
    say("The host's estimate: the module's own figure, another game")
    say(f"The host shows the module's estimate: the share of {SESSIONS} simulated sessions that reached the"
        f" goal, played with the simulator's own progression and no table limit, not the game above;"
        f" with its 95% Wilson interval.")
    rows: list[Sequence[str]] = [("base unit", "estimate", "95% interval")]
    for c in candidates:
        if c.estimate is not None:
            low, high = interval(c) or [0.0, 0.0]
            rows.append((show(c.base_unit), percent(c.estimate), f"{100 * low:.2f}-{100 * high:.2f}%"))
        else:
            mark = "-" if c.search_reason is not None else "n/a"
            rows.append((show(c.base_unit), mark, mark))
    print_table(rows, right=range(3))
    if not read:
        print("(The estimates per base unit could not be read from this build's search.)")
    say(advice.search_note)
