"""The stake rule of the strategy in plain Python, step for step as the
module plays it: what `trevalle explain` says, and what its worked example
is computed with. Amounts are rounded to cents as the module rounds them
(Python's round(x, 2)); the sums are taken in the module's order.

A stake is the total over the two dozens, half on each. The rule reads one
spin at a time: `start` gives the state of a new session, `goes_on` the
test made before every spin, and `after` the state after a spin won or lost,
with the name of what the spin did to the stake (one of STEPS).
"""
from __future__ import annotations

import dataclasses

from .setting import SIMULATOR

AGGRESSIVE = "Agressive"  # the only mode whose name changes the rule, as the strategy spells it

# What a spin does to the stake, by the names explain gives them.
STEPS = {
    "loss": "a loss changes no stake; it is counted",
    "new cycle": "the balance is above the cycle's start: a new cycle starts here, at the first stake",
    "raise": "the first win after a loss, not above the cycle's start: two base units more per loss"
             " of the cycle",
    "resize": "a further win, not above the cycle's start: resized so that a win ends one base unit up",
    "keep": "a further win, not above the cycle's start: the stake stays",
}


@dataclasses.dataclass(frozen=True)
class State:
    balance: float
    stake: float  # the next spin's stake, over both dozens
    cycle_start: float  # the balance the current cycle has to pass
    losses: int = 0  # losing spins since the cycle started
    raised: bool = False  # the stake was raised since the last loss


def first_stake(base_unit: float) -> float:
    return round(2 * base_unit, 2)


def start(base_unit: float, balance: float) -> State:
    return State(round(balance, 2), first_stake(base_unit), round(balance, 2))


def goes_on(state: State, balance: float, goal: float, max_loss: float, table_limit: float | None) -> bool:
    """Whether the next spin is played: its loss keeps the balance at or above
    the loss limit's floor, the goal is not reached, and (live modes) half
    the stake is within the table's limit on one dozen."""
    if not state.balance >= (balance - max_loss) + state.stake:
        return False
    if not state.balance < balance + goal:
        return False
    return table_limit is None or round(state.stake / 2, 2) <= table_limit


def resize_test(state: State, base_unit: float) -> bool:
    """The Conservative test for a further win: the balance plus three halves
    of the stake (what a win at this stake pays back, stake included) passes
    the cycle's start plus one base unit."""
    return round(state.balance + (3 * state.stake) / 2, 2) > round(state.cycle_start + base_unit, 2)


def after(state: State, won: bool, base_unit: float, mode: str) -> tuple[State, str]:
    """The state after one spin at `state.stake`, and the STEPS name of what
    it did to the stake. `mode` is a live mode, or SIMULATOR (the module's
    simulator: Conservative's rule whatever the mode)."""
    balance = round(state.balance - state.stake, 2)
    if not won:
        return dataclasses.replace(state, balance=balance, losses=state.losses + 1, raised=False), "loss"
    balance = round(balance + (3 * state.stake) / 2, 2)
    if balance > state.cycle_start:
        # The simulator leaves `raised` as it was; no stake depends on it
        # before the next loss clears it.
        raised = state.raised if mode == SIMULATOR else True
        return State(balance, first_stake(base_unit), round(balance, 2), 0, raised), "new cycle"
    won_at = dataclasses.replace(state, balance=balance)
    if not state.raised:
        stake = state.stake + round((2 * base_unit) * state.losses, 2)
        return dataclasses.replace(won_at, stake=stake, raised=True), "raise"
    if mode == AGGRESSIVE or not resize_test(won_at, base_unit):
        return won_at, "keep"
    stake = round(2 * round((state.cycle_start - balance) + base_unit, 2), 2)
    return dataclasses.replace(won_at, stake=stake), "resize"
