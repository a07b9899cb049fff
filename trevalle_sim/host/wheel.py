"""Roulette wheels: the pockets, their dozens, and seeded spins.

Spins are drawn in blocks: the wheel's seeded generator gives a block of
random bytes, and one `bytes.translate` turns it into pocket numbers,
dropping the bytes above the largest multiple of the pocket count (so every
pocket stays equally likely). The blocks are chained into one iterator whose
`__next__` is a C-level callable: the strategy's simulator calls it at C
speed, with no Python frame per spin. The bytes come from
`random.Random.randbytes`, which is the Mersenne Twister's output in a
fixed byte order, so a seed gives the same spins on every machine.
"""
from __future__ import annotations

import itertools
import random
from collections.abc import Iterator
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



class WheelKind(NamedTuple):
    """One kind of wheel, described once: its pockets and the name of the
    simulated table that spins it; the rest follows from the pockets."""

    pockets: tuple[Pocket, ...]
    table_name: str

    @property
    def greens(self) -> int:
        return sum(1 for p in self.pockets if p.number == 0)

    @property
    def house_edge(self) -> float:
        """What a stake on dozens loses on average, as a share of the stake:
        the green pockets' share of the wheel (a dozen pays 2 to 1 on 12 of them).
        Commands use it without the exact engine; the engine's own figure,
        from the same pockets (`trevalle_exact.WHEELS`), is held equal to it
        by tests/test_exact.py."""
        return self.greens / len(self.pockets)

    @property
    def edge_fraction(self) -> str:
        return f"{self.greens}/{len(self.pockets)}"

    @property
    def meaning(self) -> str:
        """What a bet on two dozens faces: "one zero: a spin wins 24/37"."""
        zeros = "one zero" if self.greens == 1 else f"{self.greens} zeros"
        return f"{zeros}: a spin wins 24/{len(self.pockets)}"


WHEELS = {
    "european": WheelKind(_EUROPEAN, "European Roulette"),
    "american": WheelKind(_AMERICAN, "American Roulette"),
}


def house_edge(kind: str) -> float:
    return WHEELS[kind].house_edge

BLOCK_BYTES = 4096  # random bytes drawn at a time


def _translation(count: int) -> tuple[bytes, bytes]:
    """The `bytes.translate` table mapping a byte to a pocket index, and the
    bytes to delete (those at or above the largest multiple of `count`)."""
    usable = 256 - 256 % count
    return bytes(b % count for b in range(usable)) + bytes(256 - usable), bytes(range(usable, 256))


class Wheel:
    """A single-zero ("european") or double-zero ("american") wheel whose
    spins come from its own seeded generator, so a seed replays them.

    `spin()` gives the next pocket; `spin_number` (a C-level callable) gives
    the next spin's result as the host reports it, 0..36. Both read the same
    stream of spins.
    """

    def __init__(self, kind: str = "european", seed: int | None = None):
        if kind not in WHEELS:
            raise ValueError(f"unknown wheel {kind!r}: choose one of {', '.join(WHEELS)}")
        self.kind = kind
        self.pockets = WHEELS[kind].pockets
        self.seed = seed
        self._rng = random.Random(seed)
        indices = itertools.chain.from_iterable(self._blocks())
        self._next_index = indices.__next__
        numbers = tuple(p.number for p in self.pockets)
        if numbers == tuple(range(len(numbers))):  # single zero: the index is the number
            self.spin_number = self._next_index
        else:
            self.spin_number = map(numbers.__getitem__, indices).__next__

    def _blocks(self) -> Iterator[bytes]:
        table, drop = _translation(len(self.pockets))
        randbytes = self._rng.randbytes
        while True:
            yield randbytes(BLOCK_BYTES).translate(table, drop)

    def spin(self) -> Pocket:
        return self.pockets[self._next_index()]
