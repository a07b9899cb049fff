"""Is the wheel fair: spins against the wheel they came from.

- Counts per pocket and per dozen (the green pockets as one "zero") against
  their expectation: the exact multinomial p-value (every count vector of
  the same total no more likely than the one seen) while there are at most
  EXACT_VECTORS such vectors, a G-test beyond (chi-square with k - 1
  degrees of freedom once the expected counts are large enough, simulated
  fair wheels below); the figures say which.
- The largest deviation: the pocket whose count has the smallest exact
  two-sided binomial p-value, and that p-value times the number of pockets
  looked at (Bonferroni), since the pocket was picked for being the most
  extreme.
- Independence of consecutive spins: the 4 x 4 table of (dozen of a spin,
  dozen of the next) within each run of spins, by a G-test of independence
  ((r - 1)(c - 1) degrees of freedom over the rows and columns seen; for
  overlapping pairs of one sequence this is the test of a first-order
  Markov chain against independence), or against shuffles of the same
  spins when the table is too thin for the chi-square.
- Power: the spins after which a pocket that comes up 10 % more often than
  it should is found by the largest-deviation test at 5 % with a chance of
  80 % (the exact binomial power, bisected from the normal approximation's
  count), and whether the data has that many.

The verdict: the wheel shows a fault when the smallest of the four tests'
p-values times four (Bonferroni over the tests) is below 5 %.
"""
from __future__ import annotations

import functools
import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from ..extras import require
from ..host.wheel import WHEELS
from . import tests_of_chance as chance

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

EXACT_VECTORS = 2_000_000
# The chi-square is trusted for a G-test once every expected count is at
# least this (pockets, dozens) or every expected cell of the lag table holds
# this many pairs; below, the p-value is the share of simulated fair wheels
# (or shuffles of the spins) whose G is at least the one seen, plus one, of
# the simulations plus one: a valid test at any count. A fixed seed gives
# the same p-value for the same spins.
ASYMPTOTIC_COUNT = 20
ASYMPTOTIC_CELL = 10
SIMULATED = 10_000
SIMULATED_ORDERS = 1_000
CHUNK = 2_000
SEED = 20270104
LEVEL = 0.05
HOT_SHARE = 1.10  # a pocket 10 % hot
POWER = 0.80
# The spins needed are found to within this many (the exact power is not
# monotone spin by spin, the binomial being discrete).
NEEDED_STEP = 100
DOZEN_LABELS = ("zero", "1st dozen", "2nd dozen", "3rd dozen")
TESTS = 4  # pockets, dozens, largest deviation, independence


class BadSpin(ValueError):
    """A line of a spins file that is not a pocket of the wheel."""

    def __init__(self, line: int, message: str):
        super().__init__(f"line {line}: {message}")
        self.line = line


def labels(wheel: str) -> list[str]:
    return [p.label for p in WHEELS[wheel].pockets]


def dozen_of(wheel: str) -> list[int]:
    """The dozen category (0 zero, 1-3) of each pocket index."""
    return [p.dozen for p in WHEELS[wheel].pockets]


def pocket_index(wheel: str) -> dict[str, int]:
    """Pocket label -> index; a number 1-9 written with a leading zero ("07") is that pocket too
    (but "00" stays the double zero, which a european wheel does not have)."""
    index = {label: i for i, label in enumerate(labels(wheel))}
    for number in range(1, 10):
        index[f"0{number}"] = index[str(number)]
    return index


def parse_lines(lines: Sequence[tuple[int, str]], wheel: str) -> list[int]:
    """The pocket indices of (line number, text) pairs; BadSpin names the first bad line."""
    index = pocket_index(wheel)
    try:
        return [index[text.strip()] for _, text in lines]
    except KeyError:
        pass
    for number, text in lines:
        value = text.strip()
        if value in index:
            continue
        if not value:
            raise BadSpin(number, "empty: one pocket a line")
        if value == "00":
            raise BadSpin(number, "00 is not a pocket of a european wheel (pass --wheel american)")
        shown = value if len(value) <= 20 else value[:20] + "..."
        raise BadSpin(number, f"{shown!r} is not a pocket of a {wheel} wheel ({', '.join(labels(wheel)[:2])},"
                              " 1 to 36)")
    raise AssertionError("a bad line was seen")  # pragma: no cover


