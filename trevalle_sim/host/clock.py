"""Virtual time for a simulated session.

A `VirtualClock` stands in for the interpreter's `time` module in the
strategy's namespace: `sleep` moves the clock on at once instead of waiting,
and `time` answers the virtual wall-clock time. A live session of hours runs
in seconds and reports its virtual duration.
"""
from __future__ import annotations

import math
import time as _time


class VirtualClock:
    """Wall-clock time that only moves when someone sleeps or waits."""

    def __init__(self, start: float | None = None):
        # Start at the real time (whole seconds) so that the clock reads as
        # a plausible wall-clock time; only differences are ever used.
        self._now = float(int(_time.time())) if start is None else float(start)
        self.slept = 0.0  # total of all sleeps, in virtual seconds

    def time(self) -> float:
        return self._now

    # Some callers measure with these; on a virtual clock they are all one.
    monotonic = time
    perf_counter = time

    def sleep(self, seconds: float) -> None:
        # Same argument rules as time.sleep: a real number, not negative.
        seconds = float(seconds)
        if math.isnan(seconds):
            raise ValueError("Invalid value NaN (not a number)")
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self._now += seconds
        self.slept += seconds

    def advance_to(self, moment: float) -> None:
        """Moves the clock on to `moment`; a moment in the past changes nothing."""
        if moment > self._now:
            self._now = float(moment)

    def __repr__(self) -> str:
        return f"VirtualClock(time={self._now!r})"
