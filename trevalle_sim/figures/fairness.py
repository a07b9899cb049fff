"""Is the wheel fair: spins against the wheel they came from.

- Counts per pocket and per dozen (the green pockets as one "zero") against
  their expectation: the exact multinomial p-value (every count vector of
  the same total no more likely than the one seen) while there are at most
  EXACT_VECTORS such vectors, a G-test (chi-square with k - 1 degrees of
  freedom) beyond; the figures say which.
- The largest deviation: the pocket whose count has the smallest exact
  two-sided binomial p-value, and that p-value times the number of pockets
  looked at (Bonferroni), since the pocket was picked for being the most
  extreme.
- Independence of consecutive spins: the 4 x 4 table of (dozen of a spin,
  dozen of the next) within each run of spins, by a G-test of independence
  ((r - 1)(c - 1) degrees of freedom over the rows and columns seen; for
  overlapping pairs of one sequence this is the test of a first-order
  Markov chain against independence).
- Power: the spins after which a pocket that comes up 10 % more often than
  it should is found by the largest-deviation test at 5 % with a chance of
  80 % (normal approximation of the binomial), and whether the data has
  that many.

The verdict: the wheel shows a fault when the smallest of the four tests'
p-values times four (Bonferroni over the tests) is below 5 %.
"""
from __future__ import annotations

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
LEVEL = 0.05
HOT_SHARE = 1.10  # a pocket 10 % hot
POWER = 0.80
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
    """Counts against expectation: exact multinomial while it is small enough, else a G-test."""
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
    return {"counts": counts, "expected": expected, "test": f"G-test, chi-square with {df} degrees of freedom",
            "statistic": g, "df": df, "p_value": p}


def two_sided_all(pmf: NDArray[numpy.float64]) -> NDArray[numpy.float64]:
    """The exact two-sided p-value of every outcome of `pmf`, at once."""
    np = require("numpy", "cli", "the fairness tests")
    order = np.argsort(pmf, kind="stable")
    ranked = pmf[order]
    running = np.cumsum(ranked)
    # Everything no more likely than an outcome, ties within EQUAL_CHANCE included.
    last = np.searchsorted(ranked, ranked * (1 + chance.EQUAL_CHANCE), side="right") - 1
    out: NDArray[numpy.float64] = np.empty_like(pmf)
    out[order] = np.minimum(1.0, running[last])
    return out


def largest_deviation(counts: list[int], p: float, names: list[str]) -> dict[str, Any]:
    n = sum(counts)
    pmf = chance.binomial_pmf(n, p)
    p_values = two_sided_all(pmf)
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


def independence(categories_seen: NDArray[numpy.int64], lengths: Sequence[int],
                 categories: int = 4) -> dict[str, Any]:
    """The lag-1 contingency table of the categories of consecutive spins
    within each run (`lengths` of them, one after another) and its G-test of
    independence."""
    np = require("numpy", "cli", "the fairness tests")
    follows = np.ones(max(0, len(categories_seen) - 1), dtype=bool)
    ends = np.cumsum(np.asarray(lengths, dtype=np.int64))[:-1] - 1  # a run's last spin is not followed by the next run's first
    follows[ends[(ends >= 0) & (ends < len(follows))]] = False
    pairs_seen = categories_seen[:-1][follows] * categories + categories_seen[1:][follows]
    table = np.bincount(pairs_seen, minlength=categories * categories).reshape(categories, categories)
    pairs = int(table.sum())
    rows, cols = table.sum(axis=1), table.sum(axis=0)
    seen_r, seen_c = int((rows > 0).sum()), int((cols > 0).sum())
    df = (seen_r - 1) * (seen_c - 1)
    test = f"G-test of independence, lag 1, on the {categories} x {categories} table of dozens (zero, 1st, 2nd, 3rd)"
    if pairs == 0 or df <= 0:
        return {"pairs": pairs, "table": table.tolist(), "test": test, "statistic": None, "df": df, "p_value": None}
    expected = np.outer(rows, cols) / pairs
    seen = table > 0
    g = float(2 * np.sum(table[seen] * np.log(table[seen] / expected[seen])))
    return {"pairs": pairs, "table": table.tolist(), "test": f"{test}, {df} degrees of freedom", "statistic": g,
            "df": df, "p_value": chance.chi2_sf(g, df)}


def spins_needed(p0: float, pockets: int) -> int:
    """Spins after which one pocket of chance HOT_SHARE * p0 is found by the
    two-sided binomial test at LEVEL / pockets with chance POWER (normal approximation)."""
    p1 = HOT_SHARE * p0
    z_level = chance.normal_quantile(1 - LEVEL / pockets / 2)
    z_power = chance.normal_quantile(POWER)
    root = (z_level * math.sqrt(p0 * (1 - p0)) + z_power * math.sqrt(p1 * (1 - p1))) / (p1 - p0)
    return math.ceil(root * root)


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