def count_test(counts: list[int], probabilities: list[float]) -> dict[str, Any]:
    """Counts against expectation: exact multinomial while it is small
    enough; beyond, a G-test, its p-value from the chi-square distribution
    once every expected count is at least ASYMPTOTIC_COUNT and from
    SIMULATED fair wheels below that, where the chi-square is too generous
    (with 100 spins over 37 pockets it would call one fair wheel in eight
    unfair at 5 %)."""
    np = require("numpy", "cli", "the fairness tests")
    n = sum(counts)
    expected = [n * p for p in probabilities]
    if n == 0:
        return {"counts": counts, "expected": expected, "test": "none (no spins)", "statistic": None, "df": None,
                "p_value": None}
    vectors = chance.compositions(n, len(counts))
    if vectors <= EXACT_VECTORS:
        return {"counts": counts, "expected": expected, "test": f"exact multinomial (all {vectors:,} count vectors)",
                "statistic": None, "df": None, "p_value": chance.exact_multinomial(counts, probabilities)}
    df = len(counts) - 1
    g, p = chance.g_test(counts, expected, df)
    if min(expected) >= ASYMPTOTIC_COUNT:
        return {"counts": counts, "expected": expected, "test": f"G-test, chi-square with {df} degrees of freedom",
                "statistic": g, "df": df, "p_value": p}
    rng = np.random.default_rng(SEED)
    # x ln(x / e) of every count x a category can hold, looked up rather than computed per simulation.
    x = np.arange(n + 1, dtype=np.float64)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(x > 0, x * np.log(x / np.asarray(expected)[None, :]), 0.0)
    columns = np.arange(len(counts))
    beyond = 0
    for _ in range(SIMULATED // CHUNK):
        sims = 2 * terms[rng.multinomial(n, probabilities, size=CHUNK), columns].sum(axis=1)
        beyond += int((sims >= g * (1 - 1e-12)).sum())
    return {"counts": counts, "expected": expected,
            "test": f"G-test, p-value from {SIMULATED:,} simulated fair wheels (expected counts below"
                    f" {ASYMPTOTIC_COUNT}: the chi-square would be too generous)",
            "statistic": g, "df": df, "p_value": (1 + beyond) / (1 + SIMULATED)}


def two_sided_unimodal(pmf: NDArray[numpy.float64], outcomes: NDArray[numpy.int64]) -> NDArray[numpy.float64]:
    """The exact two-sided p-values of `outcomes` under a unimodal `pmf` (a
    binomial's): what is no more likely than an outcome lies in the two
    tails, found by bisection on each side of the mode, so each p-value
    costs a search, not a pass over the pmf."""
    np = require("numpy", "cli", "the fairness tests")
    mode = int(np.argmax(pmf))
    rising, falling = pmf[:mode + 1], pmf[mode:][::-1]  # both ascending
    left_sum = np.concatenate(([0.0], np.cumsum(rising)))
    right_sum = np.concatenate(([0.0], np.cumsum(falling)))
    at = pmf[outcomes] * (1 + chance.EQUAL_CHANCE)
    left = np.searchsorted(rising, at, side="right")
    right = np.searchsorted(falling, at, side="right")
    # The mode is in both halves: counted once when both reach it.
    both = (left == len(rising)) & (right == len(falling))
    out: NDArray[numpy.float64] = np.minimum(1.0, left_sum[left] + right_sum[right] - np.where(both, pmf[mode], 0.0))
    return out


def largest_deviation(counts: list[int], p: float, names: list[str]) -> dict[str, Any]:
    np = require("numpy", "cli", "the fairness tests")
    n = sum(counts)
    pmf = chance.binomial_pmf(n, p)
    p_values = dict(zip(counts, two_sided_unimodal(pmf, np.asarray(counts, dtype=np.int64)).tolist()))
    expected = n * p
    worst = min(range(len(counts)), key=lambda i: (float(p_values[counts[i]]), -abs(counts[i] - expected)))
    p_one = float(p_values[counts[worst]])
    band = binomial_band(pmf, LEVEL), binomial_band(pmf, LEVEL / len(counts))
    return {"pocket": names[worst], "count": counts[worst], "expected": expected, "p_value": p_one,
            "corrected_p_value": min(1.0, len(counts) * p_one),
            "correction": f"Bonferroni: times the {len(counts)} pockets looked at",
            "band": list(band[0]), "corrected_band": list(band[1])}


def binomial_band(pmf: NDArray[numpy.float64], level: float) -> tuple[int, int]:
    """The counts a pocket keeps within with chance at least 1 - level (level / 2 cut from each side)."""
    np = require("numpy", "cli", "the fairness tests")
    run = np.cumsum(pmf)
    low = int(np.searchsorted(run, level / 2, side="right"))
    high = int(np.searchsorted(run, 1 - level / 2))
    return low, min(high, len(pmf) - 1)


def lag_tables(categories_seen: NDArray[numpy.int64], follows: NDArray[numpy.bool_],
               categories: int) -> NDArray[numpy.int64]:
    """The lag-1 tables of each row of `categories_seen` (one sequence a row),
    counting the pairs whose first spin `follows` marks as followed in its run."""
    np = require("numpy", "cli", "the fairness tests")
    rows = categories_seen.shape[0]
    cells = categories * categories
    pairs = categories_seen[:, :-1][:, follows] * categories + categories_seen[:, 1:][:, follows]
    pairs = pairs + (np.arange(rows) * cells)[:, None]
    counted: NDArray[numpy.int64] = np.bincount(pairs.ravel(), minlength=rows * cells).reshape(
        rows, categories, categories)
    return counted


def independence_g(tables: NDArray[numpy.int64]) -> NDArray[numpy.float64]:
    """The G statistic of independence of each table."""
    np = require("numpy", "cli", "the fairness tests")
    n = tables.sum(axis=(1, 2))[:, None, None]
    expected = tables.sum(axis=2)[:, :, None] * tables.sum(axis=1)[:, None, :] / np.maximum(n, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(tables > 0, tables * np.log(tables / expected), 0.0)
    g: NDArray[numpy.float64] = 2 * terms.sum(axis=(1, 2))
    return g


def independence(categories_seen: NDArray[numpy.int64], lengths: Sequence[int],
                 categories: int = 4) -> dict[str, Any]:
    """The lag-1 contingency table of the categories of consecutive spins
    within each run (`lengths` of them, one after another) and its G-test of
    independence: from the chi-square once every expected cell holds at
    least ASYMPTOTIC_CELL pairs, else from SIMULATED_ORDERS shuffles of the
    same spins (which a fair wheel makes equally likely)."""
    np = require("numpy", "cli", "the fairness tests")
    follows = np.ones(max(0, len(categories_seen) - 1), dtype=bool)
    ends = np.cumsum(np.asarray(lengths, dtype=np.int64))[:-1] - 1  # a run's last spin is not followed by the next run's first
    follows[ends[(ends >= 0) & (ends < len(follows))]] = False
    table = lag_tables(categories_seen[None, :], follows, categories)[0]
    pairs = int(table.sum())
    rows, cols = table.sum(axis=1), table.sum(axis=0)
    seen_r, seen_c = int((rows > 0).sum()), int((cols > 0).sum())
    df = (seen_r - 1) * (seen_c - 1)
    test = f"G-test of independence, lag 1, on the {categories} x {categories} table of dozens (zero, 1st, 2nd, 3rd)"
    if pairs == 0 or df <= 0:
        return {"pairs": pairs, "table": table.tolist(), "test": test, "statistic": None, "df": df, "p_value": None}
    g = float(independence_g(table[None])[0])
    expected = np.outer(rows, cols)[np.outer(rows, cols) > 0] / pairs
    if expected.min() >= ASYMPTOTIC_CELL:
        return {"pairs": pairs, "table": table.tolist(), "test": f"{test}, {df} degrees of freedom", "statistic": g,
                "df": df, "p_value": chance.chi2_sf(g, df)}
    rng = np.random.default_rng(SEED)
    beyond = 0
    chunk = max(1, min(SIMULATED_ORDERS, 2_000_000 // max(1, len(categories_seen))))
    done = 0
    while done < SIMULATED_ORDERS:
        size = min(chunk, SIMULATED_ORDERS - done)
        shuffled = rng.permuted(np.broadcast_to(categories_seen, (size, len(categories_seen))), axis=1)
        beyond += int((independence_g(lag_tables(shuffled, follows, categories)) >= g * (1 - 1e-12)).sum())
        done += size
    return {"pairs": pairs, "table": table.tolist(),
            "test": f"{test}, p-value from {SIMULATED_ORDERS:,} shuffles of the spins (expected cells below"
                    f" {ASYMPTOTIC_CELL})", "statistic": g, "df": df, "p_value": (1 + beyond) / (1 + SIMULATED_ORDERS)}


def power_at(n: int, p0: float, pockets: int) -> float:
    """The exact chance that one pocket of chance HOT_SHARE * p0 is found in
    `n` spins by its two-sided binomial test at LEVEL / pockets (as the
    largest deviation's corrected p-value finds it)."""
    np = require("numpy", "cli", "the fairness tests")
    found = pockets * two_sided_unimodal(chance.binomial_pmf(n, p0), np.arange(n + 1)) < LEVEL
    return float(chance.binomial_pmf(n, HOT_SHARE * p0)[found].sum())


@functools.lru_cache(maxsize=None)
def spins_needed(p0: float, pockets: int) -> int:
    """The fewest spins (to within NEEDED_STEP of them) after which one
    pocket of chance HOT_SHARE * p0 is found with chance POWER: the normal
    approximation's count, then bisection on the exact power around it."""
    p1 = HOT_SHARE * p0
    z_level = chance.normal_quantile(1 - LEVEL / pockets / 2)
    z_power = chance.normal_quantile(POWER)
    root = (z_level * math.sqrt(p0 * (1 - p0)) + z_power * math.sqrt(p1 * (1 - p1))) / (p1 - p0)
    low, high = math.ceil(0.7 * root * root), math.ceil(1.5 * root * root)
    while high - low > NEEDED_STEP:
        middle = (low + high) // 2
        if power_at(middle, p0, pockets) >= POWER:
            high = middle
        else:
            low = middle
    return high


def fairness_figures(sequences: Sequence[Sequence[int]], wheel: str) -> dict[str, Any]:
    """The figures of `fairness --json` for runs of pocket indices of `wheel`."""
    np = require("numpy", "cli", "the fairness tests")
    names = labels(wheel)
    k = len(names)
    arrays = [np.asarray(s, dtype=np.int64) for s in sequences]
    flat = np.concatenate(arrays) if arrays else np.zeros(0, dtype=np.int64)
    counts = np.bincount(flat, minlength=k).tolist()
    n = int(flat.size)
    greens = WHEELS[wheel].greens
    dozen = np.asarray(dozen_of(wheel), dtype=np.int64)
    dozen_counts = np.bincount(dozen[flat], minlength=4).tolist() if n else [0, 0, 0, 0]
    pockets: dict[str, Any] = count_test(counts, [1 / k] * k) | {"labels": names}
    dozens: dict[str, Any] = count_test(dozen_counts, [greens / k] + [12 / k] * 3) | {"labels": list(DOZEN_LABELS)}
    largest = largest_deviation(counts, 1 / k, names) if n else None
    lagged = independence(dozen[flat], [len(a) for a in arrays])
    needed = spins_needed(1 / k, k)
    power = {"hot_share": HOT_SHARE, "level": LEVEL, "power": POWER, "spins_needed": needed, "enough": n >= needed,
             "statement": power_statement(n, needed, k)}
    tested: list[float | None] = [pockets["p_value"], dozens["p_value"],
                                  None if largest is None else largest["corrected_p_value"], lagged["p_value"]]
    p_values = [p for p in tested if p is not None]
    fault = bool(p_values) and min(p_values) * TESTS < LEVEL
    return {"wheel": wheel, "spins": n, "pockets": pockets, "dozens": dozens, "largest": largest,
            "independence": lagged, "power": power,
            "verdict": {"fault": fault, "sentence": verdict(n, p_values, fault, needed)}}


def power_statement(n: int, needed: int, pockets: int) -> str:
    have = f"these {n:,} spins are {'enough' if n >= needed else 'too few'}"
    if 0 < n < needed:
        have += f" ({100 * n / needed:.0f} % of that)"
    return (f"a pocket that comes up {100 * (HOT_SHARE - 1):.0f} % more often than it should is found at"
            f" {100 * LEVEL:.0f} % (corrected for {pockets} pockets) with a chance of {100 * POWER:.0f} % after"
            f" about {needed:,} spins; {have}")


def verdict(n: int, p_values: list[float], fault: bool, needed: int) -> str:
    if not n:
        return "no spins to judge"
    if fault:
        return (f"the spins do not look like a fair wheel: the smallest p-value, {min(p_values):.3g}, is below"
                f" {100 * LEVEL:.0f} % even times the {TESTS} tests")
    small = "" if n >= needed else "; so few spins could miss a slightly biased wheel"
    return (f"no sign of an unfair wheel: no test is below {100 * LEVEL:.0f} % once corrected for the {TESTS}"
            f" tests{small}")
