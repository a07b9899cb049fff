"""Heatmaps of a finished sweep, over goal × loss limit: the chance of the
goal and the expected net per session, one panel per base unit and mode, and
the best base unit per cell for each mode.

The best base unit of a cell is chosen by the rule advise uses
(figures/advice.py, `best_index`), with the sweep's `--prefer`: by default
the highest chance of the goal as shown, or the least expected loss among
the units close to it. The best-unit map shows beside it by how much the
winner's chance leads the best other unit's. Cells of unplayable points
(a base unit the session cannot play) are grey; cells of points refused or
failed are white and crossed. Values are printed in the cells when the cells
are large enough to hold them.
"""
from __future__ import annotations

import functools
import math
import os
from collections.abc import Callable, Sequence
from concurrent.futures.process import BrokenProcessPool
from types import ModuleType
from typing import TYPE_CHECKING, Any

from ..extras import require
from ..figures.advice import PREFERENCES, TRADE_POINTS, best_index
from ..figures.colours import unit_colour
from ..setting import SIMULATOR
from .grid import Grid, show

if TYPE_CHECKING:
    import numpy
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap, Normalize
    from matplotlib.figure import Figure
    from numpy.typing import NDArray

    Array = NDArray[numpy.float64]
    # {(mode, base unit): {"p_goal", "expected_net": figures, "unsolved": flags}}
    Surfaces = dict[tuple[str, float], dict[str, NDArray[Any]]]

CHANCE_PNG = "chance_of_goal.png"
NET_PNG = "expected_net.png"
BEST_PNG = "best_base_unit.png"
MOST_TICKS = 10
GREY = "#bbbbbb"  # cells of unplayable points
UNSOLVED = "#ffffff"  # cells of points refused or failed
# The smallest cell, in inches, that holds a printed value.
TEXT_WIDTH, TEXT_HEIGHT = 0.34, 0.16
PANEL_WIDTH, PANEL_HEIGHT = 3.4, 3.0  # inches per panel
# The columns of the results the maps read.
COLUMNS = ["goal", "max_loss", "base_unit", "mode", "status", "p_goal", "expected_net"]


def _need_matplotlib() -> None:
    """MissingExtra naming the cli extra when matplotlib is not installed."""
    require("matplotlib", "cli", "the sweep's heatmaps")


def surfaces(table: Any, grid: Grid) -> Surfaces:  # table: a pyarrow.Table
    """{(mode, unit): {"p_goal": array, "expected_net": array, "unsolved": array}}
    with loss limits as rows and goals as columns, both ascending; the figures
    are NaN where no solved figure, "unsolved" is True where a point was
    refused or failed (False where unplayable, solved or not written)."""
    _need_matplotlib()
    import numpy as np
    goals, losses = sorted(grid.goals), sorted(grid.max_losses)
    gi = {float(v): i for i, v in enumerate(goals)}
    li = {float(v): i for i, v in enumerate(losses)}
    shape = (len(losses), len(goals))
    result = {(mode, float(unit)): {"p_goal": np.full(shape, np.nan), "expected_net": np.full(shape, np.nan),
                                    "unsolved": np.zeros(shape, dtype=bool)}
              for mode in grid.modes for unit in grid.units}
    data = table.select(COLUMNS).to_pydict()
    for goal, loss, unit, mode, status, p, net in zip(*data.values()):
        cell = result[(mode, unit)]
        if status in ("refused", "failed"):
            cell["unsolved"][li[loss], gi[goal]] = True
        if status != "solved":
            continue
        cell["p_goal"][li[loss], gi[goal]] = p
        cell["expected_net"][li[loss], gi[goal]] = net
    return result


def best_units(surface: Surfaces, grid: Grid, mode: str, prefer: str = PREFERENCES[0]) -> Array:
    """Per cell, the best base unit of `mode` (see the module's notes); NaN where none was solved."""
    return best_and_margin(surface, grid, mode, prefer)[0]


