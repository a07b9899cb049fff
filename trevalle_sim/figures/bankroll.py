"""What many sessions do to a bankroll, exactly: a walk on the amounts' grid
whose step is the exact distribution of one session's net result.

A bankroll plays one session after another while it holds at least one
session's balance; each session takes that balance out and returns its
final balance, so the bankroll moves by the session's net result. It stops
for good when it reaches the target (at or above it) or can no longer pay
for a session (ruin). Without a target it plays until ruin; the walk then
stops at a ceiling it reaches with a chance below e^-40 (see climb_rate).
Amounts are whole hundredths; the walk runs on their greatest common step,
so every figure is of the exact walk:

- the chance of the target before ruin and the expected number of sessions
  until one of the two: one linear system (I - Q) x = b over the n bankrolls
  between ruin and target, Q the session's step. Q couples only bankrolls
  less than a session's largest move apart, so it is block tridiagonal with
  blocks of that size and is eliminated block by block, from the ruin end
  up. The elimination factors of the inner blocks settle to one fixed matrix
  after a few blocks (every inner block is the same); from then on only
  that matrix is kept, so memory stays at some blocks whatever n is.
- the bankroll after k sessions, k = 1 .. N: the distribution moved one
  session at a time, a convolution with the step (direct while short, by
  FFT once that is cheaper), over the bankrolls reachable by then. Mass
  that leaves the range stays where it left: a ruined or finished bankroll
  keeps what it had.

Cost: the system O(b^3) for each of the n / b blocks (b the block size)
until the factors settle and O(b^2) for each after; each session of the
walk O(w m) direct or O(w log w) by FFT, w the bankrolls reachable by then
(at most n), m the support of the step.
"""
from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, NamedTuple

from ..extras import require

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# The most sessions the walk follows one by one (some ten years of a session a day).
MAX_SESSIONS = 10_000
# Elimination factors that moved less than this from one block to the next
# have settled.
SETTLED = 1e-15
# Without a target the walk is cut at a ceiling that the bankroll reaches
# with a chance below e^-40 (4e-18): below what a double tells from 0 beside
# the other figures.
CEILING_EFOLDS = 40.0


class After(NamedTuple):
    """The bankroll after some sessions (a stopped bankroll counts as it stopped)."""

    sessions: int
    median: float
    p05: float
    p95: float
    p_ahead: float  # chance of more than the bankroll it started with
    p_ruined: float  # chance of having been ruined by then


class Walk(NamedTuple):
    p_target: float | None  # None without a target
    p_ruin: float
    expected_sessions: float
    after: list[After]  # for 1 .. N sessions


def _cents(value: float, what: str) -> int:
    cents = round(value * 100)
    if abs(value * 100 - cents) > 1e-6:
        raise ValueError(f"{what} {value!r} is not a whole number of hundredths")
    return cents


class Grid(NamedTuple):
    """The walk's bankrolls: index i stands for start + (i - origin) * step
    hundredths, transient for 0 <= i < n; the step's chances by move."""

    step: int  # hundredths per grid point
    origin: int  # the index of the starting bankroll
    n: int  # transient bankrolls
    low: int  # the least move of a session, in grid points (<= 0)
    chances: numpy.ndarray  # chances[k - low]: of a move by k grid points


def climb_rate(moves: list[int], probability: Sequence[float]) -> float:
    """The R > 0 with sum p e^(R x) = 1 over the moves x: by Lundberg's
    inequality a walk with these steps ever climbs h above its start with a
    chance of at most e^(-R h). Infinite when no move climbs."""
    if max(moves) <= 0:
        return math.inf

    def excess(r: float) -> float:  # log of sum p e^(r x), without overflow
        top = max(math.log(p) + r * x for x, p in zip(moves, probability) if p > 0)
        return top + math.log(math.fsum(math.exp(math.log(p) + r * x - top)
                                        for x, p in zip(moves, probability) if p > 0))

    low, high = 0.0, 1.0
    while excess(high) <= 0:
        low, high = high, 2 * high
    for _ in range(200):  # the excess is convex, below 0 on (0, R), above it past R
        middle = (low + high) / 2
        if middle in (low, high):
            break
        low, high = (middle, high) if excess(middle) <= 0 else (low, middle)
    return high


