"""`trevalle advise`: which base unit to play, with the exact figures of
each candidate beside the strategy module's own estimate.

For every candidate the exact engine gives, for what the player will play
(the mode and the table's limit), the chance of reaching the goal, the
expected net result, total stake, spins and the chance that the table limit
ends the session. The module's own base-unit search still runs as the host
runs it; `SimulatorTally` reads its estimate of each candidate on the way.
The advice is the exactly best candidate; candidates within TIE_POINTS of
its chance are a tie, which the smallest expected loss decides.
"""
from __future__ import annotations

import sys
import textwrap
from typing import NamedTuple

from ..console.arguments import check_setting, chosen_seed, positive, show
from ..figures.eligibility import search_skips, table_refuses
from ..console.errors import CommandError, UsageError
from ..figures.estimates import SESSIONS, SimulatorTally, wilson_interval
from ..host.host import SimHost
from ..host.host_modules import attached, registered
from ..host.money import format_money
from ..console.output import messages_to_stderr, print_csv, print_json, print_table
from ..console.progress import progress
from ..modules import importing, rebound
from ..host.table import DEFAULT_CLOSED_SECONDS, DEFAULT_OPEN_SECONDS
from ..host.wheel import house_edge

TIE_POINTS = 0.1  # percentage points within which two chances are a tie
ROUND_SECONDS = DEFAULT_OPEN_SECONDS + DEFAULT_CLOSED_SECONDS  # one spin at the simulated table
# Rough speed of the estimates against the simulated table, for the warning
# given before a long run: spins per second, plus a cost per session.
SPINS_PER_SECOND = 2.5e7
SECONDS_PER_SESSION = 2e-6
LONG_RUN_SECONDS = 5
WIDTH = 100


class Candidate(NamedTuple):
    base_unit: object
    search_reason: str | None  # why the module's search does not estimate it
    reason: str | None  # why it is not advised (the search's reason first)
    exact: dict | None = None  # the engine's figures for the advised play
    exact_note: str | None = None  # why there are none
    estimate: float | None = None  # the module's estimate, percent
    search_exact: dict | None = None  # the engine's figures for the search's own progression


class Advice(NamedTuple):
    base_unit: object
    tie: list
    search_pick: object
    why: str
    search_note: str


def load_engine():
    """The exact engine's wrapper, or None and why not."""
    try:
        from ..figures import exact
    except ImportError as error:
        return None, f"the exact engine is not available in this installation ({error.name or error})"
    return exact, None


def solve(engine, unit, args, rule, max_dozen):
    """The engine's figures, or None and why there are none."""
    try:
        return engine.solve(base_unit=unit, initial_balance=args.balance, goal=args.goal,
                            max_loss=args.max_loss, rule=rule, wheel=args.wheel, max_dozen=max_dozen), None
    except engine.SettingTooLarge as error:
        return None, f"too large for the exact engine: {error}"
    except (ValueError, OverflowError, MemoryError) as error:
        return None, f"the exact engine refused it: {error}"


def cmd_advise(args) -> int:
    check_setting(args)
    balance, goal, max_loss, table_limit = args.balance, args.goal, args.max_loss, args.table_limit
    for unit in args.units:
        positive(unit, "every base unit in --units")
    data_form = args.json or args.csv
    seed = chosen_seed(args)
    try:
        host = SimHost(casino=args.casino, table_name=args.table, currency=args.currency,
                       wheel=args.wheel, seed=seed, base_units=args.units, max_dozen=table_limit)
    except ValueError as error:
        raise UsageError(str(error)) from None

    candidates = []
    for unit in args.units:
        search_reason = search_skips(unit, balance, goal, max_loss)
        candidates.append(Candidate(unit, search_reason, search_reason or table_refuses(unit, max_loss, host.table)))

    engine, engine_note = load_engine()
    if engine is not None:
        candidates = exact_figures(engine, candidates, args)
    else:
        candidates = [c._replace(exact_note=engine_note) if c.reason is None else c for c in candidates]
    warn_if_long(candidates, engine is not None)

    estimated = [i for i, c in enumerate(candidates) if c.search_reason is None]
    estimates, search_pick, search_best = run_search(host, [candidates[i].base_unit for i in estimated], args,
                                                     data_form)
    for i, estimate in zip(estimated, estimates or []):
        candidates[i] = candidates[i]._replace(estimate=estimate)
    advice = advise(candidates, search_pick, search_best, args, engine)

    if args.json:
        print_json(as_json(candidates, advice, args, seed))
    elif args.csv:
        print_as_csv(candidates, engine)
    else:
        print_text(candidates, advice, args, host, seed, estimates is not None)
    return 0


def exact_figures(engine, candidates: list[Candidate], args) -> list[Candidate]:
    """Every candidate with the engine's figures; on a terminal a bar names
    the candidate being solved."""
    done = []
    with progress(len(candidates), "exact figures", unit="unit") as bar:
        for c in candidates:
            bar.describe(f"exact figures for base unit {show(c.base_unit)}")
            done.append(with_exact(engine, c, args))
            bar.advance()
    return done