def best_and_margin(surface: Surfaces, grid: Grid, mode: str, prefer: str = PREFERENCES[0]) -> tuple[Array, Array]:
    """Per cell, the best base unit of `mode` and the winner's chance minus
    the best chance of the other units (below 0 when a tie went to a smaller
    loss); NaN where none was solved, and the margin NaN where one unit was."""
    _need_matplotlib()
    import numpy as np
    shape = surface[(mode, float(grid.units[0]))]["p_goal"].shape
    best = np.full(shape, np.nan)
    margin = np.full(shape, np.nan)
    units = sorted(float(u) for u in grid.units)
    for r in range(shape[0]):
        for c in range(shape[1]):
            found = [(surface[(mode, u)]["p_goal"][r, c], surface[(mode, u)]["expected_net"][r, c], u)
                     for u in units]
            found = [f for f in found if not math.isnan(f[0])]
            if not found:
                continue
            winner = found[best_index([(u, p, net) for p, net, u in found], prefer)]
            best[r, c] = winner[2]
            others = [p for p, _, u in found if u != winner[2]]
            if others:
                margin[r, c] = winner[0] - max(others)
    return best, margin


def _ticks(ax: Axes, grid: Grid) -> None:
    goals, losses = sorted(grid.goals), sorted(grid.max_losses)
    for values, set_ticks, set_labels in ((goals, ax.set_xticks, ax.set_xticklabels),
                                          (losses, ax.set_yticks, ax.set_yticklabels)):
        step = max(1, math.ceil(len(values) / MOST_TICKS))
        at = list(range(0, len(values), step))
        set_ticks(at)
        set_labels([show(values[i]) for i in at], fontsize=9)
    ax.set_xlabel("goal (profit to reach)")
    ax.set_ylabel("loss limit")


def _subtitle(grid: Grid) -> str:
    limit = "no table limit" if grid.max_dozen is None else f"table limit {show(grid.max_dozen)} on a dozen"
    if SIMULATOR in grid.modes and grid.max_dozen is not None:
        limit += f" ({SIMULATOR}: none)"
    return f"balance {show(grid.balance)}, {grid.wheel} wheel, {limit}\ngrey: unplayable; white, crossed: not solved"


def _panels(Figure: type[Figure], rows: int, cols: int) -> tuple[Figure, Any]:  # and an array of Axes
    figure = Figure(figsize=(1.2 + PANEL_WIDTH * max(cols, 2), 1.1 + PANEL_HEIGHT * rows), layout="constrained")
    axes = figure.subplots(rows, cols, squeeze=False)
    return figure, axes


def fits_values(grid: Grid) -> bool:
    """Whether a panel's cells are large enough to print a value in each."""
    return (PANEL_WIDTH / len(grid.goals) >= TEXT_WIDTH
            and PANEL_HEIGHT / len(grid.max_losses) >= TEXT_HEIGHT)


def net_scale(colors: ModuleType, values: Sequence[Array]) -> tuple[Normalize, str]:
    """The expected net's colour scale over its data: losses red and gains
    blue, centred on zero only when the values reach both sides of it; the
    norm and the colour map's name."""
    low = min((float(v.min()) for v in values if v.size), default=-1.0)
    high = max((float(v.max()) for v in values if v.size), default=0.0)
    if low == high:  # one value: a scale around it
        low, high = low - 0.5, high + 0.5
    if low < 0 < high:
        return colors.TwoSlopeNorm(vcenter=0.0, vmin=low, vmax=high), "RdBu"
    if high <= 0:
        return colors.Normalize(vmin=low, vmax=high), "Reds_r"
    return colors.Normalize(vmin=low, vmax=high), "Blues"


def _write_values(ax: Axes, values: Array, norm: Normalize, cmap: Colormap, text: Callable[[float], str]) -> None:
    """`text(value)` in each cell with a value, dark on light colours and light on dark."""
    rows, cols = values.shape
    for r in range(rows):
        for c in range(cols):
            value = float(values[r, c])
            if math.isnan(value):
                continue
            red, green, blue, _ = cmap(norm(value))
            light = 0.299 * red + 0.587 * green + 0.114 * blue > 0.5
            ax.text(c, r, text(value), ha="center", va="center", fontsize=6,
                    color="black" if light else "white")


