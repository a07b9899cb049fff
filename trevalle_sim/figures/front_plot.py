"""`front --plot FILE`: every setting of the grid as a point (expected loss
per session across, chance of the goal up), the front drawn as a line, the
best any betting can do at the table as a ceiling, and the player's setting
marked; one panel per goal."""
from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..console.arguments import show
from ..extras import require
from ..setting import Setting

if TYPE_CHECKING:
    from .front import Point

MARKERS = {"Conservative": "o", "Agressive": "s", "simulator": "^"}


def draw_front(path: str, points: Sequence[Point], flags: Sequence[bool], yours: Mapping[float, Point | None],
               ceilings: Mapping[float, Sequence[Any]], setting: Setting) -> None:
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the front")
    from matplotlib.figure import Figure

    goals = list(dict.fromkeys(p.goal for p in points))
    figure = Figure(figsize=(6.4 * min(len(goals), 3), 4.8 * -(-len(goals) // 3)), dpi=100)
    agg.FigureCanvasAgg(figure)
    for at, goal in enumerate(goals):
        axes: Any = figure.add_subplot(-(-len(goals) // 3), min(len(goals), 3), at + 1)
        here = [(p, f) for p, f in zip(points, flags) if p.goal == goal]
        for mode in dict.fromkeys(p.mode for p, _ in here):
            mine = [p for p, _ in here if p.mode == mode]
            axes.scatter([p.loss for p in mine], [100 * p.p_goal for p in mine], s=14, alpha=0.45,
                         marker=MARKERS.get(mode, "o"), label=f"{mode} settings")
        front = sorted((p for p, f in here if f), key=lambda p: p.loss)
        axes.plot([p.loss for p in front], [100 * p.p_goal for p in front], color="black", linewidth=1.4,
                  marker=".", label="the front")
        # The first is at the grid's largest loss limit: a ceiling over every point.
        for ceiling, style in zip(ceilings.get(goal, []), ("--", ":")):
            axes.axhline(100 * ceiling.p_goal, color="tab:green", linestyle=style, linewidth=1.2,
                         label=f"best any betting can do, loss limit {show(ceiling.max_loss)}:"
                         f" {100 * ceiling.p_goal:.2f}%")
        mine_point = yours.get(goal)
        if mine_point is not None:
            axes.scatter([mine_point.loss], [100 * mine_point.p_goal], s=160, marker="*", color="tab:red",
                         zorder=5, label=f"yours: unit {show(mine_point.base_unit)}, loss limit"
                         f" {show(mine_point.max_loss)}")
        axes.set_xlabel("expected loss per session")
        axes.set_ylabel("chance of reaching the goal (%)")
        axes.set_title(f"balance {show(setting.balance)}, goal {show(goal)}; {setting.table_limit_text()},"
                       f" {setting.wheel} wheel".replace("$", r"\$"), fontsize="small")
        axes.grid(alpha=0.3)
        axes.legend(fontsize="x-small", loc="lower right", framealpha=0.9)
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, format="png")
