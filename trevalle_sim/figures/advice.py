"""The advice rule: which of several base units is the best (`best_index`,
the one rule every command uses), a candidate base unit's figures as the
report shows them (`Played`), the advised candidate by the rule of
`--prefer` (`advise`), the one line that compares another candidate with it
(`compared`), and what to say of the module's own pick beside it.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

from ..console.arguments import show
from ..console.output import percent
from ..host.money import format_money
from ..setting import SIMULATOR, Setting
from .estimates import SESSIONS, wilson_interval

PREFERENCES = ("chance", "loss")
# A trade-off is worth a line when it gives up at most this many points of
# chance for at least this share less expected loss, or at most this share
# of the time at the table.
TRADE_POINTS = 0.5
CLEAR_LOSS_SHARE = 0.2
CLEAR_TIME_SHARE = 0.5


# -- the rule for "best" ------------------------------------------------------------
# One rule, used wherever a base unit is called the best of several: advise,
# the sweep's best-unit map and what builds on them. It decides on the
# figures as they are shown (chances in percent to two decimals, amounts to
# cents), so what a player reads never contradicts the choice.
def shown_chance(p_goal: float) -> float:
    return round(100 * p_goal, 2)


def shown_loss(net: float) -> float:
    return round(-net, 2)


def best_index(options: Sequence[tuple[float, float, float]], prefer: str) -> int:
    """Which of `options`, each (base unit, chance of the goal, expected net),
    is the best by the rule of `prefer`:

    chance: the highest chance shown; among equal chances the least loss
    shown, then the smaller unit.
    loss: of the units within TRADE_POINTS points of the highest chance,
    the least loss shown; among equal losses the higher chance, then the
    smaller unit.
    """
    if prefer not in PREFERENCES:
        raise ValueError(f"prefer must be one of {', '.join(PREFERENCES)}, not {prefer!r}")
    keyed = [(shown_chance(p), shown_loss(net), unit, i) for i, (unit, p, net) in enumerate(options)]
    if prefer == "chance":
        return min(keyed, key=lambda k: (-k[0], k[1], k[2]))[3]
    top = max(k[0] for k in keyed)
    near = [k for k in keyed if k[0] >= top - TRADE_POINTS]
    return min(near, key=lambda k: (k[1], -k[0], k[2]))[3]


class Candidate(NamedTuple):
    base_unit: float
    search_reason: str | None  # why the module's search does not estimate it
    reason: str | None  # why it is not advised (the search's reason first)
    exact: dict[str, Any] | None = None  # the engine's figures for the game played
    exact_note: str | None = None  # why there are none
    estimate: float | None = None  # the module's estimate, a fraction
    search_exact: dict[str, Any] | None = None  # the engine's figures for the search's own progression
    flat: dict[str, Any] | None = None  # the engine's figures for the same session with flat stakes


class Played(NamedTuple):
    """The figures of a candidate's game that the report shows, derived from the engine's."""

    p_goal: float
    p_loss_limit: float
    p_table_limit: float
    net: float
    loss_when_missed: float | None  # average loss of a session that misses the goal
    spins: float
    hours: float
    loss_per_hour: float | None
    largest_stake: float | None  # the largest stake that 99 in 100 sessions stay within

    @classmethod
    def of(cls, figures: dict[str, Any], setting: Setting) -> Played:
        hours = figures["expected_spins"] * setting.round_seconds / 3600
        missed = figures["expected_final_balance_given_failure"]
        return cls(figures["p_goal"], figures["p_loss_limit"], figures["p_table_limit"], figures["expected_net"],
                   None if missed is None else setting.balance - missed, figures["expected_spins"], hours,
                   -figures["expected_net"] / hours if hours > 0 else None, figures["largest_stake_p99"])

    # The figures as shown, on which the advice decides.
    @property
    def shown_chance(self) -> float:
        return shown_chance(self.p_goal)

    @property
    def shown_loss(self) -> float:
        return shown_loss(self.net)


def played(c: Candidate, setting: Setting) -> Played | None:
    return None if c.exact is None else Played.of(c.exact, setting)


def solve(engine: Any, unit: float, setting: Setting, max_memory: int | None = None,
          progress: Any = None, lengths: bool = True, runs: bool = True) -> tuple[dict[str, Any] | None, str | None]:
    """The engine's figures (within `max_memory` bytes, None: the engine's
    default; `progress` told the work done; without `lengths`, no quantiles
    of the session length; without `runs`, no losing run), or None and why
    there are none."""
    try:
        return engine.solve(**setting.engine_arguments(unit), max_memory=max_memory, progress=progress,
                            lengths=lengths, runs=runs), None
    except engine.SettingTooLarge as error:
        return None, f"too large for the exact engine: {engine.refusal(error)}"
    except (ValueError, OverflowError, MemoryError) as error:
        return None, f"the exact engine refused it: {error}"


def simulator_setting(setting: Setting) -> Setting:
    """The setting as the module's own search plays it."""
    return Setting(setting.balance, setting.goal, setting.max_loss, mode=SIMULATOR, table_limit=None,
                   wheel=setting.wheel, round_seconds=setting.round_seconds)


