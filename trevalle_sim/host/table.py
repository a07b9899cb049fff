"""The simulated roulette table: betting windows on a virtual clock, the
layout that clicks put chips on, spins, payouts and the recent history.

Time on the table runs in rounds. Each round opens a betting window for
`open_seconds`; when the window closes the ball is spun, the layout is
settled and cleared, and after `closed_seconds` the next round opens. The
table never runs on its own: every operation first catches up with the
clock, settling every round whose window has closed since the last
operation, so a player who sleeps through rounds sees them spun without him,
as at a live table.

Clicks are checked the way a live table checks them: a chip clicked while
betting is closed, one the player's bankroll cannot cover, or one that would
take a dozen over the table's limit is not placed; it is noted in the
round's `rejected` list instead, so that a mismatch between the chips on the
layout and the stake the player booked stays visible. Clicks that make no
sense at all (an unknown chip, a dozen other than 1 to 3, no chip selected)
raise.
"""
from __future__ import annotations

import dataclasses
import numbers
import operator
from collections.abc import Iterable

from .clock import VirtualClock
from .money import from_cents, to_cents
from .wheel import Pocket, Wheel

DEFAULT_CHIPS = (0.1, 0.5, 1, 2, 5, 10, 25, 100, 500)
DEFAULT_MAX_DOZEN = 1000
PLACEMENTS = ("auto", "chips", "double")
# A round: its betting window, then the spin and the settling.
DEFAULT_OPEN_SECONDS = 15
DEFAULT_CLOSED_SECONDS = 25

# What `plan_placement` answers when the stake is to be built chip by chip.
CHIP_COUNT_PLAN = "Old way"


@dataclasses.dataclass
class Round:
    """One round of the table: what was on the layout and how it ended."""

    number: int
    stakes: dict[int, int] = dataclasses.field(default_factory=dict)  # dozen -> cents
    chips: dict[int, dict[int, int]] = dataclasses.field(default_factory=dict)  # dozen -> {chip cents: count}
    doubles: int = 0
    rejected: list[str] = dataclasses.field(default_factory=list)
    pocket: Pocket | None = None  # set when the round is spun
    payout: int = 0  # cents returned to the player, stakes included

    @property
    def result(self) -> int | None:
        return None if self.pocket is None else self.pocket.number

    @property
    def staked(self) -> int:
        return sum(self.stakes.values())

    def stake_on(self, dozen: int) -> float:
        return from_cents(self.stakes.get(dozen, 0))