def _cross_unsolved(ax: Axes, unsolved: NDArray[numpy.bool_]) -> None:
    """Refused and failed points: white, crossed."""
    if not unsolved.any():
        return
    import numpy as np
    from matplotlib.colors import ListedColormap
    ax.imshow(np.where(unsolved, 1.0, np.nan), origin="lower", aspect="auto",
              cmap=ListedColormap([UNSOLVED]), interpolation="nearest", vmin=0, vmax=1)
    rows, cols = np.nonzero(unsolved)
    ax.scatter(cols, rows, marker="x", s=12, color="#555555", linewidths=0.8)


# The maps of one figure each over every panel: its file, the figure drawn,
# its title, the label of its colour scale and the factor of its values.
MAPS = ((CHANCE_PNG, "p_goal", "Chance of reaching the goal", "chance of the goal (%)", 100.0),
        (NET_PNG, "expected_net", "Expected net per session", "expected net per session (the table's currency)", 1.0))
# Panels per map from which the three files are drawn side by side in
# processes of their own: a process costs about half a second to start
# (an interpreter with numpy and matplotlib), a panel some 50 ms to draw.
PROCESS_PANELS = 12


def draw(table: Any, grid: Grid, folder: str, prefer: str = PREFERENCES[0],
         processes: bool | None = None) -> list[str]:  # a pyarrow.Table
    """The three PNG files in `folder`; the best-unit map by the rule of `prefer`.
    With `processes` (None: when each map holds PROCESS_PANELS panels or more),
    two of the files are drawn in processes of their own while this one draws
    the third: the same files, in about half the time on a large grid."""
    _need_matplotlib()
    surface = surfaces(table, grid)
    drawings = [functools.partial(_draw_map, surface, grid, folder, *spec) for spec in MAPS]
    drawings.append(functools.partial(_draw_best, surface, grid, folder, prefer))
    if processes is None:
        processes = len(grid.units) * len(grid.modes) >= PROCESS_PANELS
    if not processes:
        return [drawing() for drawing in drawings]
    from .local_pool import end_pool, started_pool
    pool = started_pool(len(drawings) - 1)
    try:
        others = [pool.submit(drawing) for drawing in drawings[1:]]
        paths = [drawings[0]()]
        for drawing, future in zip(drawings[1:], others):
            try:
                paths.append(future.result())
            except BrokenProcessPool:  # its process died (killed): drawn here instead
                paths.append(drawing())
        return paths
    finally:
        end_pool(pool)  # at once on an error or Ctrl+C here; idle workers otherwise


def _draw_map(surface: Surfaces, grid: Grid, folder: str, name: str, figure_key: str, title: str,
              scale_label: str, factor: float) -> str:
    """One figure's map, a panel per mode and base unit, into `folder`/`name`; its path."""
    import matplotlib.colors as colors
    import numpy as np
    from matplotlib.figure import Figure
    units = sorted(float(u) for u in grid.units)
    printed = fits_values(grid)
    figure, axes = _panels(Figure, len(grid.modes), len(units))
    values = [surface[key][figure_key] * factor for key in surface]
    finite = [v[~np.isnan(v)] for v in values]
    if figure_key == "expected_net":
        norm, cmap_name = net_scale(colors, finite)
        text = _amount
    else:
        high = max((float(v.max()) for v in finite if v.size), default=1.0)
        norm, cmap_name = colors.Normalize(vmin=0.0, vmax=max(high, 1e-9)), "viridis"
        text = _percent
    cmap = _with_grey(cmap_name)
    image = None
    for r, mode in enumerate(grid.modes):
        for c, unit in enumerate(units):
            ax = axes[r][c]
            shown_values = surface[(mode, unit)][figure_key] * factor
            image = ax.imshow(shown_values, origin="lower", aspect="auto",
                              cmap=cmap, norm=norm, interpolation="nearest")
            _cross_unsolved(ax, surface[(mode, unit)]["unsolved"])
            if printed:
                _write_values(ax, shown_values, norm, cmap, text)
            ax.set_title(f"base unit {show(_plain(unit))}, {mode}", fontsize=10)
            _ticks(ax, grid)
    assert image is not None  # a grid has a mode and a unit at least
    figure.colorbar(image, ax=axes, label=scale_label, shrink=0.9)
    figure.suptitle(f"{title}\n{_subtitle(grid)}", fontsize=11)
    return _save(figure, folder, name)


