"""Heatmaps of a finished sweep, over goal × loss limit: the chance of the
goal and the expected net per session, one panel per base unit and mode, and
the best base unit per cell for each mode.

The best base unit of a cell is the one with the highest chance of the goal;
units within 0.1 percentage points of that chance count as tied, and among
them the one with the smallest expected loss (the highest expected net) wins,
then the smallest unit. Cells whose point was not solved stay grey.
"""
from __future__ import annotations

import math
import os

from ..extras import require
from .grid import Grid, show

TIE = 0.001  # 0.1 percentage points, as a probability
CHANCE_PNG = "chance_of_goal.png"
NET_PNG = "expected_net.png"
BEST_PNG = "best_base_unit.png"
MOST_TICKS = 10
GREY = "#bbbbbb"  # cells without a solved figure
# The columns of the results the maps read.
COLUMNS = ["goal", "max_loss", "base_unit", "mode", "status", "p_goal", "expected_net"]


def _matplotlib():
    require("matplotlib", "cli", "the sweep's heatmaps")
    from matplotlib.figure import Figure
    import matplotlib.colors as colors
    import numpy
    return Figure, colors, numpy


def surfaces(table, grid: Grid) -> dict:
    """{(mode, unit): {"p_goal": array, "expected_net": array}} with loss limits
    as rows and goals as columns, both ascending; NaN where no solved figure."""
    _, _, np = _matplotlib()
    goals, losses = sorted(grid.goals), sorted(grid.max_losses)
    gi = {float(v): i for i, v in enumerate(goals)}
    li = {float(v): i for i, v in enumerate(losses)}
    result = {(mode, float(unit)): {"p_goal": np.full((len(losses), len(goals)), np.nan),
                                    "expected_net": np.full((len(losses), len(goals)), np.nan)}
              for mode in grid.modes for unit in grid.units}
    data = table.select(COLUMNS).to_pydict()
    for goal, loss, unit, mode, status, p, net in zip(*data.values()):
        if status != "solved":
            continue
        cell = result[(mode, unit)]
        cell["p_goal"][li[loss], gi[goal]] = p
        cell["expected_net"][li[loss], gi[goal]] = net
    return result


def best_units(surface: dict, grid: Grid, mode: str):
    """Per cell, the best base unit of `mode` (see the module's notes); NaN where none was solved."""
    _, _, np = _matplotlib()
    shape = surface[(mode, float(grid.units[0]))]["p_goal"].shape
    best = np.full(shape, np.nan)
    units = sorted(float(u) for u in grid.units)
    for r in range(shape[0]):
        for c in range(shape[1]):
            found = [(surface[(mode, u)]["p_goal"][r, c], surface[(mode, u)]["expected_net"][r, c], u)
                     for u in units]
            found = [f for f in found if not math.isnan(f[0])]
            if not found:
                continue
            top = max(p for p, _, _ in found)
            tied = [f for f in found if f[0] >= top - TIE]
            best[r, c] = max(tied, key=lambda f: (f[1], -f[2]))[2]
    return best


def _ticks(ax, grid: Grid) -> None:
    goals, losses = sorted(grid.goals), sorted(grid.max_losses)
    for values, set_ticks, set_labels in ((goals, ax.set_xticks, ax.set_xticklabels),
                                          (losses, ax.set_yticks, ax.set_yticklabels)):
        step = max(1, math.ceil(len(values) / MOST_TICKS))
        at = list(range(0, len(values), step))
        set_ticks(at)
        set_labels([show(values[i]) for i in at], fontsize=8)
    ax.set_xlabel("goal (profit to reach)")
    ax.set_ylabel("loss limit")


def _subtitle(grid: Grid) -> str:
    limit = "no table limit" if grid.max_dozen is None else f"table limit {show(grid.max_dozen)} per dozen"
    return f"balance {show(grid.balance)}, {grid.wheel} wheel, {limit}; grey: not solved"


def _panels(Figure, rows: int, cols: int):
    figure = Figure(figsize=(1.2 + 3.4 * cols, 0.9 + 3.0 * rows), layout="constrained")
    axes = figure.subplots(rows, cols, squeeze=False)
    return figure, axes


