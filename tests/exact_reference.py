"""The session's figures by brute force: every spin sequence of a tiny
setting played to its end with the progression written the plain way in
Python (floats and the built-in round, as the module's sessions compute),
its chance an exact fraction.

The three rules: "estimate" is the simulator's progression; "Conservative"
and "Agressive" the live session's (a new cycle sets `increased`, Agressive
keeps a raised stake, and the loop also stops when half the stake, rounded
to 2 decimals, passes max_dozen)."""
from __future__ import annotations

import sys
from dataclasses import dataclass
from fractions import Fraction


@dataclass(frozen=True)
class State:
    balance: float
    bet_amount: float
    cycle_start: float
    losses: int = 0
    increased: bool = False


class Session:
    def __init__(self, base_unit, initial_balance, goal, max_loss, rule="estimate", max_dozen=None):
        self.base_unit, self.initial_balance, self.goal, self.max_loss = base_unit, initial_balance, goal, max_loss
        self.rule = rule
        self.max_dozen = max_dozen

    def start(self) -> State:
        return State(round(self.initial_balance, 2), round(2 * self.base_unit, 2), round(self.initial_balance, 2))

    def affordable(self, s: State) -> bool:
        return s.balance >= self.initial_balance - self.max_loss + s.bet_amount

    def goes_on(self, s: State) -> bool:
        if not (self.affordable(s) and s.balance < self.initial_balance + self.goal):
            return False
        if self.rule == "estimate" or self.max_dozen is None:
            return True
        return round(s.bet_amount / 2, 2) <= self.max_dozen

    def outcome(self, s: State) -> str:
        if s.balance >= self.initial_balance + self.goal:
            return "goal"
        return "loss" if not self.affordable(s) else "table"

    def spin(self, s: State, win: bool) -> State:
        u = self.base_unit
        balance = round(s.balance - s.bet_amount, 2)
        bet, start, losses, increased = s.bet_amount, s.cycle_start, s.losses, s.increased
        if not win:
            return State(balance, bet, start, losses + 1, False)
        balance = round(balance + (3 * bet) / 2, 2)
        if balance > start:
            return State(balance, round(2 * u, 2), round(balance, 2), 0,
                         True if self.rule != "estimate" else increased)
        if not increased:
            return State(balance, bet + round((2 * u) * losses, 2), start, losses, True)
        if self.rule == "Agressive":
            return State(balance, bet, start, losses, True)
        if round(balance + (3 * bet) / 2, 2) > round(start + u, 2):
            delta = round((start - balance) + u, 2)
            bet = round(2 * delta, 2)
        return State(balance, bet, start, losses, True)


def brute_force(session: Session, win: Fraction, max_paths: int = 400_000) -> dict:
    """Exact sums over every path: the chance of each ending, the final
    balance over each ending, stakes, spins, and the distributions of the
    length, of the largest stake and of the longest run of losses."""
    totals = {key: Fraction(0) for key in ("goal", "loss", "table")}
    final = {key: Fraction(0) for key in totals}
    staked = Fraction(0)
    spins = Fraction(0)
    lengths: dict[int, Fraction] = {}
    largest: dict[float, Fraction] = {}
    longest: dict[int, Fraction] = {}
    paths = 0
    sys.setrecursionlimit(max(10_000, sys.getrecursionlimit()))

    def walk(s: State, chance: Fraction, played: int, stakes: Fraction, most: float = 0.0,
             run: int = 0, longest_run: int = 0):
        nonlocal staked, spins, paths
        if not session.goes_on(s):
            paths += 1
            if paths > max_paths:
                raise RuntimeError("setting too large for brute force")
            end = session.outcome(s)
            totals[end] += chance
            final[end] += chance * Fraction(s.balance)
            staked += chance * stakes
            spins += chance * played
            lengths[played] = lengths.get(played, Fraction(0)) + chance
            largest[most] = largest.get(most, Fraction(0)) + chance
            longest[longest_run] = longest.get(longest_run, Fraction(0)) + chance
            return
        stake = Fraction(s.bet_amount)
        most = max(most, s.bet_amount)
        walk(session.spin(s, True), chance * win, played + 1, stakes + stake, most, 0, longest_run)
        walk(session.spin(s, False), chance * (1 - win), played + 1, stakes + stake, most, run + 1,
             max(longest_run, run + 1))

    walk(session.start(), Fraction(1), 0, Fraction(0))
    return {"totals": totals, "final": final, "staked": staked, "spins": spins, "lengths": lengths,
            "largest": largest, "longest": longest, "paths": paths}


def quantile(lengths: dict, q: Fraction):
    """The least value t with P(value <= t) >= q."""
    run = Fraction(0)
    for t in sorted(lengths):
        run += lengths[t]
        if run >= q:
            return t
    return max(lengths)


def final_balances(session: Session, win: Fraction, max_paths: int = 400_000) -> dict[float, Fraction]:
    """The chance of each final balance, summed over every path that ends on it."""
    ends: dict[float, Fraction] = {}
    paths = 0

    def walk(s: State, chance: Fraction):
        nonlocal paths
        if not session.goes_on(s):
            paths += 1
            if paths > max_paths:
                raise RuntimeError("setting too large for brute force")
            ends[s.balance] = ends.get(s.balance, Fraction(0)) + chance
            return
        walk(session.spin(s, True), chance * win)
        walk(session.spin(s, False), chance * (1 - win))

    walk(session.start(), Fraction(1))
    return ends
