"""The settings worth playing: of every base unit x loss limit x mode of a
grid, solved exactly, those that no other setting beats on both the chance
of reaching the goal and the expected loss per session (the front).

One setting beats another when its chance is at least as high and its
expected loss at most as large, one of the two strictly. The player's own
setting on the grid is the one advise would pick at the player's loss limit
and mode (`advised`); `standing` says where it stands.
"""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import NamedTuple

from .advice import best_index


class Point(NamedTuple):
    """One solved setting of the grid, for one goal."""

    goal: float
    base_unit: float
    max_loss: float
    mode: str
    p_goal: float
    expected_net: float
    expected_spins: float

    @property
    def loss(self) -> float:
        """The expected loss per session."""
        return -self.expected_net

    def beats(self, other: Point) -> bool:
        return (self.p_goal >= other.p_goal and self.loss <= other.loss
                and (self.p_goal > other.p_goal or self.loss < other.loss))


def on_front(points: Sequence[Point]) -> list[bool]:
    """For each point, whether no other point of the same goal beats it.
    Sorted by chance (highest first) and then loss, a point is beaten
    exactly when some point before it has a smaller loss, or the same loss
    and a higher chance."""
    flags = [False] * len(points)
    for goal in {p.goal for p in points}:
        order = sorted((i for i, p in enumerate(points) if p.goal == goal),
                       key=lambda i: (-points[i].p_goal, points[i].loss))
        least: Point | None = None  # the least loss so far, and its highest chance
        for i in order:
            p = points[i]
            flags[i] = least is None or not least.beats(p)
            if least is None or p.loss < least.loss:
                least = p
    return flags


def best_of(points: Iterable[Point], prefer: str = "chance") -> Point | None:
    """The setting advise would pick among these (one loss limit and mode,
    several base units), by advise's own rule for `prefer`."""
    listed = list(points)
    if not listed:
        return None
    return listed[best_index([(p.base_unit, p.p_goal, p.expected_net) for p in listed], prefer)]


def advised(points: Sequence[Point], goal: float, max_loss: float, mode: str, prefer: str = "chance") -> Point | None:
    """The player's setting on the grid: advise's pick (by the rule of
    `prefer`, as advise --prefer takes it) at this loss limit and mode."""
    return best_of((p for p in points if p.goal == goal and p.max_loss == max_loss and p.mode == mode), prefer)


def beaten_by(point: Point, points: Sequence[Point], front: Sequence[bool]) -> Point | None:
    """The front point of the same goal that beats `point` with the highest
    chance (None when none does: then it is on the front)."""
    better = [p for p, f in zip(points, front) if f and p.goal == point.goal and p.beats(point)]
    return max(better, key=lambda p: (p.p_goal, -p.loss)) if better else None