class Table:
    """One simulated table. `bankroll` is the player's money at the table."""

    def __init__(
        self,
        clock: VirtualClock,
        wheel: Wheel,
        *,
        chips: Iterable[float] = DEFAULT_CHIPS,
        max_dozen: float = DEFAULT_MAX_DOZEN,
        bankroll: float = 0,
        open_seconds: float = DEFAULT_OPEN_SECONDS,
        closed_seconds: float = DEFAULT_CLOSED_SECONDS,
        history_size: int = 20,
        placement: str = "auto",
        max_rounds: int = 1_000_000,
    ):
        if not chips:
            raise ValueError("a table needs at least one chip value")
        if placement not in PLACEMENTS:
            raise ValueError(f"unknown placement {placement!r}: choose one of {', '.join(PLACEMENTS)}")
        if open_seconds <= 0 or closed_seconds < 0:
            raise ValueError("the betting window must be open for some time")
        self.clock = clock
        self.wheel = wheel
        # Chip values as the table names them, keyed by their cents.
        self._chips = {to_cents(c, "chip value"): c for c in sorted(chips)}
        if min(self._chips) <= 0:
            raise ValueError("chip values must be above 0")
        self._chip_cents = sorted(self._chips, reverse=True)
        self.max_dozen = max_dozen
        self._max_dozen = to_cents(max_dozen, "table limit")
        self.bankroll_cents = to_cents(bankroll, "bankroll")
        self.placement = placement
        self.open_seconds = open_seconds
        self.period = open_seconds + closed_seconds
        self.max_rounds = max_rounds

        # The results spun before the player sat down: result_check can look
        # back from the first moment on.
        self.pockets: list[Pocket] = [wheel.spin() for _ in range(history_size)]
        self.rounds: list[Round] = []  # settled rounds, oldest first
        self._start = clock.time()
        self.current = Round(number=0)
        self._selected: int | None = None  # cents of the selected chip

    # -- time ------------------------------------------------------------
    def _opens_at(self, number: int) -> float:
        return self._start + number * self.period

    def _closes_at(self, number: int) -> float:
        return self._opens_at(number) + self.open_seconds

    def sync(self) -> None:
        """Spins and settles every round whose betting window has closed."""
        now = self.clock.time()
        while now >= self._closes_at(self.current.number):
            self._spin_current()

    def _spin_current(self) -> None:
        finished = self.current
        if finished.number + 1 >= self.max_rounds:
            raise RuntimeError(f"the simulated table stopped after {self.max_rounds} rounds")
        pocket = self.wheel.spin()
        finished.pocket = pocket
        finished.payout = 3 * finished.stakes.get(pocket.dozen, 0)  # dozens pay 2 to 1
        self.bankroll_cents += finished.payout
        self.pockets.append(pocket)
        self.rounds.append(finished)
        self.current = Round(number=finished.number + 1)

    @property
    def betting_open(self) -> bool:
        self.sync()
        return self.clock.time() >= self._opens_at(self.current.number)

    def wait_until_open(self) -> None:
        """Waits on the clock until a betting window is open (now, if it is)."""
        if not self.betting_open:
            self.clock.advance_to(self._opens_at(self.current.number))
            self.sync()

    def wait_until_closed(self) -> None:
        """Waits on the clock until the open window closes and the ball is
        spun; returns at once while betting is already closed."""
        if self.betting_open:
            self.clock.advance_to(self._closes_at(self.current.number))
            self.sync()

    # -- results ---------------------------------------------------------
    def result(self, k: object) -> int:
        """The k-th latest spin result (k = 1 for the latest)."""
        self.sync()
        if isinstance(k, bool) or not isinstance(k, numbers.Integral):
            raise TypeError(f"result index must be an integer, not {type(k).__name__}")
        k = operator.index(k)
        if not 1 <= k <= len(self.pockets):
            raise IndexError(f"result index {k} out of range: the table remembers {len(self.pockets)} results")
        return self.pockets[-k].number

    @property
    def history(self) -> list[int]:
        return [p.number for p in self.pockets]

    # -- limits and chips ------------------------------------------------
    @property
    def chip_values(self) -> list[float]:
        return [self._chips[c] for c in sorted(self._chips)]

    @property
    def smallest_chip(self) -> float:
        return self._chips[self._chip_cents[-1]]

    def limits(self) -> list[float]:
        """The table's limits: index 5 is the largest stake on one dozen."""
        m = self.max_dozen
        return [self.smallest_chip, m / 10, m / 5, m * 3 / 10, m * 2 / 5, m, m, m * 2]

    def representable(self, amount: object) -> bool:
        """Whether `amount` can be made from the table's chips."""
        return to_cents(amount) % self._chip_cents[-1] == 0

    def plan_chips(self, amount: object) -> dict[float, int]:
        """Chip value -> count making up `amount`, largest chips first."""
        cents = to_cents(amount, "stake")
        self._check_makeable(cents, amount)
        plan = {}
        for chip in self._chip_cents:
            count, cents = divmod(cents, chip)
            if count:
                plan[self._chips[chip]] = count
        return plan

    def plan_placement(self, bets: object, total: object) -> str | tuple[list[float], list[int]]:
        """How to place `total` spread evenly over `bets` fields: the text
        "Old way" when chip by chip is best, else a pair (chips, doubles) of
        equal-length lists: at position i place chip chips[i] (0: none) on
        every field, then press the double control doubles[i] times."""
        if isinstance(bets, bool) or not isinstance(bets, numbers.Integral) or bets < 1:
            raise ValueError(f"number of bets must be a positive integer, got {bets!r}")
        bets = operator.index(bets)
        cents = to_cents(total, "stake")
        if cents % bets:
            raise ValueError(f"a stake of {total!r} does not split into {bets} equal bets")
        each = cents // bets
        self._check_makeable(each, from_cents(each))
        if self.placement == "chips":
            return CHIP_COUNT_PLAN
        steps = self._doubling_steps(each)
        if self.placement == "auto":
            by_chips = self.plan_chips(from_cents(each))
            chip_clicks = len(by_chips) + bets * sum(by_chips.values())
            step_clicks = sum(1 + bets for chip in steps[0] if chip) + sum(steps[1])
            if step_clicks >= chip_clicks:
                return CHIP_COUNT_PLAN
        return steps

    def _doubling_steps(self, cents: int) -> tuple[list[float], list[int]]:
        # The largest chip that divides the amount, doubled along the binary
        # digits of the multiple: 6 x chip = chip, double, chip, double.
        if cents == 0:
            return [], []
        chip = next(c for c in self._chip_cents if cents % c == 0)
        value = self._chips[chip]
        digits = bin(cents // chip)[3:]  # after the leading 1
        bets, doubles = [value], [0]
        for digit in digits:
            doubles[-1] += 1
            if digit == "1":
                bets.append(value)
                doubles.append(0)
        return bets, doubles

    def _check_makeable(self, cents: int, amount: object) -> None:
        if cents < 0:
            raise ValueError(f"a stake cannot be negative, got {amount!r}")
        smallest = self._chip_cents[-1]
        if cents % smallest:
            raise ValueError(
                f"{amount!r} cannot be made from the table's chips (smallest chip {self.smallest_chip})"
            )

    # -- clicks ----------------------------------------------------------
    def select_chip(self, chip: object) -> None:
        cents = to_cents(chip, "chip value")
        if cents not in self._chips:
            raise ValueError(f"the table has no chip of {chip!r}; its chips are {self.chip_values}")
        self._selected = cents

    def place_on_dozen(self, dozen: object) -> None:
        """Puts the selected chip once on `dozen` (1, 2 or 3)."""
        if isinstance(dozen, bool) or dozen not in (1, 2, 3):
            raise ValueError(f"there is no dozen {dozen!r} on the layout (1, 2 or 3)")
        if self._selected is None:
            raise RuntimeError("no chip is selected")
        self.sync()
        chip = self._selected
        what = f"chip {self._chips[chip]} on dozen {dozen}"
        if not self.betting_open:
            return self._reject(f"{what}: betting closed")
        if chip > self.bankroll_cents:
            return self._reject(f"{what}: bankroll too small")
        if self.current.stakes.get(dozen, 0) + chip > self._max_dozen:
            return self._reject(f"{what}: above the table limit")
        round_ = self.current
        round_.stakes[dozen] = round_.stakes.get(dozen, 0) + chip
        counts = round_.chips.setdefault(dozen, {})
        counts[chip] = counts.get(chip, 0) + 1
        self.bankroll_cents -= chip

    def press_double(self) -> None:
        """Doubles every stake on the layout, as the table's double control does."""
        self.sync()
        round_ = self.current
        if not self.betting_open:
            return self._reject("double: betting closed")
        if round_.staked > self.bankroll_cents:
            return self._reject("double: bankroll too small")
        if any(2 * stake > self._max_dozen for stake in round_.stakes.values()):
            return self._reject("double: above the table limit")
        self.bankroll_cents -= round_.staked
        round_.stakes = {d: 2 * s for d, s in round_.stakes.items()}
        round_.chips = {d: {c: 2 * n for c, n in counts.items()} for d, counts in round_.chips.items()}
        round_.doubles += 1

    def _reject(self, why: str) -> None:
        self.current.rejected.append(why)

    @property
    def bankroll(self) -> float:
        return from_cents(self.bankroll_cents)