def grid(net: Sequence[float], probability: Sequence[float], *, session_balance: float, bankroll: float,
         target: float | None) -> Grid:
    """The walk's grid for the session's distribution and the three amounts
    (`target` None: a ceiling the walk almost surely never reaches);
    ValueError for amounts the walk cannot take."""
    np = require("numpy", "cli", "the bankroll walk")
    if not net or len(net) != len(probability):
        raise ValueError("the session's distribution is empty")
    moves = [_cents(x, "a net result") for x in net]
    balance = _cents(session_balance, "the session's balance")
    start = _cents(bankroll, "the bankroll")
    if start < balance:
        raise ValueError(f"the bankroll {bankroll} is below one session's balance {session_balance}")
    if all(m == 0 for m in moves):
        raise ValueError("every session ends where it began: the bankroll never moves")
    step = math.gcd(*moves)
    if target is None:
        if math.fsum(m * p for m, p in zip(moves, probability)) >= 0:
            raise ValueError("without a target the bankroll plays on for ever: its sessions do not lose"
                             " on average")
        rate = climb_rate([m // step for m in moves], probability)
        goal = start + step * (1 if math.isinf(rate) else math.ceil(CEILING_EFOLDS / rate))
    else:
        goal = _cents(target, "the target")
        if goal <= start:
            raise ValueError(f"the target {target} is not above the bankroll {bankroll}")
    # Bankrolls start + j * step; ruin below the balance, done at the target.
    first = -((start - balance) // step)  # least j with start + j * step >= balance
    last = -((start - goal) // step)  # least j with start + j * step >= goal
    low, high = min(moves) // step, max(moves) // step
    chances = np.zeros(high - low + 1)
    for m, p in zip(moves, probability):
        chances[m // step - low] += p
    return Grid(step, -first, last - first, low, chances)


def _block(g: Grid, rows: NDArray[numpy.int64], cols: NDArray[numpy.int64]) -> NDArray[numpy.float64]:
    """(I - Q) over bankroll indices rows x cols."""
    np = require("numpy", "cli", "the bankroll walk")
    offsets = cols[None, :] - rows[:, None] - g.low
    inside = (offsets >= 0) & (offsets < len(g.chances))
    q = np.where(inside, g.chances[np.clip(offsets, 0, len(g.chances) - 1)], 0.0)
    block: NDArray[numpy.float64] = (rows[:, None] == cols[None, :]) - q
    return block


def absorption(g: Grid) -> tuple[NDArray[numpy.float64], NDArray[numpy.float64]]:
    """For every transient bankroll: the chance of the target before ruin
    and the expected sessions until either (two numpy arrays)."""
    np = require("numpy", "cli", "the bankroll walk")
    n = g.n
    high = g.low + len(g.chances) - 1
    size = max(-g.low, high, 1)
    # Right-hand sides: the chance of a move to the target or above, and 1.
    tail = np.concatenate([np.cumsum(g.chances[::-1])[::-1], [0.0]])
    index = np.arange(n)
    rhs = np.stack([tail[np.clip(n - index - g.low, 0, len(g.chances))], np.ones(n)], axis=1)
    # Blocks from the ruin end, the first one the remainder; a block meets
    # only its two neighbours. Forward: S_k = D_k - L_k G_(k-1), G_k = S_k^-1 U_k,
    # y_k = S_k^-1 (b_k - L_k y_(k-1)); back: x_k = y_k - G_k x_(k+1).
    ends = list(range(n, 0, -size))[::-1]
    begins = [0] + ends[:-1]
    factors, ys = [], []
    settled = None  # (S^-1, L, G) once G no longer moves
    previous_rows = previous_g = previous_y = None
    for a, b in zip(begins, ends):
        rows = np.arange(a, b)
        upper_cols = np.arange(b, min(b + size, n))
        full = len(rows) == size and len(upper_cols) == size
        if settled is not None and full:
            assert previous_y is not None  # settled after a block before this one
            s_inv, lower, gk = settled
            y = s_inv @ (rhs[a:b] - lower @ previous_y)
        else:
            s, r = _block(g, rows, rows), rhs[a:b]
            if previous_rows is not None:
                assert previous_g is not None and previous_y is not None  # set with previous_rows
                lower = _block(g, rows, previous_rows)
                s, r = s - lower @ previous_g, r - lower @ previous_y
            solved = np.linalg.solve(s, np.concatenate([_block(g, rows, upper_cols), r], axis=1))
            gk, y = solved[:, : len(upper_cols)], solved[:, len(upper_cols):]
            if (full and previous_g is not None and previous_g.shape == gk.shape
                    and np.max(np.abs(gk - previous_g)) < SETTLED):
                settled = (np.linalg.inv(s), lower, gk)
        factors.append(gk)  # the settled one is one array, shared
        ys.append(y)
        previous_rows, previous_g, previous_y = rows, gk, y
    x = np.empty((n, 2))
    following = None
    for a, b, gk, y in reversed(list(zip(begins, ends, factors, ys))):
        x[a:b] = y if following is None else y - gk @ following
        following = x[a:b]
    return x[:, 0], x[:, 1]


def _convolve(v: NDArray[numpy.float64], chances: NDArray[numpy.float64]) -> NDArray[numpy.float64]:
    """The full convolution of v and chances, the cheaper way (numpy is
    there: the walk required it)."""
    import numpy as np
    w, m = len(v), len(chances)
    # Measured with one thread: a direct product costs about 1e-10 s, an FFT
    # about 2.4e-9 s per point and level of its length.
    if w * m <= 24 * (w + m) * max(1, math.log2(w + m)):
        return np.convolve(v, chances)
    size = 1 << (w + m - 2).bit_length()
    out = np.fft.irfft(np.fft.rfft(v, size) * np.fft.rfft(chances, size), size)[: w + m - 1]
    return np.maximum(out, 0.0)


def check_sessions(sessions: int) -> None:
    if not 1 <= sessions <= MAX_SESSIONS:
        raise ValueError(f"sessions must be from 1 to {MAX_SESSIONS}, got {sessions}")


def after_sessions(g: Grid, sessions: int, bankroll_cents: int) -> list[After]:
    """The bankroll's median, 5 % and 95 % points and the chance of being
    ahead after 1 .. `sessions` sessions, in currency."""
    np = require("numpy", "cli", "the bankroll walk")
    check_sessions(sessions)
    n, low, m = g.n, g.low, len(g.chances)
    high = low + m - 1
    # Everything on one line of indices from the lowest ruin to the highest finish.
    bottom, top = low, n - 1 + max(high, 0)
    mass = np.zeros(top - bottom + 1)
    mass[g.origin - bottom] = 1.0
    lo = hi = g.origin  # the transient bankrolls with mass
    values = bankroll_cents / 100 + (np.arange(bottom, top + 1) - g.origin) * g.step / 100
    ahead_from = g.origin + 1 - bottom
    out = []
    for k in range(1, sessions + 1):
        moving = mass[lo - bottom: hi + 1 - bottom].copy()
        mass[lo - bottom: hi + 1 - bottom] = 0.0
        moved = _convolve(moving, g.chances)
        first = lo + low
        mass[first - bottom: first - bottom + len(moved)] += moved
        lo, hi = max(0, lo + low), min(n - 1, hi + high)
        cumulative = np.cumsum(mass)
        total = cumulative[-1]

        def point(q: float) -> float:
            return float(values[min(np.searchsorted(cumulative, q * total), len(values) - 1)])

        out.append(After(k, point(0.5), point(0.05), point(0.95),
                         float(min(1.0, max(0.0, total - cumulative[ahead_from - 1]))),
                         float(min(1.0, max(0.0, cumulative[-bottom - 1]))) if bottom < 0 else 0.0))
    return out


def bankroll_walk(net: Sequence[float], probability: Sequence[float], *, session_balance: float, bankroll: float,
                  target: float | None, sessions: int) -> Walk:
    """The exact walk of `bankroll` playing sessions of the given net-result
    distribution: see the module's description."""
    check_sessions(sessions)
    g = grid(net, probability, session_balance=session_balance, bankroll=bankroll, target=target)
    reach, length = absorption(g)
    p_target = float(min(1.0, max(0.0, reach[g.origin])))
    return Walk(None if target is None else p_target, 1.0 - p_target, float(length[g.origin]),
                after_sessions(g, sessions, _cents(bankroll, "the bankroll")))


def ruin_within(net: Sequence[float], probability: Sequence[float], *, session_balance: float, bankroll: float,
                target: float | None, sessions: int) -> float:
    """The chance that `bankroll` is ruined within `sessions` sessions."""
    g = grid(net, probability, session_balance=session_balance, bankroll=bankroll, target=target)
    return after_sessions(g, sessions, _cents(bankroll, "the bankroll"))[-1].p_ruined


def bankroll_for_max_ruin(net: Sequence[float], probability: Sequence[float], *, session_balance: float,
                          target: float | None, sessions: int, max_ruin: float) -> float | None:
    """The least bankroll on the walk's grid (one session's balance plus a
    whole number of the walk's steps) whose chance of ruin within `sessions`
    sessions is at most `max_ruin`; None when no bankroll below the target
    keeps within it. The chance falls as the bankroll grows (two bankrolls
    that meet the same sessions: the larger is ruined only where the smaller
    was), so a bisection finds the least."""
    check_sessions(sessions)
    moves = [_cents(x, "a net result") for x in net]
    step = math.gcd(*moves)
    balance = _cents(session_balance, "the session's balance")
    top = None if target is None else -(-(_cents(target, "the target") - balance) // step) - 1  # last j below it

    def ruin(j: int) -> float:
        return ruin_within(net, probability, session_balance=session_balance, bankroll=(balance + j * step) / 100,
                           target=target, sessions=sessions)

    if ruin(0) <= max_ruin:
        return session_balance
    low, high = 0, 1  # ruin(low) above the bound; high to be found within it
    while True:
        if top is not None and high >= top:
            high = top
            if top <= low or ruin(top) > max_ruin:
                return None
            break
        if ruin(high) <= max_ruin:
            break
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if ruin(middle) <= max_ruin else (middle, high)
    return (balance + high * step) / 100