def draw(table, grid: Grid, folder: str) -> list[str]:
    """The three PNG files in `folder`."""
    Figure, colors, np = _matplotlib()
    surface = surfaces(table, grid)
    units = sorted(float(u) for u in grid.units)
    written = []

    maps = ((CHANCE_PNG, "p_goal", "Chance of reaching the goal", "chance of the goal (%)", 100.0, "viridis"),
            (NET_PNG, "expected_net", "Expected net per session", "expected net (money per session)", 1.0,
             "RdBu"))
    for name, figure_key, title, scale_label, factor, cmap_name in maps:
        figure, axes = _panels(Figure, len(grid.modes), len(units))
        values = [surface[key][figure_key] * factor for key in surface]
        finite = [v[~np.isnan(v)] for v in values]
        low = min((float(v.min()) for v in finite if v.size), default=0.0)
        high = max((float(v.max()) for v in finite if v.size), default=1.0)
        if figure_key == "expected_net":  # centred on zero: losses red, gains blue
            edge = max(abs(low), abs(high), 1e-9)
            norm = colors.TwoSlopeNorm(vcenter=0.0, vmin=-edge, vmax=edge)
        else:
            norm = colors.Normalize(vmin=0.0, vmax=max(high, 1e-9))
        cmap = _with_grey(cmap_name)
        image = None
        for r, mode in enumerate(grid.modes):
            for c, unit in enumerate(units):
                ax = axes[r][c]
                image = ax.imshow(surface[(mode, unit)][figure_key] * factor, origin="lower", aspect="auto",
                                  cmap=cmap, norm=norm, interpolation="nearest")
                ax.set_title(f"base unit {show(_plain(unit))}, {mode}", fontsize=10)
                _ticks(ax, grid)
        figure.colorbar(image, ax=axes, label=scale_label, shrink=0.9)
        figure.suptitle(f"{title}\n{_subtitle(grid)}", fontsize=11)
        written.append(_save(figure, folder, name))

    figure, axes = _panels(Figure, 1, len(grid.modes))
    palette = _categories(len(units))
    bounds = np.arange(len(units) + 1) - 0.5
    norm = colors.BoundaryNorm(bounds, palette.N)
    image = None
    for c, mode in enumerate(grid.modes):
        best = best_units(surface, grid, mode)
        position = np.full(best.shape, np.nan)
        for i, unit in enumerate(units):
            position[best == unit] = i
        ax = axes[0][c]
        image = ax.imshow(position, origin="lower", aspect="auto", cmap=palette, norm=norm,
                          interpolation="nearest")
        ax.set_title(f"{mode}", fontsize=10)
        _ticks(ax, grid)
    bar = figure.colorbar(image, ax=axes, ticks=range(len(units)), label="best base unit", shrink=0.9)
    bar.ax.set_yticklabels([show(_plain(u)) for u in units])
    figure.suptitle("Best base unit: highest chance of the goal, ties within 0.1 points to the smaller"
                    f" expected loss\n{_subtitle(grid)}", fontsize=11)
    written.append(_save(figure, folder, BEST_PNG))
    return written


def _plain(value: float):
    return int(value) if value == int(value) else value


def _with_grey(name: str):
    import matplotlib
    return matplotlib.colormaps[name].with_extremes(bad=GREY)


def _categories(n: int):
    """n distinct colours, grey for no value."""
    import matplotlib
    from matplotlib.colors import ListedColormap
    if n <= 20:
        table = matplotlib.colormaps["tab10" if n <= 10 else "tab20"]
        return ListedColormap([table(i) for i in range(n)]).with_extremes(bad=GREY)
    return matplotlib.colormaps["viridis"].resampled(n).with_extremes(bad=GREY)


def _save(figure, folder: str, name: str) -> str:
    """Write the PNG whole or not at all, as the tables are."""
    path = os.path.join(folder, name)
    tmp = os.path.join(folder, f".{name}.tmp")
    figure.savefig(tmp, format="png", dpi=110)
    os.replace(tmp, path)
    return path
