"""`exact --plot FILE`: the distribution of one session's net result (from
the engine's `distribution`), with the goal, the loss limit and the mean
marked."""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from ..console.arguments import show
from ..extras import require
from ..setting import Setting


def draw_distribution(path: str, distribution: Mapping[str, Any], mean: float,
                      setting: Setting) -> None:
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the session's distribution")
    from matplotlib.figure import Figure

    net, chance = list(distribution["net"]), list(distribution["probability"])
    figure = Figure(figsize=(8, 4.5), dpi=100)
    agg.FigureCanvasAgg(figure)
    axes: Any = figure.add_subplot()
    gaps = [b - a for a, b in zip(net, net[1:])]
    width = 0.8 * min(gaps) if gaps else 1.0
    colours = ["tab:green" if x >= setting.goal else "tab:red" if x < 0 else "tab:grey" for x in net]
    axes.bar(net, [100 * c for c in chance], width=width, color=colours)
    axes.axvline(setting.goal, color="tab:green", linestyle="--", linewidth=1,
                 label=f"goal +{show(setting.goal)}")
    axes.axvline(-setting.max_loss, color="tab:red", linestyle="--", linewidth=1,
                 label=f"loss limit -{show(setting.max_loss)}")
    axes.axvline(mean, color="black", linewidth=1.2, label=f"mean {mean:+.2f}")
    axes.set_xlabel("net result of the session (final minus initial balance, in the table's currency)")
    axes.set_ylabel("chance (%)")
    axes.set_title(f"Net result of one session\nbase unit {show(setting.base_unit)}, {setting.money_text()}"
                   f"\n{setting.play_text()}"
                   .replace("$", r"\$"), fontsize="small")
    axes.legend(fontsize="small")
    axes.grid(axis="y", alpha=0.3)
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, format="png")
