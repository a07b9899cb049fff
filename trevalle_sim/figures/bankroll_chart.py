"""The bankroll's fan chart: for each base unit, on a panel of its own
(small multiples, one scale for all), the median bankroll after every
session and the band from its 5 % to its 95 % point, with the start, the
target and the ruin level as lines. Each unit has its own colour
(colours.py). Drawn with matplotlib's Agg renderer on its object interface
(no pyplot), and written whole or not at all."""
from __future__ import annotations

import math
import os

from ..extras import require
from ..host.money import format_money
from .bankroll import Walk
from .colours import unit_colour

MOST_COLUMNS = 3  # panels side by side


def draw_fan(path: str, walks: list[tuple[str, Walk]], *, bankroll: float, target: float | None,
             ruin_below: float, title: str, currency: str = "") -> str:
    """Draws the chart of `walks` ((base unit label, Walk) pairs) into a PNG
    at `path`; `target` None draws no target line."""
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the bankroll's chart")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    columns = min(len(walks), MOST_COLUMNS)
    rows = math.ceil(len(walks) / columns)
    figure = Figure(figsize=(max(3.6 * columns + 1.2, 9.5), 3.0 * rows + 1.6), dpi=100)
    agg.FigureCanvasAgg(figure)
    grid = figure.subplots(rows, columns, sharex=True, sharey=True, squeeze=False)
    money = f" ({currency})" if currency else ""
    for n, axes in enumerate(grid.flat):
        if n >= len(walks):
            axes.set_visible(False)
            continue
        label, walk = walks[n]
        colour = unit_colour(float(label))
        axes.axhline(float(bankroll), color="0.5", linestyle="--", linewidth=1, label=f"start {format_money(bankroll)}")
        if target is not None:
            axes.axhline(float(target), color="darkgreen", linestyle=":", linewidth=1.2,
                         label=f"target {format_money(target)}")
        axes.axhline(float(ruin_below), color="darkred", linestyle=":", linewidth=1.2,
                     label=f"ruin below {format_money(ruin_below)}")
        sessions = [0] + [a.sessions for a in walk.after]
        median = [float(bankroll)] + [a.median for a in walk.after]
        low = [float(bankroll)] + [a.p05 for a in walk.after]
        high = [float(bankroll)] + [a.p95 for a in walk.after]
        axes.fill_between(sessions, low, high, color=colour, alpha=0.3, linewidth=0, label="5-95 % of bankrolls")
        axes.plot(sessions, median, color=colour, linewidth=2, label="median bankroll")
        axes.set_title(f"base unit {label}", fontsize="medium", color=colour, fontweight="bold")
        axes.set_xlim(0, len(walk.after))
        axes.xaxis.set_major_locator(MaxNLocator(integer=True, nbins=5))
        if n % columns == 0:
            axes.set_ylabel(f"bankroll{money}")
        if n // columns == rows - 1 or n + columns >= len(walks):
            axes.set_xlabel("sessions played")
            axes.tick_params(labelbottom=True)
    first = grid.flat[0]
    handles, names = first.get_legend_handles_labels()
    # At the foot of the figure, outside every panel, so that it covers no data.
    figure.legend(handles, names, loc="lower center", ncol=len(names), fontsize="small", frameon=False)
    figure.suptitle(title.replace("$", r"\$"), fontsize="medium")  # no math text
    figure.tight_layout(rect=(0, 0.05, 1, 1))
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, f".{os.path.basename(path)}.tmp")
    try:
        figure.savefig(tmp, format="png")
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path
