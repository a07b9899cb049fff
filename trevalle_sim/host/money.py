"""Money on the simulated table: amounts are kept as whole cents, so that
chip sums and doublings are exact."""
from __future__ import annotations

import math
import numbers


def to_cents(amount: object, what: str = "amount") -> int:
    """Whole cents of `amount`; ValueError when it is not a whole number of
    cents (within float noise) or not finite, TypeError for a non-number."""
    if isinstance(amount, bool) or not isinstance(amount, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(amount).__name__}")
    value = float(amount)
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, got {amount!r}")
    cents = round(value * 100)
    # 0.29 * 100 is 28.999999999999996: float noise, still 29 cents.
    if abs(value * 100 - cents) > 1e-6:
        raise ValueError(f"{what} {amount!r} is not a whole number of cents")
    return cents


def from_cents(cents: int) -> float:
    return cents / 100


def format_money(amount: object) -> str:
    """An amount in the currency's two decimals, as the report, the chart
    and the console show it: 67.00; a float rounded on its exact binary
    value as the strategy's round(x, 2) rounds it (10.005 gives 10.01,
    2.675 gives 2.67); an int exactly, however large."""
    if isinstance(amount, numbers.Integral) and not isinstance(amount, bool):
        return f"{int(amount)}.00"
    if isinstance(amount, (numbers.Real, str)):
        return f"{float(amount):.2f}"
    raise TypeError(f"an amount must be a number, not {type(amount).__name__}")