class Alternative(NamedTuple):
    """Another candidate beside the advised one, and how it compares."""

    base_unit: float
    line: str


class Advice(NamedTuple):
    base_unit: float | None
    rule: str  # chance, loss, or estimate when only the module's estimates could be read
    tie: list[float]
    why: str
    alternative: Alternative | None
    search_pick: Any
    search_note: str


def share_of_time(ratio: float) -> str:
    """How long a session takes beside another: "takes half as long", "takes
    a sixth as long", "takes 45% as long", "takes 3.2 times as long"."""
    if ratio > 1:
        return f"takes {ratio:.1f} times as long"
    words = {2: "half", 3: "a third", 4: "a quarter", 5: "a fifth", 6: "a sixth", 7: "a seventh",
             8: "an eighth", 9: "a ninth", 10: "a tenth"}
    n = round(1 / ratio) if ratio > 0 else 0
    if n in words and abs(1 / ratio - n) <= 0.1 * n:
        return f"takes {words[n]} as long"
    return f"takes {100 * ratio:.0f}% as long"


def compared(unit: float, this: Played, advised: Played) -> str:
    """One plain line: how `this` compares with the advised figures."""
    points = this.shown_chance - advised.shown_chance
    chance = ("as likely" if points == 0 else
              f"{abs(points):.2f} points {'more' if points > 0 else 'less'} likely")
    if advised.shown_loss > 0:
        change = this.shown_loss / advised.shown_loss - 1
        loss = f"{abs(change) * 100:.0f}% {'more' if change > 0 else 'less'} expected loss"
    else:
        loss = f"an expected loss of {format_money(-this.net)}"
    time = share_of_time(this.hours / advised.hours) if advised.hours > 0 else ""
    return f"{show(unit)}: {chance}, {loss}" + (f", {time}" if time else "")


