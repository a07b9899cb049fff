"""One colour per base unit, the same in every chart and every run: the
advice's plot, the bankroll's fan chart and the sweep's best-unit map.

The usual base units (1, 2, 2.5 and 5 times a power of ten, from 0.01 to
1000) each have their own colour, neighbours on that ladder far apart; any
other unit takes the colour of the nearest ladder unit below it, lightened,
so that it is told apart from that unit and stays the same from run to run.
None is the green or the red that the charts keep for the goal, the target
and the ruin or loss-limit lines.
"""
from __future__ import annotations

import math

# Twelve colours far apart, without the charts' green and red, by ladder
# position modulo 12 (three decades): 0.5 blue, 1 orange, 2 purple, 2.5
# olive, 5 brown, 10 cyan, 20 pink, 25 navy, 50 gold, 100 grey.
PALETTE = ("#17becf", "#e377c2", "#393b79", "#e7ba52", "#7f7f7f", "#006d6f", "#a63d97", "#1f77b4",
           "#ff7f0e", "#9467bd", "#bcbd22", "#8c564b")
STEPS = (1.0, 2.0, 2.5, 5.0)


def ladder_position(unit: float) -> tuple[int, bool]:
    """The position on the ladder of the unit at or below `unit`, and whether
    `unit` is that ladder unit itself."""
    decade = math.floor(math.log10(unit) + 1e-12)
    mantissa = unit / 10 ** decade
    step = max(i for i, s in enumerate(STEPS) if s <= mantissa + 1e-9)
    exact = abs(mantissa - STEPS[step]) <= 1e-9 * STEPS[step]
    return (decade + 2) * len(STEPS) + step, exact


def unit_colour(unit: float) -> str:
    """The colour of base unit `unit` (above 0) as '#rrggbb'."""
    position, exact = ladder_position(float(unit))
    colour = PALETTE[position % len(PALETTE)]
    if exact:
        return colour
    red, green, blue = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return "#{:02x}{:02x}{:02x}".format(*(round(c + (255 - c) * 0.45) for c in (red, green, blue)))
