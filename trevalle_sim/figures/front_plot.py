"""`front --plot FILE`: every setting of the grid as a point (expected loss
per session across, chance of the goal up), the front drawn as a line, the
best any betting can do at the table as a ceiling, and the player's setting
marked; one panel per goal. Each base unit has its colour (figures/colours.py),
each mode its marker."""
from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..console.arguments import show
from ..extras import require
from ..setting import Setting
from .colours import unit_colour

if TYPE_CHECKING:
    from .front import Point

MARKERS = {"Conservative": "o", "Agressive": "s", "simulator": "^"}


def draw_front(path: str, points: Sequence[Point], flags: Sequence[bool], yours: Mapping[float, Point | None],
               ceilings: Mapping[float, Sequence[Any]], setting: Setting) -> None:
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the front")
    from matplotlib.figure import Figure

    goals = list(dict.fromkeys(p.goal for p in points))
    figure = Figure(figsize=(6.4 * min(len(goals), 3), 6.4 * -(-len(goals) // 3)), dpi=100)
    agg.FigureCanvasAgg(figure)
    for at, goal in enumerate(goals):
        axes: Any = figure.add_subplot(-(-len(goals) // 3), min(len(goals), 3), at + 1)
        here = [(p, f) for p, f in zip(points, flags) if p.goal == goal]
        for mode in dict.fromkeys(p.mode for p, _ in here):
            mine = [p for p, _ in here if p.mode == mode]
            axes.scatter([p.loss for p in mine], [100 * p.p_goal for p in mine], s=18, alpha=0.7,
                         marker=MARKERS.get(mode, "o"), c=[unit_colour(p.base_unit) for p in mine])
            # The legend's entry of the mode, in a neutral colour.
            axes.scatter([], [], s=18, marker=MARKERS.get(mode, "o"), color="0.45", label=f"{mode} settings")
        for unit in sorted({p.base_unit for p, _ in here}):
            axes.scatter([], [], s=18, marker="o", color=unit_colour(unit), label=f"base unit {show(unit)}")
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
        axes.set_xlabel("expected loss per session (the table's currency)")
        axes.set_ylabel("chance of reaching the goal (%)")
        axes.set_ylim(0, 100)  # from 0, so that a few points' spread looks as large as it is
        axes.set_xlim(left=0)
        axes.set_title(f"The settings worth playing: balance {show(setting.balance)}, goal {show(goal)}"
                       f"\n{setting.table_limit_text()}, {setting.wheel} wheel".replace("$", r"\$"), fontsize="small")
        axes.grid(alpha=0.3)
        # Below the panel, where it hides no point.
        axes.legend(fontsize="x-small", loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2, frameon=False)
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, format="png")