def advise(candidates: list[Candidate], search_pick: Any, search_best: float, setting: Setting, prefer: str,
           engine: Any = None) -> Advice:
    playable = [c for c in candidates if c.reason is None]
    solved = [(c, p) for c in playable if (p := played(c, setting)) is not None]
    alternative = None
    if solved and len(solved) == len(playable):
        top = max(p.shown_chance for _, p in solved)
        options = [(c.base_unit, p.p_goal, p.net) for c, p in solved]
        best_chance, best_p = solved[best_index(options, "chance")]
        least_loss = solved[best_index(options, "loss")]
        near = [cp for cp in solved if cp[1].shown_chance >= top - TRADE_POINTS]
        if prefer == "chance":
            chosen, chosen_p = best_chance, best_p
            tie = [c for c, p in solved if p.shown_chance == top]
            why = f"{show(chosen.base_unit)} has the highest exact chance of reaching the goal ({percent(best_p.p_goal)})"
            if len(tie) > 1:
                why += (f", shown the same for {', '.join(show(c.base_unit) for c in tie)}; of them"
                        f" {show(chosen.base_unit)} loses least ({format_money(-chosen_p.net)} per session)")
            other, other_p = least_loss
            clear = (other_p.shown_loss <= (1 - CLEAR_LOSS_SHARE) * chosen_p.shown_loss
                     or other_p.hours <= CLEAR_TIME_SHARE * chosen_p.hours)
            if other is not chosen and clear:
                alternative = Alternative(other.base_unit, compared(other.base_unit, other_p, chosen_p))
        else:
            chosen, chosen_p = least_loss
            tie = [c for c, p in near if p.shown_loss == chosen_p.shown_loss]
            why = (f"{show(chosen.base_unit)} loses least on average ({format_money(-chosen_p.net)} per session)"
                   f" of the units within {TRADE_POINTS} points of the best chance; its exact chance of reaching"
                   f" the goal is {percent(chosen_p.p_goal)}")
            if best_chance is not chosen:
                alternative = Alternative(best_chance.base_unit, compared(best_chance.base_unit, best_p, chosen_p))
        why += f", for {setting.mode} play, {setting.table_limit_text()}."
        rule = prefer
    elif estimated := [(c.estimate, c) for c in playable if c.estimate is not None]:
        estimate, chosen = max(estimated, key=lambda pair: pair[0])  # the first of equals
        tie, rule = [chosen], "estimate"
        low, high = wilson_interval(100 * estimate)
        why = (f"without exact figures for every candidate, {show(chosen.base_unit)} has the highest of the"
               f" module's estimates ({percent(estimate)}, 95% interval {low:.2f}% to {high:.2f}%), which carry"
               f" sampling noise and are for the simulator's progression without a table limit.")
    else:
        return Advice(None, prefer, [], "no candidate can be played with this setting." if not playable else
                      "no exact figures and no estimates could be read for the candidates that can be played.",
                      None, search_pick, search_note(candidates, None, search_pick, search_best, engine, setting))
    return Advice(chosen.base_unit, rule, [c.base_unit for c in tie], why, alternative, search_pick,
                  search_note(candidates, chosen, search_pick, search_best, engine, setting))


def search_figures(engine: Any, c: Candidate, setting: Setting) -> dict[str, Any] | None:
    """The engine's figures of the search's own progression for `c`."""
    if c.search_exact is None and engine is not None:
        c = c._replace(search_exact=solve(engine, c.base_unit, simulator_setting(setting))[0])
    return c.search_exact


def search_note(candidates: list[Candidate], chosen: Candidate | None, pick: Any, pick_estimate: float,
                engine: Any, setting: Setting) -> str:
    """What to say of the module's own pick beside the advice."""
    if chosen is not None and pick == chosen.base_unit:
        return f"The module's own search picked {show(pick)} too ({percent(pick_estimate)} estimated)."
    picked = next((c for c in candidates if c.base_unit == pick and c.search_reason is None), None)
    if not any(c.search_reason is None for c in candidates):
        skipped = next((c for c in candidates if c.search_reason), None)
        why = f" ({show(skipped.base_unit)}: {skipped.search_reason})" if skipped is not None else ""
        return (f"The module's own search estimated none of the candidates: it skips every one{why}. It still"
                f" names {show(pick)}, with {percent(pick_estimate)}; that is no estimate of any game.")
    low, high = wilson_interval(100 * pick_estimate)
    noise = (high - low) / 2  # percentage points
    text = (f"The module's own search picked {show(pick)} ({percent(pick_estimate)} estimated from {SESSIONS}"
            f" sessions, about ±{noise:.2f} points of sampling noise).")
    if picked is not None and picked.reason is not None:
        text += f" That base unit cannot be played here: {picked.reason}."
    if chosen is None or picked is None:
        return text
    ours, theirs = search_figures(engine, chosen, setting), search_figures(engine, picked, setting)
    if ours is not None and theirs is not None:
        mine, its = ours["p_goal"], theirs["p_goal"]
        if round(100 * its, 2) <= round(100 * mine, 2):
            text += (f" For the search's own progression the exact chances are {percent(its)} for"
                     f" {show(pick)} and {percent(mine)} for {show(chosen.base_unit)}: its different pick is"
                     f" sampling noise.")
        else:
            text += (f" The search plays the simulator's progression without a table limit, for which"
                     f" {show(pick)} is exactly better ({percent(its)} against {percent(mine)});"
                     f" the advice is for what you will play.")
    else:
        text += " The difference between estimates this close is sampling noise."
    return text
