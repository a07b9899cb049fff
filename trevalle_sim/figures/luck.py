"""Was it luck: the stored sessions' total net result against its exact
distribution, and their endings against their exact expected counts.

The sessions are grouped by their setting; the engine gives each setting's
exact distribution of one session's net result and its chance of each
ending. The total of the sessions is the sum of independent session
results, so its distribution is the convolution of theirs: on the grid of
the greatest common step of every net result (in hundredths), the k
sessions of a setting as one k-fold power, all settings together by one
FFT once the grid is long (directly, exactly up to rounding, while short).

From it: the expected total, the 5 % and 95 % points, where the actual
total falls (the chance of a lower, an equal and a higher total), its
percentile (mid-distribution: the chance of a lower total plus half that of
an equal one) and the two-sided p-value (twice the smaller tail, the equal
total counted in both, at most 1). The endings are tested one by one: the
count of each ending is a sum of independent Bernoulli trials (a binomial
per setting), whose exact distribution gives an exact two-sided p-value.
Where no session of the settings can end at the table limit, the three
together are judged by that same exact test (the loss-limit count is the
rest, so the multinomial test is the goal count's binomial one); otherwise
by the smallest of them times the number of endings tested (Bonferroni).

An FFT's result carries absolute rounding noise of about the grid length
times 1e-16; tails below that bound (`floor`) are told as below it, never
as a number.
"""
from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

from ..extras import require
from ..host.money import format_money
from ..host.storage import Session
from ..host.wheel import WHEELS
from ..setting import MODES, Setting
from . import tests_of_chance as chance

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# The endings the engine tells apart, by the name of their chance in its figures.
ENDINGS = {"goal": "p_goal", "loss_limit": "p_loss_limit", "table_limit": "p_table_limit"}
ENDING_WORDS = {"goal": "goal", "loss_limit": "loss limit", "table_limit": "table limit"}
# Bytes per grid point the convolution holds at its peak (the transforms
# and their product, complex), for the memory it asks before it starts.
BYTES_PER_POINT = 64
DEFAULT_MEMORY_BUDGET = 1 << 30
HISTOGRAM_BINS = 120
# The histogram leaves out tails of less than this chance on each side.
HISTOGRAM_TAIL = 1e-6
# Up to this many grid points the total is convolved directly (some 10^7
# multiply-adds at most), exact up to rounding; beyond, by one FFT.
DIRECT_POINTS = 5000
ROUNDING = 2.3e-16  # a double's relative rounding, with a margin


class TooLarge(ValueError):
    """The total's grid passes the memory budget."""


