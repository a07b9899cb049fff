"""`luck --plot FILE`: the exact distribution of the total net result as
bars, with the actual total, the expected total and the 5-95 % range
marked; drawn with matplotlib's Agg renderer from the figures `luck --json`
prints, and written whole or not at all."""
from __future__ import annotations

from typing import Any

from ..extras import require
from ..host.money import format_money
from .save import save_png


def draw_luck(path: str, document: dict[str, Any]) -> str:
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the luck chart")
    from matplotlib.figure import Figure

    h = document["histogram"]
    edges, heights = h["edges"], h["probability"]
    figure = Figure(figsize=(9, 4.8), dpi=100)
    agg.FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    widths = [b - a for a, b in zip(edges, edges[1:])]
    axes.bar(edges[:-1], [100 * p for p in heights], width=widths, align="edge", color="tab:blue", alpha=0.55,
             linewidth=0, label=f"chance of a total in each bar of {format_money(widths[0])} (%)")
    axes.axvspan(document["p05"], document["p95"], color="0.85", zorder=0, label="5-95 % range")
    axes.axvline(document["expected"], color="0.3", linestyle=":", linewidth=1.2,
                 label=f"expected {format_money(document['expected'])}")
    axes.axvline(document["total"], color="darkred", linewidth=2,
                 label=f"your total {format_money(document['total'])}")
    money = document["currency"] or "the table's currency"
    axes.set_xlabel(f"total net result of the sessions ({money})".replace("$", r"\$"))
    axes.set_ylabel("chance (%)")
    axes.set_ylim(bottom=0)
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=4, fontsize="small", frameon=False)
    p = document["p_value"]
    settings = len(document["settings"])
    axes.set_title(f"Luck of {document['sessions']} stored sessions in {settings} setting{'s' if settings > 1 else ''}"
                   f" ({document['database']})\npercentile {document['percentile']:.1f},"
                   f" two-sided p-value {p:.3g}".replace("$", r"\$"), fontsize="medium")
    figure.tight_layout()
    return save_png(figure, path)