def with_exact(engine, candidate: Candidate, args) -> Candidate:
    """The engine's figures for what the player will play; for a candidate
    only the module's search plays, the figures of the search's own
    progression, which tell how long its estimate takes."""
    if candidate.reason is None:
        figures, note = solve(engine, candidate.base_unit, args, args.mode, args.table_limit)
        return candidate._replace(exact=figures, exact_note=note)
    if candidate.search_reason is None:
        figures, _ = solve(engine, candidate.base_unit, args, "estimate", None)
        return candidate._replace(search_exact=figures)
    return candidate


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


def run_search(host: SimHost, units: list, args, data_form: bool):
    """Runs the module's search; returns its estimates per unit (None when
    they could not be read), its pick and its pick's estimate."""
    steps = {"last": 0}
    with progress(SESSIONS * len(units), "estimating", unit="session") as bar:
        def on_start(index):
            steps["last"] = 0
            if index < len(units):
                bar.describe(f"base unit {show(units[index])} ({index + 1}/{len(units)})")

        def on_progress(index, done):
            bar.advance(done - steps["last"])
            steps["last"] = done

        with registered(host) as modules, messages_to_stderr(data_form):
            with importing("Trevalle"):
                import Trevalle as strategy
            tally = SimulatorTally(strategy.Trevalle_Simulator, units, on_start=on_start, on_progress=on_progress)
            with attached(strategy, host, modules), rebound(strategy, "Trevalle_Simulator", tally):
                try:
                    pick, best = strategy.Trevalle_Optimal_Base_Unit(
                        host.casino, host.table_name, host.currency, args.balance, args.goal, args.max_loss)
                except BrokenPipeError:
                    raise
                except Exception as error:
                    raise CommandError(f"the base-unit search failed: {type(error).__name__}: {error}") from None
    estimates = tally.estimates()
    if estimates and max(estimates) != best:
        estimates = None  # what we counted is not what the search chose from
    return estimates, pick, best


def percent(p) -> str:
    return f"{100 * p:.2f}%"


def advise(candidates: list[Candidate], search_pick, search_best, args, engine=None) -> Advice:
    playable = [c for c in candidates if c.reason is None]
    exact = [c for c in playable if c.exact is not None]
    setting = f"{args.mode} play with a table limit of {show(args.table_limit)} on a dozen"
    figures = {id(c): c.exact for c in exact if c.exact is not None}
    if exact and len(exact) == len(playable):
        best = max(figures[id(c)]["p_goal"] for c in exact)
        tie = [c for c in exact if figures[id(c)]["p_goal"] >= best - TIE_POINTS / 100]
        chosen = max(tie, key=lambda c: figures[id(c)]["expected_net"])  # the first of equals
        if len(tie) == 1:
            why = (f"{show(chosen.base_unit)} has the highest exact chance of reaching the goal"
                   f" ({percent(figures[id(chosen)]['p_goal'])}) for {setting}.")
        else:
            why = (f"{', '.join(show(c.base_unit) for c in tie)} are within {TIE_POINTS} points of the highest"
                   f" exact chance ({percent(best)}) for {setting}, a tie; of them {show(chosen.base_unit)}"
                   f" loses least on average ({format_money(figures[id(chosen)]['expected_net'])} per session).")
    elif estimated := [(c.estimate, c) for c in playable if c.estimate is not None]:
        estimate, chosen = max(estimated, key=lambda pair: pair[0])  # the first of equals
        tie = [chosen]
        low, high = wilson_interval(estimate)
        why = (f"without exact figures for every candidate, {show(chosen.base_unit)} has the highest of the"
               f" module's estimates ({estimate:.2f}%, 95% interval {low:.2f}% to {high:.2f}%), which carry"
               f" sampling noise and are for the simulator's progression without a table limit.")
    else:
        chosen, tie = None, []
        why = "no candidate can be played with this setting." if not playable else \
            "no exact figures and no estimates could be read for the candidates that can be played."
    return Advice(None if chosen is None else chosen.base_unit, [c.base_unit for c in tie], search_pick, why,
                  search_note(candidates, chosen, search_pick, search_best, engine, args))


def search_figures(engine, c: Candidate, args) -> dict | None:
    """The engine's figures of the search's own progression for `c`."""
    if c.search_exact is None and engine is not None:
        c = c._replace(search_exact=solve(engine, c.base_unit, args, "estimate", None)[0])
    return c.search_exact


