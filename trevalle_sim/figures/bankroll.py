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
(at most n), m the support of the step. walk_cost() forecasts the memory
and time from the grid before anything is allocated, and the walk refuses
(WalkTooLarge) a grid whose forecast, or whose kept factors as they grow,
pass the memory it is given.
"""
from __future__ import annotations

import math
from collections.abc import Callable, Sequence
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


# What one grid point, one element of a block and one unit of work take,
# measured with one thread of the BLAS: bytes per bankroll of the system and
# of the walk, blocks kept before the factors settle (at most), and seconds
# per element of a block's elimination (b^3), per direct product, per FFT
# point and level, and per bankroll and session of the walk's bookkeeping.
SYSTEM_BYTES_PER_POINT = 64
WALK_BYTES_PER_POINT = 40
BLOCK_TEMPORARIES = 8
UNSETTLED_BLOCKS = 32
SECONDS_PER_ELIMINATION = 1.2e-10
SECONDS_PER_PRODUCT = 1e-10
SECONDS_PER_FFT_POINT = 2.4e-9
SECONDS_PER_WALK_POINT = 3e-9


class WalkCost(NamedTuple):
    """The forecast of a walk: its peak memory in bytes and its time in seconds."""

    bytes: int
    seconds: float


class WalkTooLarge(ValueError):
    """A walk whose memory (forecast, or kept as it grows) passes the memory it may take."""

    def __init__(self, needs: int, budget: int) -> None:
        super().__init__(f"the bankroll walk needs about {needs / 1e9:.2f} GB of memory, above the"
                         f" {budget / 1e9:.2f} GB it may take")
        self.bytes = needs
        self.budget = budget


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


def block_size(g: Grid) -> int:
    """The rows of a block of the system: a session's largest move, in grid points."""
    return max(-g.low, g.low + len(g.chances) - 1, 1)


def _direct_is_cheaper(w: int, m: int) -> bool:
    return w * m <= 24 * (w + m) * max(1, math.log2(w + m))


def _system_seconds(b: int, settling: bool) -> float:
    """The forecast time of one block of the system: eliminated anew until the
    factors settle, a product by the settled factors after."""
    return SECONDS_PER_ELIMINATION * b**3 if settling else SECONDS_PER_PRODUCT * 4 * b * b


def _session_seconds(width: int, n: int, m: int) -> float:
    """The forecast time of one session of the walk, `width` bankrolls holding mass."""
    if _direct_is_cheaper(width, m):
        product = SECONDS_PER_PRODUCT * width * m
    else:
        size = 1 << (width + m - 2).bit_length()
        product = SECONDS_PER_FFT_POINT * size * math.log2(size)
    return product + SECONDS_PER_WALK_POINT * (n + m)


def walk_cost(g: Grid, sessions: int) -> WalkCost:
    """The forecast of the walk on `g` over `sessions` sessions, from its
    sizes alone: the system's blocks (UNSETTLED_BLOCKS of them eliminated
    anew) and each session's product by the cheaper way."""
    n, m, b = g.n, len(g.chances), block_size(g)
    blocks = max(1, math.ceil(n / b))
    unsettled = min(blocks, UNSETTLED_BLOCKS)
    rows = min(b, n)  # a block has at most n rows, and none beside it when it has them all
    system = SYSTEM_BYTES_PER_POINT * n + 8 * rows * rows * (min(unsettled, blocks - 1) + BLOCK_TEMPORARIES)
    seconds = unsettled * _system_seconds(b, True) + (blocks - unsettled) * _system_seconds(b, False)
    # The bankrolls holding mass widen by a session's spread each session, up to n.
    width, walk = 1, WALK_BYTES_PER_POINT * (n + m)
    for k in range(sessions):
        if not _direct_is_cheaper(width, m):
            walk = max(walk, WALK_BYTES_PER_POINT * (n + m) + 48 * (1 << (width + m - 2).bit_length()))
        if width >= n:  # every session from here on costs the same
            seconds += _session_seconds(width, n, m) * (sessions - k)
            break
        seconds += _session_seconds(width, n, m)
        width = min(n, width + m - 1)
    return WalkCost(max(system, walk), seconds)


def _block(g: Grid, rows: range, cols: range) -> NDArray[numpy.float64]:
    """(I - Q) over the bankroll indices rows x cols (each a range of
    consecutive indices). Q[r, c] depends on c - r alone, so the block is
    one sliding window over the step's chances, copied once: no temporary
    of the block's size besides the block itself."""
    np = require("numpy", "cli", "the bankroll walk")
    from numpy.lib.stride_tricks import sliding_window_view

    height, width, m = len(rows), len(cols), len(g.chances)
    # Row i holds the chances of the moves cols[0] - rows[i] - low onwards:
    # the window that starts at height - 1 - i of `moves`.
    first = cols.start - rows.start - g.low - (height - 1)
    moves = np.zeros(height + width - 1)
    lo, hi = max(first, 0), min(first + len(moves), m)
    if lo < hi:
        moves[lo - first: hi - first] = g.chances[lo:hi]
    block: NDArray[numpy.float64] = np.negative(sliding_window_view(moves, width)[::-1])
    # The identity where a row meets its own column.
    both = range(max(rows.start, cols.start), min(rows.stop, cols.stop))
    if both:
        at = np.arange(both.start, both.stop)
        block[at - rows.start, at - cols.start] += 1.0
    return block


