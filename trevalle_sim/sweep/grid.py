"""The grid of a sweep: its axes as the user writes them, the points they
span, the order in which the points are solved and the batches they travel in.

An axis is either an inclusive range `start:stop:step` or a list `a,b,c`.
Ranges are expanded in decimal arithmetic, so `0.1:0.3:0.1` gives exactly
0.1, 0.2 and 0.3 and never stops one step short through float drift.
"""
from __future__ import annotations

import decimal
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from ..console.arguments import show as shown
from ..console.errors import quoted, shortened
from ..console.options import did_you_mean, nearest
from ..host import wheel as wheels
from ..setting import MODE_ALIASES, SIMULATOR, ANALYSED_MODES, engine_rule

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

WHEELS = tuple(wheels.WHEELS)
Amount = int | float  # an axis value as the engine and the tables take it (see `plain`)
Point = tuple[Amount, Amount, Amount, str]  # goal, loss limit, base unit, mode
DEFAULT_MAX_POINTS = 10**6


class GridError(ValueError):
    """An axis or a grid the sweep cannot run; the message is one line for the user."""


def _decimal(text: str, option: str) -> decimal.Decimal:
    try:
        value = decimal.Decimal(text.strip())
    except decimal.InvalidOperation:
        raise GridError(f"{option}: not a number: {quoted(text.strip())}") from None
    if not value.is_finite():
        raise GridError(f"{option}: not a finite number: {quoted(text.strip())}")
    return value


def plain(value: decimal.Decimal) -> Amount:
    """The number as the engine and the tables take it: an int when whole (and
    within a float's exact range, as the tables' float columns hold it), else a float."""
    if value == value.to_integral_value() and abs(value) <= 2**53:
        return int(value)
    return float(value)


def amount(value: decimal.Decimal, option: str) -> Amount:
    """`plain(value)` for a value above 0 that stays a finite number above 0
    as the float the engine and the tables take: 1e400 would become inf and
    1e-400 would become 0."""
    taken = plain(value)
    if taken == math.inf:
        raise GridError(f"{option}: {_cut(value)} is beyond the range of a float")
    if taken == 0:
        raise GridError(f"{option}: {_cut(value)} is too small for a float (it would be 0)")
    return taken


def _cut(value: decimal.Decimal) -> str:
    return shortened(str(value))


def axis_size(text: str, option: str) -> int:
    """How many values the axis holds, without expanding it (a range may be huge)."""
    bounds = _bounds(text, option)
    if ":" in text:
        start, stop, step = bounds
        return _range_count(start, stop, step, option)
    return len(bounds)


def _bounds(text: str, option: str) -> list[decimal.Decimal]:
    if not text.strip():
        raise GridError(f"{option}: empty")
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise GridError(f"{option}: a range is start:stop:step, got {quoted(text)}")
        return [_decimal(part, option) for part in parts]
    items = text.split(",")
    if not all(item.strip() for item in items):
        raise GridError(f"{option}: expected numbers separated by commas, got {quoted(text)}")
    return [_decimal(item, option) for item in items]