def search_note(candidates: list[Candidate], chosen: Candidate | None, pick, pick_estimate,
                engine=None, args=None) -> str:
    """What to say of the module's own pick beside the advice."""
    if chosen is not None and pick == chosen.base_unit:
        return f"The module's own search picked {show(pick)} too ({pick_estimate:.2f}% estimated)."
    picked = next((c for c in candidates if c.base_unit == pick and c.search_reason is None), None)
    low, high = wilson_interval(pick_estimate)
    noise = (high - low) / 2  # percentage points
    text = (f"The module's own search picked {show(pick)} ({pick_estimate:.2f}% estimated from {SESSIONS}"
            f" sessions, about ±{noise:.2f} points of sampling noise).")
    if picked is not None and picked.reason is not None:
        text += f" That base unit cannot be played here: {picked.reason}."
    if chosen is None or picked is None:
        return text
    ours, their = search_figures(engine, chosen, args), search_figures(engine, picked, args)
    if ours is not None and their is not None:
        mine, theirs = ours["p_goal"], their["p_goal"]
        if theirs <= mine + TIE_POINTS / 100:
            text += (f" For the search's own progression the exact chances are {percent(theirs)} for"
                     f" {show(pick)} and {percent(mine)} for {show(chosen.base_unit)}: its different pick is"
                     f" sampling noise.")
        else:
            text += (f" The search plays the simulator's progression without a table limit, for which"
                     f" {show(pick)} is exactly better ({percent(theirs)} against {percent(mine)});"
                     f" the advice is for what you will play.")
    else:
        text += " The difference between estimates this close is sampling noise."
    return text


def interval(c: Candidate):
    return None if c.estimate is None else list(wilson_interval(c.estimate))


def as_json(candidates: list[Candidate], advice: Advice, args, seed) -> dict:
    return {
        "setting": {"balance": args.balance, "goal": args.goal, "max_loss": args.max_loss, "mode": args.mode,
                    "wheel": args.wheel, "max_dozen": args.table_limit, "seed": seed},
        "candidates": [
            {"base_unit": c.base_unit, "eligible": c.reason is None, "reason": c.reason, "exact": c.exact,
             "estimate": c.estimate, "interval": interval(c)}
            for c in candidates
        ],
        "advice": {"base_unit": advice.base_unit, "tie": advice.tie, "search_pick": advice.search_pick,
                   "why": advice.why},
    }


def print_as_csv(candidates: list[Candidate], engine) -> None:
    # The engine's figures, by the names and in the order of its interface.
    figures = engine.FIGURES if engine is not None else ()
    header = ("base_unit", "eligible", "reason", "estimate", "interval_low", "interval_high",
              *(f"exact_{k}" for k in figures))
    rows = []
    for c in candidates:
        bounds = interval(c) or [None, None]
        exact = c.exact or {}
        rows.append((c.base_unit, c.reason is None, c.reason, c.estimate, *bounds, *(exact.get(k) for k in figures)))
    print_csv(header, rows)


def say(text: str) -> None:
    """A line of prose, wrapped to the width the tables keep to."""
    print(textwrap.fill(text, WIDTH, subsequent_indent="  "))


def print_text(candidates: list[Candidate], advice: Advice, args, host: SimHost, seed, read: bool) -> None:
    say(f"Base units for a balance of {show(args.balance)}, a goal of {show(args.goal)} and a loss limit of"
          f" {show(args.max_loss)} at {host.casino}, {host.table_name} ({host.currency});"
          f" {args.mode}, table limit {show(args.table_limit)}; seed {seed}")
    print()
    rows = [("base unit", "exact", "estimate", "95% interval", "net", "staked", "spins", "time", "limit")]
    for c in candidates:
        if c.estimate is not None:
            low, high = wilson_interval(c.estimate)
            estimate, bounds = f"{c.estimate:.2f}%", f"{low:.2f}-{high:.2f}%"
        else:
            estimate = bounds = "-" if c.search_reason is not None else "n/a"
        if c.exact is not None:
            e = c.exact
            figures = (percent(e["p_goal"]), format_money(e["expected_net"]), format_money(e["expected_staked"]),
                       f"{e['expected_spins']:.1f}", duration(e["expected_spins"] * ROUND_SECONDS),
                       percent(e["p_table_limit"]))
        else:
            mark = "-" if c.reason is not None else "n/a"
            figures = (mark,) * 6
        rows.append((show(c.base_unit), figures[0], estimate, bounds, *figures[1:]))
    print_table(rows, right=range(9))
    print()
    edge = house_edge(args.wheel)
    say(f"exact: the chance of reaching the goal before the loss limit, computed exactly for {args.mode}"
          f" play at a table limit of {show(args.table_limit)} on a dozen.")
    say(f"estimate: the module's own figure, the share of {SESSIONS} simulated sessions of its simulator's"
          f" progression (no table limit) that reached the goal, with its 95% Wilson interval.")
    say(f"net, staked: the expected net result and the expected total staked per session, in {host.currency};"
          f" every setting loses on average the house edge ({100 * edge:.2f}%) of what it stakes.")
    say(f"spins, time: the expected spins per session and the time they take at the table"
          f" ({ROUND_SECONDS:g} s a round); limit: the chance that the table limit ends the session.")
    for c in candidates:
        if c.reason is not None:
            say(f"not advised: {show(c.base_unit)}: {c.reason}.")
    notes = sorted({c.exact_note for c in candidates if c.reason is None and c.exact_note})
    for note in notes:
        say(f"exact figures n/a: {note}")
    if not read:
        print("(The estimates per base unit could not be read from this build's search.)")
    print()
    if advice.base_unit is not None:
        say(f"Advice: play with a base unit of {show(advice.base_unit)}: {advice.why}")
    else:
        say(f"Advice: none: {advice.why}")
    say(advice.search_note)