def absorption(g: Grid, budget: int | None = None,
               progress: Callable[[float], None] | None = None) -> tuple[NDArray[numpy.float64], NDArray[numpy.float64]]:
    """For every transient bankroll: the chance of the target before ruin
    and the expected sessions until either (two numpy arrays). WalkTooLarge
    once the factors kept pass `budget` bytes (None: no bound); `progress`
    is told the forecast seconds of the blocks done."""
    np = require("numpy", "cli", "the bankroll walk")
    n = g.n
    size = block_size(g)
    # The factors kept grow below; a block's working arrays are counted at
    # once: its own block, the one below it and their product, the block to
    # its right beside the right-hand sides, and the solver's copies of both
    # (at most seven blocks at a time, the settled inverse's included).
    kept = SYSTEM_BYTES_PER_POINT * n + 8 * min(size, n) ** 2 * BLOCK_TEMPORARIES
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
    done = 0.0
    for a, b in zip(begins, ends):
        done += _system_seconds(size, settled is None)
        if progress is not None:
            progress(done)
        rows, upper_cols = range(a, b), range(b, min(b + size, n))
        full = len(rows) == size and len(upper_cols) == size
        if settled is not None and full:
            assert previous_y is not None  # settled after a block before this one
            s_inv, lower, gk = settled
            y = s_inv @ (rhs[a:b] - lower @ previous_y)
        else:
            kept += 8 * len(rows) * len(upper_cols)
            if budget is not None and kept > budget:
                raise WalkTooLarge(kept, budget)
            s, r = _block(g, rows, rows), rhs[a:b]
            if previous_rows is not None:
                assert previous_g is not None and previous_y is not None  # set with previous_rows
                lower = _block(g, rows, previous_rows)
                s -= lower @ previous_g
                r = r - lower @ previous_y
            right = np.concatenate([_block(g, rows, upper_cols), r], axis=1)
            solved = np.linalg.solve(s, right)
            del right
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
    if _direct_is_cheaper(w, m):
        return np.convolve(v, chances)
    size = 1 << (w + m - 2).bit_length()
    out = np.fft.irfft(np.fft.rfft(v, size) * np.fft.rfft(chances, size), size)[: w + m - 1]
    return np.maximum(out, 0.0)


def check_sessions(sessions: int) -> None:
    if not 1 <= sessions <= MAX_SESSIONS:
        raise ValueError(f"sessions must be from 1 to {MAX_SESSIONS}, got {sessions}")


def after_sessions(g: Grid, sessions: int, bankroll_cents: int,
                   progress: Callable[[float], None] | None = None) -> list[After]:
    """The bankroll's median, 5 % and 95 % points and the chance of being
    ahead after 1 .. `sessions` sessions, in currency; `progress` is told the
    forecast seconds of the sessions done."""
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
    done = 0.0
    for k in range(1, sessions + 1):
        done += _session_seconds(hi + 1 - lo, n, m)
        if progress is not None:
            progress(done)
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
                  target: float | None, sessions: int, budget: int | None = None) -> Walk:
    """The exact walk of `bankroll` playing sessions of the given net-result
    distribution: see the module's description and walk_on()."""
    check_sessions(sessions)
    g = grid(net, probability, session_balance=session_balance, bankroll=bankroll, target=target)
    return walk_on(g, sessions, bankroll, has_target=target is not None, budget=budget)


def walk_on(g: Grid, sessions: int, bankroll: float, *, has_target: bool, budget: int | None = None,
            progress: Callable[[float], None] | None = None) -> Walk:
    """The walk on the grid `g` of `bankroll` (its start) over `sessions`
    sessions (`has_target`: the grid ends at a target, not at a ceiling). WalkTooLarge, before anything is allocated, when its forecast
    memory (walk_cost) passes `budget` bytes (None: no bound), or as soon as
    what it keeps does; `progress` is told the forecast seconds of the work
    done (walk_cost's seconds at the end)."""
    check_sessions(sessions)
    cost = walk_cost(g, sessions)
    if budget is not None and cost.bytes > budget:
        raise WalkTooLarge(cost.bytes, budget)
    system: list[float] = [0.0]

    def in_system(done: float) -> None:
        system[0] = done
        if progress is not None:
            progress(done)

    def in_walk(done: float) -> None:
        if progress is not None:
            progress(system[0] + done)

    reach, length = absorption(g, budget, in_system)
    p_target = float(min(1.0, max(0.0, reach[g.origin])))
    return Walk(p_target if has_target else None, 1.0 - p_target, float(length[g.origin]),
                after_sessions(g, sessions, _cents(bankroll, "the bankroll"), in_walk))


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