def _range_count(start: decimal.Decimal, stop: decimal.Decimal, step: decimal.Decimal, option: str) -> int:
    if step == 0:
        raise GridError(f"{option}: the step of a range cannot be 0")
    if step < 0:
        raise GridError(f"{option}: the step of a range must be above 0, got {plain(step)}")
    if stop < start:
        raise GridError(f"{option}: the range {plain(start)}:{plain(stop)} is inverted (stop below start)")
    return int((stop - start) // step) + 1


def parse_axis(text: str, option: str) -> list[Amount]:
    """The values of one axis, in the order given; each must be above 0 and appear once."""
    bounds = _bounds(text, option)
    if ":" in text:
        start, stop, step = bounds
        values = [start + i * step for i in range(_range_count(start, stop, step, option))]
    else:
        values = bounds
    for value in values:
        if value <= 0:
            raise GridError(f"{option}: every value must be above 0, got {_cut(value)}")
    taken = [amount(value, option) for value in values]
    # Compared as the engine takes them: 0.5 and 0.50000000000000000001 are one point.
    seen: dict[int | float, decimal.Decimal] = {}
    for number, given in zip(taken, values):
        if number in seen:
            same = "" if seen[number] == given else f" ({_cut(seen[number])} and {_cut(given)} are the same number)"
            raise GridError(f"{option}: the value {show(number)} appears twice{same}")
        seen[number] = given
    return taken


def parse_modes(text: str) -> list[str]:
    """The modes of the list, in any case, as the strategy spells them; the
    simulator's progression is one of them."""
    spelled = {m.casefold(): m for m in ANALYSED_MODES} | MODE_ALIASES
    modes = []
    for item in text.split(","):
        mode = spelled.get(item.strip().casefold())
        if mode is None:
            near = nearest(item.strip().casefold(), spelled)
            raise GridError(f"--modes: unknown mode {quoted(item.strip())} (choose from {', '.join(ANALYSED_MODES)})"
                            + did_you_mean(None if near is None else spelled[near]))
        modes.append(mode)
    if len(set(modes)) != len(modes):
        raise GridError("--modes: a mode appears twice")
    return modes


def show(value: object) -> str:
    """A number as it is written in the results: 0.5, 1, 2.25 (shortest round-trip form)."""
    return "" if value is None else shown(value)


@dataclass(frozen=True)
class Grid:
    """Every point of a sweep: the fixed settings and the four axes.

    A point is named by its index in the grid, units and modes outermost,
    so the index alone finds its settings again in any process."""

    balance: int | float
    goals: tuple[Amount, ...]
    max_losses: tuple[Amount, ...]
    units: tuple[Amount, ...]
    modes: tuple[str, ...]
    wheel: str
    max_dozen: int | float | None

    def __post_init__(self) -> None:
        if not self.balance > 0:  # the command's own parse refuses it first
            raise GridError(f"--balance must be above 0, got {show(self.balance)}")
        if self.max_dozen is not None and not self.max_dozen > 0:
            raise GridError(f"--table-limit must be above 0, got {show(self.max_dozen)}")
        if self.wheel not in WHEELS:
            raise GridError(f"--wheel: unknown wheel {quoted(self.wheel)}")
        worst = max(self.max_losses)
        if worst > self.balance:
            raise GridError(f"--max-losses reaches {show(worst)}, above the balance {show(self.balance)}")

    def __len__(self) -> int:
        return len(self.goals) * len(self.max_losses) * len(self.units) * len(self.modes)

    def point(self, index: int) -> Point:
        """(goal, max_loss, base_unit, mode) of the point at `index`."""
        index, li = divmod(index, len(self.max_losses))
        index, gi = divmod(index, len(self.goals))
        mi, ui = divmod(index, len(self.units))
        return self.goals[gi], self.max_losses[li], self.units[ui], self.modes[mi]

    def index(self, goal: str, max_loss: str, base_unit: str, mode: str) -> int:
        """The index of a point from its values as written in the results, or KeyError."""
        lookup = self._lookup()
        gi, li = lookup[0][goal], lookup[1][max_loss]
        ui, mi = lookup[2][base_unit], lookup[3][mode]
        return ((mi * len(self.units) + ui) * len(self.goals) + gi) * len(self.max_losses) + li

    def _lookup(self) -> tuple[dict[str, int], ...]:
        cached = self.__dict__.get("_lookup_cache")
        if cached is None:
            cached = tuple({show(v): i for i, v in enumerate(axis)}
                           for axis in (self.goals, self.max_losses, self.units, self.modes))
            object.__setattr__(self, "_lookup_cache", cached)
        return cached

    def table_limit(self, mode: str) -> int | float | None:
        """The table limit a point of `mode` plays with: the simulator's progression has none."""
        return None if mode == SIMULATOR else self.max_dozen

    def settings(self, index: int) -> dict[str, object]:
        """The engine's keyword arguments for the point at `index`."""
        goal, max_loss, base_unit, mode = self.point(index)
        return {"base_unit": base_unit, "initial_balance": self.balance, "goal": goal, "max_loss": max_loss,
                "rule": engine_rule(mode), "wheel": self.wheel, "max_dozen": self.table_limit(mode)}

    def described(self) -> dict[str, object]:
        """The grid as sweep.json keeps it: what makes two sweeps the same sweep."""
        return {"balance": self.balance, "goals": list(self.goals), "max_losses": list(self.max_losses),
                "units": list(self.units), "modes": list(self.modes), "wheel": self.wheel,
                "max_dozen": self.max_dozen}


def build_grid(*, balance: Amount, goals: str, max_losses: str, units: str, modes: str, wheel: str,
               max_dozen: Amount | None, max_points: int = DEFAULT_MAX_POINTS) -> Grid:
    """The grid of the command's arguments, refused before anything is expanded
    when it holds more than `max_points` points."""
    counts = [axis_size(goals, "--goals"), axis_size(max_losses, "--max-losses"),
              axis_size(units, "--units"), len(parse_modes(modes))]
    total = counts[0] * counts[1] * counts[2] * counts[3]
    if total > max_points:
        raise GridError(f"the grid holds {total} points, more than the maximum of {max_points}"
                        f" (raise it with --max-points)")
    return Grid(balance=balance, goals=tuple(parse_axis(goals, "--goals")),
                max_losses=tuple(parse_axis(max_losses, "--max-losses")),
                units=tuple(parse_axis(units, "--units")), modes=tuple(parse_modes(modes)),
                wheel=wheel, max_dozen=max_dozen)


# The engine's names of the amounts, and the options that give them.
_OPTIONS = {"base_unit": "--units", "initial_balance": "--balance", "goal": "--goals", "max_loss": "--max-losses",
            "max_dozen": "--max-dozen"}


def check_in_range(grid: Grid, estimate_size: Callable[..., object]) -> None:
    """Refuse a grid with a value the engine refuses (an amount above its
    range, a base unit whose stake rounds to 0), naming the option, before
    any point is solved: every point would otherwise be recorded as failed.
    The engine checks each amount on its own, so one setting per axis value
    finds them all; `estimate_size` is the engine's, which checks a setting
    without solving it."""
    first = grid.settings(0)
    probes = [("base_unit", v) for v in grid.units] + [("goal", v) for v in grid.goals] + \
             [("max_loss", v) for v in grid.max_losses]
    for key, value in [("initial_balance", grid.balance), *probes]:
        try:
            estimate_size(**{**first, key: value})
        except ValueError as error:
            named = next((option for name, option in _OPTIONS.items() if str(error).startswith(name)), None)
            raise GridError(f"{named or _OPTIONS[key]}: refused by the exact engine:"
                            f" {shortened(str(error), 200)}") from None


class Batcher:
    """Cuts the ordered points into batches as workers ask for them, each
    sized to take about `seconds` to solve by the solving times measured so
    far: few enough batches that scheduling costs little against solving,
    short enough ones that no batch makes a long tail. The engine's size
    estimate orders the points but is a poor clock, so the size of a batch
    follows the measured seconds per point of the batches before it, which
    come from neighbours in the order; the first batch is a single point."""

    def __init__(self, ordered: Sequence[int] | NDArray[numpy.int64], seconds: float, *, most: int = 256,
                 weight: float = 0.3):
        # `ordered`: point indices in solving order, a list or an array
        self.ordered = ordered
        self.at = 0
        self.seconds = seconds
        self.most = most
        self.weight = weight
        self.per_point: float | None = None

    def __bool__(self) -> bool:
        return self.at < len(self.ordered)

    def size(self) -> int:
        if self.per_point is None:
            return 1
        if self.per_point <= 0:
            return self.most
        return max(1, min(self.most, int(self.seconds / self.per_point)))

    def next(self) -> list[int]:
        batch = [int(i) for i in self.ordered[self.at:self.at + self.size()]]
        self.at += len(batch)
        return batch

    def measured(self, points: int, seconds: float) -> None:
        """A batch of `points` took `seconds` in its worker."""
        if points <= 0:
            return
        rate = seconds / points
        self.per_point = rate if self.per_point is None else \
            (1 - self.weight) * self.per_point + self.weight * rate
