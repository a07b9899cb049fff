"""The setting of a session, as every command takes it: the money (balance,
goal, loss limit), the base unit, the progression mode, the table's limit
on one dozen, the wheel and the seconds a round takes at the table.

`Setting` is built once from the command line (console/options.py) and
passed down typed; the words it has for the goal and the loss limit are the
ones every command prints.
"""
from __future__ import annotations

import dataclasses
from typing import Any, NamedTuple

from .console.arguments import show as shown
from .host.money import format_money
from .host.table import DEFAULT_CLOSED_SECONDS, DEFAULT_MAX_DOZEN, DEFAULT_OPEN_SECONDS
from .host.wheel import WHEELS


class Mode(NamedTuple):
    """One progression mode, described once. The live session's modes are
    the strategy's (strategy/progression.hpp has their rules, in the same
    order); the simulator's progression is the one the module's estimate
    plays, which the exact engine solves too."""

    name: str  # as the commands take it; a live mode's as the strategy spells it
    rule: str  # the exact engine's name for its progression
    live: bool  # a mode of the live session (with a table limit)
    meaning: str  # a line that the commands print with the mode
    changes: str  # what `explain` says it changes
    aliases: tuple[str, ...] = ()  # other spellings a player types


SIMULATOR = "simulator"
MODE_TABLE = (
    Mode("Conservative", "Conservative", True, "the live session's progression in any mode but Agressive",
         "Conservative (any mode but Agressive): after a further win the stake is resized whenever the balance"
         " plus one and a half times the stake (what a win at that stake pays back, the stake included) is"
         " more than the cycle's start plus one base unit. The new stake is twice the difference between the"
         " cycle's start plus one base unit and the balance: the stake whose win ends the cycle exactly one"
         " base unit up. Because the test counts the stake paid back, it passes for most stakes: the new"
         " stake is smaller when a win at the old one would have gone past that mark, and larger when it"
         " would have fallen short, so stakes can grow well beyond the raises (spin 8 below). Otherwise the"
         " stake stays."),
    Mode("Agressive", "Agressive", True, "the live session's progression in Agressive mode (a raised stake is kept)",
         "Agressive (the strategy spells it so; `--mode Aggressive` is taken too): a further win keeps the stake"
         " until the cycle ends.", aliases=("aggressive",)),
    Mode(SIMULATOR, "estimate", False, "the module's simulator's progression, as its estimate plays it (no table limit)",
         "The simulator mode of `exact` and `sweep` is the progression of the module's own simulator, which its"
         " estimate plays: Conservative's rules whatever the mode, and no table limit."),
)
MODE = {mode.name: mode for mode in MODE_TABLE}
# The live session's modes, and all that the exact engine analyses.
MODES = tuple(mode.name for mode in MODE_TABLE if mode.live)
ANALYSED_MODES = tuple(mode.name for mode in MODE_TABLE)
MODE_ALIASES = {alias: mode.name for mode in MODE_TABLE for alias in mode.aliases}
MODE_MEANING = {mode.name: mode.meaning for mode in MODE_TABLE}

DEFAULT_BALANCE = 200
DEFAULT_GOAL = 20
DEFAULT_MAX_LOSS = 100
DEFAULT_MODE = "Conservative"
DEFAULT_WHEEL = "european"
DEFAULT_TABLE_LIMIT = DEFAULT_MAX_DOZEN
DEFAULT_ROUND_SECONDS = DEFAULT_OPEN_SECONDS + DEFAULT_CLOSED_SECONDS


def engine_rule(mode: str) -> str:
    """The exact engine's name for a mode's progression."""
    return MODE[mode].rule


@dataclasses.dataclass(frozen=True)
class Setting:
    """One session's setting. `table_limit` is None for the simulator's
    progression, which plays without one; `base_unit` is None where the
    command chooses among several (advise)."""

    balance: float
    goal: float
    max_loss: float
    mode: str = DEFAULT_MODE
    table_limit: float | None = DEFAULT_TABLE_LIMIT
    wheel: str = DEFAULT_WHEEL
    round_seconds: float = DEFAULT_ROUND_SECONDS
    base_unit: float | None = None

    def with_unit(self, base_unit: float) -> Setting:
        return dataclasses.replace(self, base_unit=base_unit)

    @property
    def target(self) -> float:
        """The balance at which the session has reached its goal."""
        return self.balance + self.goal

    @property
    def floor(self) -> float:
        """The balance the loss limit keeps the session from going below."""
        return self.balance - self.max_loss

    @property
    def rule(self) -> str:
        return engine_rule(self.mode)

    def engine_arguments(self, base_unit: float | None = None) -> dict[str, Any]:
        """The exact engine's keyword arguments for this setting (and `base_unit`)."""
        unit = self.base_unit if base_unit is None else base_unit
        return {"base_unit": unit, "initial_balance": self.balance, "goal": self.goal,
                "max_loss": self.max_loss, "rule": self.rule, "wheel": self.wheel,
                "max_dozen": None if self.mode == SIMULATOR else self.table_limit}

    # -- how every command says it ---------------------------------------------
    def goal_text(self) -> str:
        return f"goal {shown(self.goal)} (stops at {format_money(self.target)})"

    def loss_limit_text(self) -> str:
        return f"loss limit {shown(self.max_loss)} (stops before going below {format_money(self.floor)})"

    def table_limit_text(self) -> str:
        if self.mode == SIMULATOR or self.table_limit is None:
            return "no table limit"
        return f"table limit {shown(self.table_limit)} on a dozen"

    def money_text(self) -> str:
        """"balance 200, goal 20 (stops at 220.00), loss limit 100 (stops before going below 100.00)"."""
        return f"balance {shown(self.balance)}, {self.goal_text()}, {self.loss_limit_text()}"

    def play_text(self) -> str:
        """"Conservative, table limit 1000 on a dozen, european wheel (one zero: a spin wins 24/37)"."""
        return f"{self.mode}, {self.table_limit_text()}, {self.wheel} wheel ({WHEELS[self.wheel].meaning})"
