"""`advise --plot FILE`: the exact figures the advice reads, one panel each,
drawn with matplotlib into a PNG: how likely each candidate reaches the
goal (the chance axis from 0 to 100 %, and the chance of stopping at the
table limit stacked on it where there is one), and its expected loss per
session in the table's currency. Each base unit has its own colour
(colours.py); the advised one is named under its bar."""
from __future__ import annotations

import os
from typing import Any

from ..console.arguments import show
from ..console.output import percent
from ..extras import require
from ..host.money import format_money
from ..setting import Setting
from .advice import Played
from .colours import unit_colour

TABLE_LIMIT_COLOUR = "#444444"


def draw_advice(path: str, candidates: list[tuple[float, Played]], advised: float | None,
                setting: Setting, currency: str = "") -> None:
    """Draws the playable candidates with exact figures; the advised one is named."""
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the advice's plot")
    from matplotlib.figure import Figure

    labels = [show(unit) + ("\nadvised" if unit == advised else "") for unit, _ in candidates]
    colours = [unit_colour(unit) for unit, _ in candidates]
    positions = list(range(len(candidates)))
    figure = Figure(figsize=(9, 4.8), dpi=100)
    agg.FigureCanvasAgg(figure)
    chance: Any
    chance, loss = figure.subplots(1, 2)

    goal = [100 * p.p_goal for _, p in candidates]
    limit = [100 * p.p_table_limit for _, p in candidates]
    chance.bar(positions, goal, color=colours, width=0.78)
    stacked = any(p.p_table_limit > 0 for _, p in candidates)
    if stacked:
        chance.bar(positions, limit, bottom=goal, color=TABLE_LIMIT_COLOUR, width=0.78,
                   label="stops at the table limit (dark, stacked)")
    for i, (_, p) in enumerate(candidates):
        # Each value inside its own segment, or above the bar when the segment is too low to hold it.
        inside = 100 * p.p_goal >= 10
        chance.annotate(percent(p.p_goal), (i, 100 * p.p_goal), textcoords="offset points",
                        xytext=(0, -7 if inside else 3), ha="center", va="top" if inside else "bottom",
                        fontsize="small", color="white" if inside else "black")
        if 100 * p.p_table_limit >= 6:
            chance.annotate(percent(p.p_table_limit), (i, 100 * (p.p_goal + p.p_table_limit / 2)),
                            ha="center", va="center", fontsize="small", color="white")
    chance.set_ylim(0, 100)  # from 0
    chance.set_yticks(range(0, 101, 20))
    chance.set_ylabel("chance of reaching the goal (%)")
    chance.set_title("chance of reaching the goal", fontsize="medium")

    money = f" ({currency})" if currency else ""
    shown_loss = [-p.net for _, p in candidates]
    loss.bar(positions, shown_loss, color=colours, width=0.78)
    for i, value in enumerate(shown_loss):
        loss.annotate(format_money(value), (i, max(value, 0)), textcoords="offset points", xytext=(0, 3),
                      ha="center", va="bottom", fontsize="small")
    top = max(max(shown_loss), 0.0)
    loss.set_ylim(min(min(shown_loss), 0.0) * 1.15, top * 1.15 if top > 0 else 1.0)
    loss.axhline(0, color="0.3", linewidth=0.8)
    loss.set_ylabel(f"expected loss per session{money}")
    loss.set_title("expected loss per session", fontsize="medium")

    for axes in (chance, loss):
        axes.set_xticks(positions, labels)
        axes.set_xlabel("base unit")
    figure.suptitle(f"Base units for {setting.money_text()}\n{setting.mode}, {setting.table_limit_text()},"
                    f" {setting.wheel} wheel".replace("$", r"\$"), fontsize="medium")
    if stacked:  # at the foot of the figure, where it covers no bar
        figure.legend(loc="lower center", fontsize="small", frameon=False)
        figure.tight_layout(rect=(0, 0.05, 1, 1))
    else:
        figure.tight_layout()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    figure.savefig(path, format="png")
