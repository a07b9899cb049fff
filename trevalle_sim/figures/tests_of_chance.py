"""The statistical tests luck and fairness rest on, written out so that no
statistics library is needed: exact two-sided p-values of a discrete
distribution, the chi-square tail (for G-tests), the normal quantile (for a
power statement), binomial and multinomial probabilities, and the
convolution of probability vectors (direct while short, by FFT once that
is cheaper).

Two-sided exact p-values are by the probability ordering ("minlike"): the
chance of every outcome no more likely than the one observed. Outcomes
within a relative 1e-7 of the observed one's chance count as equally
likely, so that rounding cannot drop the observed outcome's own twins.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, cast

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray

# Relative slack within which two outcomes' chances count as equal.
EQUAL_CHANCE = 1e-7
# A convolution of vectors of lengths m and n is done directly when m * n is
# at most this many times (m + n) log2(m + n), the work of an FFT of them.
DIRECT_PAYS = 30.0


def convolve(a: NDArray[numpy.float64], b: NDArray[numpy.float64]) -> NDArray[numpy.float64]:
    """The distribution of the sum of two independent lattice variables whose
    chances are `a` and `b` (index = value less the least value): direct
    while that is cheaper, else by FFT (negative rounding noise cut to 0)."""
    import numpy as np

    m, n = len(a), len(b)
    size = m + n - 1
    if m * n <= DIRECT_PAYS * size * math.log2(size + 1):
        return np.convolve(a, b)
    length = fft_length(size)
    out = np.fft.irfft(np.fft.rfft(a, length) * np.fft.rfft(b, length), length)[:size]
    return np.clip(out, 0.0, None)


def power(a: NDArray[numpy.float64], k: int) -> NDArray[numpy.float64]:
    """The distribution of the sum of `k` independent copies of `a`, by squaring."""
    import numpy as np

    result = np.ones(1)
    square = a
    while k:
        if k & 1:
            result = convolve(result, square)
        k >>= 1
        if k:
            square = convolve(square, square)
    return result


def fft_length(n: int) -> int:
    """The least length at least `n` whose only prime factors are 2, 3 and 5
    (the lengths numpy's FFT does fastest)."""
    best = 1 << max(0, (n - 1).bit_length())
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            p = p35
            while p < n:
                p *= 2
            best = min(best, p)
            p35 *= 3
        p5 *= 5
    return best


def two_sided(pmf: NDArray[numpy.float64], observed: int) -> float:
    """The exact two-sided p-value of `observed` (an index of `pmf`)."""
    import numpy as np

    at = pmf[observed]
    return float(min(1.0, np.sum(pmf[pmf <= at * (1 + EQUAL_CHANCE)])))


def binomial_pmf(n: int, p: float) -> NDArray[numpy.float64]:
    """P(X = x) for x = 0 .. n, X binomial(n, p), computed in logs."""
    import numpy as np

    out: NDArray[numpy.float64]
    if p <= 0.0 or p >= 1.0:
        out = np.zeros(n + 1)
        out[0 if p <= 0.0 else n] = 1.0
        return out
    x = np.arange(n + 1, dtype=np.float64)
    log = log_factorials(n)
    return cast("NDArray[numpy.float64]", np.exp(log[n] - log - log[::-1] + x * math.log(p) + (n - x) * math.log1p(-p)))


def log_factorials(n: int) -> NDArray[numpy.float64]:
    """log(x!) for x = 0 .. n."""
    import numpy as np

    out = np.zeros(n + 1)
    if n:
        np.cumsum(np.log(np.arange(1, n + 1, dtype=np.float64)), out=out[1:])
    return out


def chi2_sf(x: float, df: int) -> float:
    """P(chi-square with `df` degrees of freedom > x): the regularized upper
    incomplete gamma Q(df/2, x/2), by its series below a + 1 and its
    continued fraction above."""
    if df <= 0:
        return 1.0
    if x <= 0:
        return 1.0
    a, z = df / 2.0, x / 2.0
    front = math.exp(-z + a * math.log(z) - math.lgamma(a))
    if z < a + 1:
        term = total = 1.0 / a
        k = a
        for _ in range(10_000):
            k += 1
            term *= z / k
            total += term
            if term < total * 1e-16:
                break
        return max(0.0, 1.0 - front * total)
    # Lentz's method for the continued fraction of Q.
    tiny = 1e-300
    b = z + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 10_000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        step = d * c
        h *= step
        if abs(step - 1) < 1e-16:
            break
    return min(1.0, front * h)


def normal_quantile(q: float) -> float:
    """The point below which a standard normal falls with chance `q`, by
    bisection on erfc (to about 1e-12)."""
    if not 0.0 < q < 1.0:
        raise ValueError(f"a quantile needs 0 < q < 1, got {q}")
    low, high = -40.0, 40.0
    for _ in range(200):
        mid = (low + high) / 2
        if 0.5 * math.erfc(-mid / math.sqrt(2)) < q:
            low = mid
        else:
            high = mid
        if high - low < 1e-13:
            break
    return (low + high) / 2


def g_test(observed: list[int], expected: list[float], df: int) -> tuple[float, float]:
    """The G statistic 2 sum O ln(O / E) and its chi-square p-value."""
    g = 2.0 * sum(o * math.log(o / e) for o, e in zip(observed, expected) if o > 0)
    return g, chi2_sf(g, df)


def compositions(n: int, k: int) -> int:
    """How many ways `n` counts fall into `k` categories."""
    return math.comb(n + k - 1, k - 1)


def exact_multinomial(observed: list[int], probabilities: list[float]) -> float:
    """The exact multinomial p-value of `observed`: the chance of every count
    vector of the same total no more likely than it. Enumerates them all
    (`compositions(n, k)` of them), category by category in arrays."""
    import numpy as np

    n = sum(observed)
    logp = [math.log(p) if p > 0 else -math.inf for p in probabilities]
    log_fact = log_factorials(n)
    # Partial vectors: counts used so far and their log weight (sum x ln p - ln x!).
    used = np.zeros(1, dtype=np.int64)
    weight = np.zeros(1)
    for j in range(len(observed) - 1):
        room = n - used
        # Each partial vector extended by every count its room leaves: 0 .. room.
        ways = room + 1
        starts = np.repeat(np.arange(len(used)), ways)
        take = np.arange(int(ways.sum())) - np.repeat(np.cumsum(ways) - ways, ways)
        used = used[starts] + take
        with np.errstate(invalid="ignore"):
            gain = np.where(take > 0, take * logp[j], 0.0) - log_fact[take]
        weight = weight[starts] + gain
    last = n - used
    with np.errstate(invalid="ignore"):
        weight = weight + np.where(last > 0, last * logp[-1], 0.0) - log_fact[last] + log_fact[n]
    observed_weight = log_fact[n] + sum((o * lp if o > 0 else 0.0) - log_fact[o] for o, lp in zip(observed, logp))
    chances = np.exp(weight)
    at = math.exp(observed_weight)
    return float(min(1.0, np.sum(chances[chances <= at * (1 + EQUAL_CHANCE)])))
