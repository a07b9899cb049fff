"""`fairness --plot FILE`: the count of every pocket against its expected
count, with the band a fair wheel keeps a pocket in with 95 % chance and
the wider band corrected for the number of pockets; drawn with matplotlib's
Agg renderer from the figures `fairness --json` prints."""
from __future__ import annotations

from typing import Any

from ..extras import require
from .save import save_png


def draw_fairness(path: str, document: dict[str, Any]) -> str:
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the fairness chart")
    from matplotlib.figure import Figure

    pockets, big = document["pockets"], document["largest"]
    names, counts = pockets["labels"], pockets["counts"]
    expected = pockets["expected"][0]
    figure = Figure(figsize=(10, 4.8), dpi=100)
    agg.FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    x = list(range(len(names)))
    low, high = big["band"]
    wide_low, wide_high = big["corrected_band"]
    axes.axhspan(wide_low, wide_high, color="0.92", zorder=0,
                 label=f"fair wheel, any of {len(names)} pockets: 95 %")
    axes.axhspan(low, high, color="0.8", zorder=0, label="fair wheel, one pocket: 95 %")
    colours = ["tab:red" if not wide_low <= c <= wide_high else "tab:orange" if not low <= c <= high
               else "tab:blue" for c in counts]
    # Stems from the expected count: the axis need not start at 0, so no bars.
    axes.vlines(x, expected, counts, colors=colours, linewidth=2, zorder=2)
    axes.scatter(x, counts, c=colours, s=22, zorder=3,
                 label="count (orange: outside one pocket's band, red: outside any pocket's)")
    axes.axhline(expected, color="0.25", linestyle=":", linewidth=1.2, zorder=3, label=f"expected {expected:.1f}")
    axes.set_xticks(x, names, fontsize="x-small")
    axes.set_xlim(-0.6, len(names) - 0.4)
    spread = max(max(counts) - min(counts), wide_high - wide_low, 1)
    axes.set_ylim(max(0.0, min(min(counts), wide_low) - 0.4 * spread), max(max(counts), wide_high) + 0.25 * spread)
    axes.set_xlabel("pocket")
    axes.set_ylabel("spins")
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2, fontsize="small", frameon=False)
    axes.set_title(f"{document['spins']:,} spins, {document['wheel']} wheel: pockets p-value"
                   f" {pockets['p_value']:.3g}, largest deviation {big['pocket']}"
                   f" (corrected p {big['corrected_p_value']:.3g})", fontsize="medium")
    figure.tight_layout()
    return save_png(figure, path)
