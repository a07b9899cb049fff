"""Which base units a session can use, and why not.

Two sets of rules. The strategy's base-unit search estimates a candidate
only when it passes three comparisons, in this order, and its first stake
(two base units, rounded to cents) is above 0; every other candidate gets
0.0 without a simulation. The table can play a base unit only when the
first stake fits the loss limit, the base unit can be made from the table's
chips and half of the first stake (one base unit on each of two dozens) is
within the table's limit on a dozen. A base unit that fails either set is
not played: advise does not advise it and the sweep records it as unplayable.
"""
from __future__ import annotations

from ..console.arguments import show
from ..host.clock import VirtualClock
from ..host.money import to_cents
from ..host.table import Table
from ..host.wheel import Wheel


def first_stake(base_unit: float) -> float:
    """The stake of a session's first bet: two base units, rounded to cents
    as the strategy rounds it."""
    return round(2 * base_unit, 2)


def search_skips(unit: float, balance: float, goal: float, max_loss: float) -> str | None:
    """Why the strategy's search gives `unit` 0.0 without estimating it; None
    when it estimates it."""
    if not unit <= goal:
        return "above the goal"
    if not unit <= balance:
        return "above the balance"
    if not unit <= max_loss:
        return "above the loss limit"
    stake = first_stake(unit)
    if not stake > 0:
        return f"its first stake rounds to {show(stake)}"
    return None


def play_table(wheel: str, table_limit: float | None) -> Table | None:
    """The simulated table a session is played at, with the table limit on a
    dozen; none for the simulator's progression (no table limit)."""
    if table_limit is None:
        return None
    return Table(VirtualClock(0), Wheel(wheel, 0), max_dozen=table_limit)


def table_refuses(unit: float, max_loss: float, table: Table | None) -> str | None:
    """Why a session with `unit` cannot be played at `table` under the loss
    limit `max_loss`; None when it can. Without a table (the simulator's
    progression, which places no chips and has no limit) only the first
    stake counts."""
    stake = first_stake(unit)
    if not stake > 0:
        return f"its first stake rounds to {show(stake)}"
    if max_loss < stake:
        return f"its first stake {show(stake)} is above the loss limit {show(max_loss)}"
    if table is None:
        return None
    try:
        to_cents(unit)
    except ValueError:
        return "not a whole number of cents"
    if not table.representable(unit):
        return f"cannot be made from the table's chips (multiples of {show(table.smallest_chip)})"
    if unit > table.max_dozen:
        return f"above the table limit {show(table.max_dozen)} on a dozen"
    return None



def not_played(unit: float, balance: float, goal: float, max_loss: float,
               table: Table | None) -> str | None:
    """Why a session with `unit` is not played (the search skips it or the
    table refuses it); None when it is."""
    return search_skips(unit, balance, goal, max_loss) or table_refuses(unit, max_loss, table)
