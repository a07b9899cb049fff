"""The best any betting can do at the table: the engine's `best` (the
highest chance of reaching the goal before the loss limit over every way of
betting one bet per spin, any stake on the amounts' grid, none that could
break the loss limit or pass the table limit), and its policy in words.

The table limit of the setting (the largest stake on one dozen) bounds the
stake of every bet alike; the simulator's progression plays without one.
"""
from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from ..host.money import format_money
from ..host.table import DEFAULT_CHIPS
from ..setting import SIMULATOR, Setting

# The table's bets, as the engine names them, and how a player says them.
BETS = ("even", "dozen", "six_line", "corner", "street", "split", "straight")
BET_WORDS = {"even": "red", "dozen": "a dozen", "six_line": "a six line", "corner": "a corner",
             "street": "a street", "split": "a split", "straight": "a single number"}
BET_MEANING = {"even": "even chances (red, black, odd, even, low, high; pay 1 to 1)",
               "dozen": "dozens and columns (pay 2 to 1)", "six_line": "six lines (pay 5 to 1)",
               "corner": "corners (pay 8 to 1)", "street": "streets (pay 11 to 1)",
               "split": "splits (pay 17 to 1)", "straight": "single numbers (pay 35 to 1)"}
# The simulated table's smallest chip: the default grid of stakes.
DEFAULT_GRID = min(DEFAULT_CHIPS)
# Steps of the policy told in words.
STEPS_TOLD = 4


def best_arguments(setting: Setting, grid: float | None = None,
                   bets: Sequence[str] | None = None) -> dict[str, Any]:
    """The engine's arguments of best() and best_size() for the setting."""
    return {"initial_balance": setting.balance, "goal": setting.goal, "max_loss": setting.max_loss,
            "max_stake": None if setting.mode == SIMULATOR else setting.table_limit,
            "grid": DEFAULT_GRID if grid is None else grid, "wheel": setting.wheel,
            "bets": None if bets is None else list(bets)}


def best_possible(setting: Setting, grid: float | None = None, bets: Sequence[str] | None = None,
                  max_memory: int | None = None, progress: Callable[[int], None] | None = None
                  ) -> dict[str, Any] | None:
    """The engine's answer with its policy in words (`policy`), or None when
    the engine is not there. ValueError for a setting it refuses (the
    engine's SettingTooLarge, a ValueError, when its tables pass
    `max_memory`); `progress` is told the moves weighed so far."""
    try:
        import trevalle_exact
    except ImportError:
        return None
    arguments = best_arguments(setting, grid, bets)
    play: dict[str, Any] = dict(trevalle_exact.best(**arguments, max_memory=max_memory, progress=progress))
    play["policy"] = policy_words(play["moves"], arguments["grid"])
    return play


def amount(steps: float) -> str:
    return format_money(round(steps, 2))


def policy_words(moves: Sequence[Sequence[Any]], grid: float) -> str:
    """The first stakes of the policy along a run of losses, in words:
    "stake 20.00 on red; after a loss, 40.00 on red; ..."."""
    at = {round(net / grid): (bet, stake) for net, bet, stake in moves}
    if 0 not in at:
        return "no bet: the session ends before its first spin"
    net, parts = 0, []
    for losses in range(STEPS_TOLD + 1):
        move = at.get(round(net / grid))
        when = "stake" if losses == 0 else "after a loss," if losses == 1 else f"after {losses} losses,"
        if move is None:
            parts.append(f"{when} the loss limit ends the session" if losses else "")
            break
        if losses == STEPS_TOLD:
            parts.append("and so on")
            break
        bet, stake = move
        parts.append(f"{when} {amount(stake)} on {BET_WORDS[bet]}")
        net -= stake
    return "; ".join(p for p in parts if p)
