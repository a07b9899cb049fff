"""Roulette wheels: the pockets, their dozens, and seeded spins."""
from __future__ import annotations

import random
from typing import NamedTuple


class Pocket(NamedTuple):
    """One pocket of a wheel: its label ("0", "00", "17") and the spin
    result the table reports for it (0 for both green pockets)."""

    label: str
    number: int

    @property
    def dozen(self) -> int:
        """1 (1-12), 2 (13-24), 3 (25-36), or 0 for a green pocket."""
        return 0 if self.number == 0 else (self.number - 1) // 12 + 1


# The host reports a spin result as an integer 0..36; a double-zero wheel's
# "00" is reported as 0 too, which is what it is to a dozen bet.
_EUROPEAN = (Pocket("0", 0),) + tuple(Pocket(str(n), n) for n in range(1, 37))
_AMERICAN = (Pocket("0", 0), Pocket("00", 0)) + _EUROPEAN[1:]

WHEELS = {"european": _EUROPEAN, "american": _AMERICAN}


class Wheel:
    """A single-zero ("european") or double-zero ("american") wheel whose
    spins come from its own seeded generator, so a seed replays them."""

    def __init__(self, kind: str = "european", seed: int | None = None):
        if kind not in WHEELS:
            raise ValueError(f"unknown wheel {kind!r}: choose one of {', '.join(WHEELS)}")
        self.kind = kind
        self.pockets = WHEELS[kind]
        self.seed = seed
        self._rng = random.Random(seed)
        self._choose = self._rng.randrange
        self._count = len(self.pockets)

    def spin(self) -> Pocket:
        return self.pockets[self._choose(self._count)]

    def spin_number(self) -> int:
        """One spin's result as the host reports it, 0..36."""
        return self.pockets[self._choose(self._count)].number