def _draw_best(surface: Surfaces, grid: Grid, folder: str, prefer: str) -> str:
    """The best unit per cell above, by how much its chance leads the next unit's below; its path."""
    import matplotlib.colors as colors
    import numpy as np
    from matplotlib.figure import Figure
    units = sorted(float(u) for u in grid.units)
    printed = fits_values(grid)
    figure, axes = _panels(Figure, 2, len(grid.modes))
    palette = _categories(units)
    bounds = np.arange(len(units) + 1) - 0.5
    norm = colors.BoundaryNorm(bounds, palette.N)
    found = {mode: best_and_margin(surface, grid, mode, prefer) for mode in grid.modes}
    margins = [m[~np.isnan(m)] * 100 for _, m in found.values()]
    top = max((float(m.max()) for m in margins if m.size), default=1.0)
    low = min((float(m.min()) for m in margins if m.size), default=0.0)
    margin_norm = colors.Normalize(vmin=min(low, 0.0), vmax=max(top, 1e-9))
    margin_cmap = _with_grey("magma_r")
    image = margin_image = None
    for c, mode in enumerate(grid.modes):
        best, margin = found[mode]
        position = np.full(best.shape, np.nan)
        for i, unit in enumerate(units):
            position[best == unit] = i
        ax = axes[0][c]
        image = ax.imshow(position, origin="lower", aspect="auto", cmap=palette, norm=norm,
                          interpolation="nearest")
        if printed:
            _write_values(ax, position, norm, palette, lambda at: show(_plain(units[int(at)])))
        ax.set_title(f"best base unit, {mode}", fontsize=10)
        _ticks(ax, grid)
        ax = axes[1][c]
        margin_image = ax.imshow(margin * 100, origin="lower", aspect="auto", cmap=margin_cmap,
                                 norm=margin_norm, interpolation="nearest")
        if printed:
            _write_values(ax, margin * 100, margin_norm, margin_cmap, lambda v: f"{v:+.1f}")
        ax.set_title(f"its lead over the next unit, {mode}", fontsize=10)
        _ticks(ax, grid)
    assert image is not None and margin_image is not None  # a grid has a mode at least
    bar = figure.colorbar(image, ax=axes[0], ticks=range(len(units)), label="best base unit", shrink=0.9)
    bar.ax.set_yticklabels([show(_plain(u)) for u in units])
    figure.colorbar(margin_image, ax=axes[1], label="lead in chance of the goal (points)", shrink=0.9)
    rule = ("the highest chance of the goal shown, then the least expected loss" if prefer == "chance" else
            f"the least expected loss within {TRADE_POINTS} points of the highest chance")
    figure.suptitle(f"Best base unit (--prefer {prefer}): {rule}\n{_subtitle(grid)}", fontsize=11)
    return _save(figure, folder, BEST_PNG)


def _percent(value: float) -> str:
    return f"{value:.0f}" if value >= 99.5 or value == 0 else f"{value:.1f}"


def _amount(value: float) -> str:
    return f"{value:.1f}" if abs(value) < 100 else f"{value:.0f}"


def _plain(value: float) -> int | float:
    return int(value) if value == int(value) else value


def _with_grey(name: str) -> Colormap:
    import matplotlib
    return matplotlib.colormaps[name].with_extremes(bad=GREY)


def _categories(units: Sequence[float]) -> Colormap:
    """Each unit's own colour (the same in every chart and run), grey for no value."""
    from matplotlib.colors import ListedColormap
    return ListedColormap([unit_colour(u) for u in units]).with_extremes(bad=GREY)


def _save(figure: Figure, folder: str, name: str) -> str:
    """Write the PNG whole or not at all, as the tables are."""
    path = os.path.join(folder, name)
    tmp = os.path.join(folder, f".{name}.tmp")
    figure.savefig(tmp, format="png", dpi=110)
    os.replace(tmp, path)
    return path
