"""`advise --plot FILE`: the exact chance of reaching the goal and the
expected loss per session across the candidates, one picture of the
trade-off the advice reads, drawn with matplotlib into a PNG."""
from __future__ import annotations

import os
from typing import Any

from ..console.arguments import show
from ..extras import require
from ..setting import Setting
from .advice import Played


def draw_advice(path: str, candidates: list[tuple[float, Played]], advised: float | None,
                setting: Setting) -> None:
    """Draws the playable candidates with exact figures; the advised one is marked."""
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the advice's plot")
    from matplotlib.figure import Figure

    solved = candidates
    labels = [show(unit) for unit, _ in solved]
    positions = range(len(solved))
    figure = Figure(figsize=(7, 4.2), dpi=100)
    agg.FigureCanvasAgg(figure)
    chance: Any = figure.add_subplot()
    chance.plot(positions, [100 * p.p_goal for _, p in solved], color="tab:blue", marker="o",
                label="chance of the goal (%)")
    chance.set_ylabel("chance of reaching the goal (%)", color="tab:blue")
    chance.set_xticks(list(positions), labels)
    chance.set_xlabel("base unit")
    loss = chance.twinx()
    loss.bar(positions, [-p.net for _, p in solved], width=0.4, alpha=0.35, color="tab:red",
             label="expected loss per session")
    loss.set_ylabel("expected loss per session", color="tab:red")
    loss.set_ylim(bottom=0)
    chance.set_zorder(loss.get_zorder() + 1)  # the line above the bars
    chance.patch.set_visible(False)
    for i, (unit, p) in enumerate(solved):
        if unit == advised:
            chance.annotate("advised", (i, 100 * p.p_goal), textcoords="offset points", xytext=(0, -16),
                            ha="center", fontsize="small")
    chance.set_title(f"{setting.money_text()}\n{setting.mode}, {setting.table_limit_text()}".replace("$", r"\$"),
                     fontsize="small")
    figure.tight_layout()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    figure.savefig(path, format="png")