def is_amount(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(float(value))


def setting_of(session: Session) -> tuple[Setting | None, str | None]:
    """The setting a stored session was played with, or None and why it is not known."""
    missing = [name for name in ("base_unit", "initial_balance", "goal", "max_loss", "table_limit", "final_balance")
               if not is_amount(getattr(session, name))]
    if missing:
        return None, f"{', '.join(name.replace('_', ' ') for name in missing)} not stored as a number"
    if session.mode not in MODES:
        return None, "mode not stored" if session.mode is None else f"mode {session.mode!r} is not a live mode"
    if session.wheel not in WHEELS:
        return None, "wheel not stored" if session.wheel is None else f"unknown wheel {session.wheel!r}"
    return Setting(balance=session.initial_balance, goal=session.goal, max_loss=float_of(session.max_loss),
                   mode=session.mode, table_limit=float_of(session.table_limit), wheel=session.wheel,
                   base_unit=session.base_unit), None


def float_of(value: object) -> float:
    """A stored amount already checked to be a number, as it was stored (an int stays an int)."""
    assert isinstance(value, numbers.Real)
    return value  # type: ignore[return-value]


def ending(session: Session) -> str | None:
    """The engine's ending of a stored session, from its outcome word.

    The engine ends a session at the goal when the balance reached it, else
    at the loss limit when the next stake cannot be afforded, else at the
    table limit. The strategy's words follow the same order but for two
    cases: it calls a session that ends on its initial balance neither
    "Lost", and one whose half stake passes the table limit only before
    rounding to a whole number "Tied". A session on its initial balance that
    stopped for the table has a stake above twice the table limit, which it
    cannot afford when the loss limit is at most that: then it ended at the
    loss limit. None when the words leave it open (a session on its initial
    balance with a loss limit above twice the table limit) or the word is
    none of the strategy's.
    """
    word = session.outcome
    if word == "Won":
        return "goal"
    if word == "Lost":
        return "loss_limit"
    if word not in ("Table Limit", "Tied"):
        return None
    if session.final_balance != session.initial_balance:
        return "table_limit"
    if not (is_amount(session.max_loss) and is_amount(session.table_limit)):
        return None
    return "loss_limit" if float_of(session.max_loss) <= 2 * float_of(session.table_limit) else None


class Group(NamedTuple):
    """The stored sessions of one setting and the engine's figures for it."""

    setting: Setting
    ids: list[int]
    nets: list[float]  # each session's net result, as stored
    endings: list[str | None]
    support: list[float]  # the net results one session can end with, ascending
    probability: list[float]
    chances: dict[str, float]  # ending -> its chance in one session

    @property
    def expected_net(self) -> float:
        return math.fsum(n * p for n, p in zip(self.support, self.probability))


def percentiles(group: Group) -> list[float]:
    """Each session's mid-distribution percentile within its setting's
    distribution: the chance of a lower net result plus half that of an equal one."""
    out = []
    for n in group.nets:
        below = math.fsum(p for v, p in zip(group.support, group.probability) if cents(v) < cents(n))
        at = math.fsum(p for v, p in zip(group.support, group.probability) if cents(v) == cents(n))
        out.append(100 * (below + at / 2))
    return out


def cents(value: float) -> int:
    return round(value * 100)


def grid_step(groups: Sequence[Group]) -> int:
    """The greatest common step, in hundredths, of every net result the groups can end with."""
    step = 0
    for g in groups:
        low = cents(g.support[0])
        for v in g.support:
            step = math.gcd(step, cents(v) - low)
    return max(step, 1)


def grid_points(groups: Sequence[Group], step: int) -> int:
    return 1 + sum(len(g.ids) * ((cents(g.support[-1]) - cents(g.support[0])) // step) for g in groups)


def memory_needed(groups: Sequence[Group]) -> int:
    """Bytes the convolution of the groups holds at its peak."""
    return BYTES_PER_POINT * grid_points(groups, grid_step(groups))


class Total(NamedTuple):
    """The exact distribution of the total: P(total = (low + i * step) / 100) = probability[i]."""

    low: int  # hundredths
    step: int  # hundredths
    probability: NDArray[numpy.float64]
    floor: float  # tails below this are rounding noise (0 when convolved directly)

    def values(self) -> NDArray[numpy.float64]:
        import numpy as np

        out: NDArray[numpy.float64] = (self.low + self.step * np.arange(len(self.probability))) / 100
        return out


def total_distribution(groups: Sequence[Group], budget: int = DEFAULT_MEMORY_BUDGET) -> Total:
    """The convolution of every session's distribution (see the module's docstring)."""
    np = require("numpy", "cli", "the distribution of the total")
    step = grid_step(groups)
    points = grid_points(groups, step)
    if BYTES_PER_POINT * points > budget:
        raise TooLarge(f"the total of these sessions spans {points:,} grid points of {format_money(step / 100)},"
                       f" about {BYTES_PER_POINT * points / 2**30:.1f} GiB to convolve, more than the budget of"
                       f" {budget / 2**30:.1f} GiB")
    low = sum(len(g.ids) * cents(g.support[0]) for g in groups)
    vectors = []
    for g in groups:
        base = cents(g.support[0])
        v = np.zeros((cents(g.support[-1]) - base) // step + 1)
        for net, p in zip(g.support, g.probability):
            v[(cents(net) - base) // step] += p
        vectors.append((v, len(g.ids)))
    if points <= DIRECT_POINTS:
        total = np.ones(1)
        for v, k in vectors:
            total = chance.convolve(total, chance.power(v, k))
        return Total(low, step, total[:points], 0.0)
    length = chance.fft_length(points)
    spectrum = np.ones(length // 2 + 1, dtype=np.complex128)
    for v, k in vectors:
        spectrum *= np.fft.rfft(v, length) ** k
    total = np.clip(np.fft.irfft(spectrum, length)[:points], 0.0, None)
    return Total(low, step, total, points * ROUNDING * float(total.max()))


def quantile(total: Total, q: float) -> float:
    """The least total t with P(total <= t) >= q."""
    import numpy as np

    run = np.cumsum(total.probability)
    i = int(np.searchsorted(run, q * (1 - 1e-12)))
    return (total.low + total.step * min(i, len(run) - 1)) / 100


def endings_test(groups: Sequence[Group]) -> dict[str, Any]:
    """The count of each ending against its exact expectation, with an exact
    two-sided p-value each, and the three judged together (the exact test
    where the table limit cannot end a session, else Bonferroni)."""
    import numpy as np

    classified = [(g, [e for e in g.endings if e is not None]) for g in groups]
    out: dict[str, Any] = {}
    tested = []
    for name, figure in ENDINGS.items():
        pmf = np.ones(1)
        count = 0
        expected = 0.0
        for g, ends in classified:
            p = min(1.0, max(0.0, g.chances[figure]))
            pmf = chance.convolve(pmf, chance.binomial_pmf(len(ends), p))
            count += sum(1 for e in ends if e == name)
            expected += len(ends) * p
        p_value = chance.two_sided(pmf, count) if count < len(pmf) else 0.0
        out[name] = {"count": count, "expected": expected, "p_value": p_value}
        if expected > 0 or count > 0:
            tested.append(p_value)
    out["sessions"] = sum(len(ends) for _, ends in classified)
    out["unclassified"] = [i for g in groups for i, e in zip(g.ids, g.endings) if e is None]
    if len(tested) <= 2 and out["table_limit"]["expected"] == 0 and out["table_limit"]["count"] == 0:
        # No session can end at the table limit: the loss-limit count is the
        # sessions less the goal count, and the exact multinomial test of the
        # endings together is the goal count's exact binomial test.
        out["p_value"] = out["goal"]["p_value"]
        out["test"] = ("exact binomial per ending (a sum of binomials, one per setting), two-sided; together: the"
                       " same exact test, as no session of these settings can end at the table limit")
        return out
    out["p_value"] = min(1.0, len(tested) * min(tested)) if tested else None
    out["test"] = ("exact binomial per ending (a sum of binomials, one per setting), two-sided;"
                   f" together: the smallest p-value times {len(tested)} (Bonferroni)")
    return out


def histogram(total: Total, actual: float, bins: int = HISTOGRAM_BINS) -> dict[str, list[float]]:
    """The total's distribution in at most `bins` bars of whole grid steps,
    over the totals outside its two tails of HISTOGRAM_TAIL (and the actual
    total): `edges` (one more than the bars) and each bar's chance."""
    import numpy as np

    p = total.probability
    run = np.cumsum(p)
    first = int(np.searchsorted(run, HISTOGRAM_TAIL))
    last = int(np.searchsorted(run, 1 - HISTOGRAM_TAIL))
    at = round((cents(actual) - total.low) / total.step)
    first, last = max(0, min(first, at)), min(len(p) - 1, max(last, at))
    width = max(1, math.ceil((last - first + 1) / bins))
    count = math.ceil((last - first + 1) / width)
    edges = [(total.low + total.step * (first + i * width) - total.step / 2) / 100 for i in range(count + 1)]
    heights = [float(p[first + i * width: min(last + 1, first + (i + 1) * width)].sum()) for i in range(count)]
    return {"edges": edges, "probability": heights}


def once_in(tail: float) -> str:
    n = 1 / tail
    if n < 1.5:
        return "most of the time"
    return f"about once in {n:,.0f} such runs" if n < 1e6 else f"about once in {n:.1e} such runs"


def sentence(sessions: int, actual: float, below: float, at: float, above: float, floor: float) -> str:
    """The verdict in one plain sentence."""
    shown = f"{'+' if actual > 0 else '−' if actual < 0 else ''}{format_money(abs(actual))}"
    start = f"your total of {shown} over {sessions} session{'s' if sessions != 1 else ''}"
    if above >= below:
        tail = below + at
        where = f"is worse than {100 * above:.1f} % of what this play gives"
        happens = "a total this low or lower"
    else:
        tail = above + at
        where = f"is better than {100 * below:.1f} % of what this play gives"
        happens = "a total this high or higher"
    if tail <= floor:
        return f"{start} {where}; {happens} comes by chance fewer than once in {1 / floor:.0e} such runs"
    return f"{start} {where}; {happens} comes by chance {once_in(tail)}"


def luck_figures(groups: Sequence[Group], budget: int = DEFAULT_MEMORY_BUDGET) -> dict[str, Any]:
    """The figures of `luck --json` beyond the settings and the sessions left out."""
    import numpy as np

    sessions = sum(len(g.ids) for g in groups)
    actual = round(math.fsum(n for g in groups for n in g.nets), 2)
    expected = math.fsum(len(g.ids) * g.expected_net for g in groups)
    if not sessions:
        return {"sessions": 0, "total": 0.0, "expected": 0.0, "p05": None, "p95": None, "below": None,
                "at": None, "above": None, "percentile": None, "p_value": None, "floor": None,
                "sentence": "no stored session with a known setting to judge", "endings": None,
                "histogram": None}
    total = total_distribution(groups, budget)
    values = total.values()
    p = total.probability
    below = float(p[values < actual - 0.005].sum())
    at = float(p[np.abs(values - actual) < 0.005].sum())
    above = float(p[values > actual + 0.005].sum())
    p_value = min(1.0, 2 * min(below + at, above + at))
    return {
        "sessions": sessions, "total": actual, "expected": expected,
        "p05": quantile(total, 0.05), "p95": quantile(total, 0.95),
        "below": below, "at": at, "above": above, "percentile": 100 * (below + at / 2),
        "p_value": p_value, "floor": total.floor,
        "sentence": sentence(sessions, actual, below, at, above, total.floor),
        "endings": endings_test(groups),
        "histogram": histogram(total, actual),
    }
