"""The bankroll's fan chart: for each base unit, the median bankroll after
every session and the band from its 5 % to its 95 % point, with the start,
the target and the ruin level as lines. Drawn with matplotlib's Agg
renderer on its object interface (no pyplot), and written whole or not at
all."""
from __future__ import annotations

import os

from ..extras import require
from ..host.money import format_money
from .bankroll import Walk

# The units' colours: none of them the green or red of the target and ruin lines.
COLOURS = ("tab:blue", "tab:orange", "tab:purple", "tab:brown", "tab:cyan", "tab:pink", "tab:olive", "tab:gray")


def draw_fan(path: str, walks: list[tuple[str, Walk]], *, bankroll: float, target: float | None,
             ruin_below: float, title: str) -> str:
    """Draws the chart of `walks` ((base unit label, Walk) pairs) into a PNG
    at `path`; `target` None draws no target line."""
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the bankroll's chart")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    figure = Figure(figsize=(9, 5), dpi=100)
    agg.FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.axhline(float(bankroll), color="0.5", linestyle="--", linewidth=1, label=f"start {format_money(bankroll)}")
    if target is not None:
        axes.axhline(float(target), color="darkgreen", linestyle=":", linewidth=1.2,
                     label=f"target {format_money(target)}")
    axes.axhline(float(ruin_below), color="darkred", linestyle=":", linewidth=1.2,
                 label=f"ruin below {format_money(ruin_below)}")
    for i, (label, walk) in enumerate(walks):
        colour = COLOURS[i % len(COLOURS)]
        sessions = [0] + [a.sessions for a in walk.after]
        median = [float(bankroll)] + [a.median for a in walk.after]
        low = [float(bankroll)] + [a.p05 for a in walk.after]
        high = [float(bankroll)] + [a.p95 for a in walk.after]
        axes.plot(sessions, median, color=colour, linewidth=1.6, label=f"base unit {label}: median")
        axes.fill_between(sessions, low, high, color=colour, alpha=0.12, linewidth=0,
                          label=f"base unit {label}: 5-95 %")
        for edge in (low, high):
            axes.plot(sessions, edge, color=colour, linewidth=0.6, alpha=0.6)
    axes.set_xlabel("sessions played")
    axes.set_ylabel("bankroll")
    axes.set_xlim(0, max(len(w.after) for _, w in walks))
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    # Below the axes, outside the plotted area, so that it covers no data.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=4, fontsize="small", frameon=False)
    axes.set_title(title.replace("$", r"\$"), fontsize="medium")  # no math text
    figure.tight_layout()
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, f".{os.path.basename(path)}.tmp")
    try:
        figure.savefig(tmp, format="png")
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path
