"""Reading the base-unit search as it runs: the chance per candidate, its
confidence interval, and progress.

The search estimates each eligible base unit from SESSIONS simulated
sessions, calling the strategy's `Trevalle_Simulator` through its module
namespace once per session. `SimulatorTally` stands in for that name while
the search runs: it passes each call on to the real simulator and counts
the answers "yes" per run of SESSIONS calls, which is exactly the estimate
the search computes for that base unit, without running any session twice.
"""
from __future__ import annotations

import math
from typing import Callable, Sequence

SESSIONS = 10000  # sessions per estimate, fixed by the strategy
Z95 = 1.959963984540054  # two-sided 95% quantile of the normal distribution


def wilson_interval(percent: float, n: int = SESSIONS, z: float = Z95) -> tuple[float, float]:
    """The Wilson score interval, in percent, of a share of `percent`% among `n` trials."""
    if n <= 0:
        raise ValueError("the interval needs at least one trial")
    p = percent / 100
    z2 = z * z
    denominator = 1 + z2 / n
    centre = (p + z2 / (2 * n)) / denominator
    half = z * math.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denominator
    # p of 0 or 1 lands on the bound up to rounding; keep the bounds inside [0, 100].
    return max(0.0, (centre - half) * 100), min(100.0, (centre + half) * 100)


class SimulatorTally:
    """A stand-in for `Trevalle_Simulator` that counts what the search sees.

    `candidates` are the base units the search is expected to estimate, in
    order; `on_start(index)` and `on_progress(index, done)` report progress
    (done counts sessions of the current estimate).
    """

    def __init__(self, simulator: Callable[..., object], candidates: Sequence[float],
                 on_start: Callable[[int], None] = lambda index: None,
                 on_progress: Callable[[int, int], None] = lambda index, done: None,
                 progress_every: int = 500):
        self.simulator = simulator
        self.candidates = list(candidates)
        self.on_start = on_start
        self.on_progress = on_progress
        self.progress_every = progress_every
        self.calls = 0
        self.yes: list[int] = []
        self.base_units: list[object] = []  # the base unit each estimate was run with
        self.consistent = True  # every estimate ran with one base unit throughout

    def __call__(self, *args: object, **kwargs: object) -> object:
        index, done = divmod(self.calls, SESSIONS)
        base_unit = args[0] if args else kwargs.get("base_unit")
        if done == 0:
            self.yes.append(0)
            self.base_units.append(base_unit)
            self.on_start(index)
        elif base_unit != self.base_units[index]:
            self.consistent = False
        answer = self.simulator(*args, **kwargs)
        self.calls += 1
        if answer == "yes":
            self.yes[index] += 1
        done += 1
        if done % self.progress_every == 0 or done == SESSIONS:
            self.on_progress(index, done)
        return answer

    def estimates(self) -> list[float] | None:
        """The estimate (percent) of each candidate in order, or None when the
        calls seen do not add up to one full estimate per candidate."""
        if not self.consistent or self.calls != SESSIONS * len(self.candidates):
            return None
        if any(seen != expected for seen, expected in zip(self.base_units, self.candidates)):
            return None
        return [count * 100 / SESSIONS for count in self.yes]
