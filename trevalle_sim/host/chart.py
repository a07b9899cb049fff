"""The live statistics window of the simulated host, drawn to a PNG file.

There is no screen: `update_graph` keeps the latest balance curve and notes
the stake at its last spin, and `run` draws both, the stake on a panel of
its own, into a PNG file with
matplotlib's Agg renderer. The figure is built on matplotlib's object
interface, without pyplot, so the renderer of any other matplotlib user in
the process stays as it was.
"""
from __future__ import annotations

import numbers
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Callable, NamedTuple

from ..extras import require
from .money import format_money

if TYPE_CHECKING:
    from matplotlib.figure import Figure


class Point(NamedTuple):
    """The last point of one `update_graph`, with the table's state at that
    moment as the host's `snapshot` reports it (None when there is none)."""

    spin: object
    balance: object
    stake: object
    bankroll: object
    round: object


class ChartLabels(NamedTuple):
    """What the host knows about the session that the strategy's window
    calls do not say: for the title, the axis and the two limit lines."""

    title: str
    currency: str | None = None
    goal_balance: Any = None  # balance at which the session is won
    floor_balance: Any = None  # balance at which the loss limit ends it
    setting: str | None = None  # the session's setting, under the title


class StatsWindow:
    """What `Trendpane.Trendpane(window_title, strategy_title, icon_path,
    initial_balance)` makes. `chart_path` is asked at `run()` for the file
    to draw into (None: draw nothing); `on_drawn` hears where it went;
    `snapshot` tells the table's (bankroll, round) at each update."""

    def __init__(self, window_title: object, strategy_title: object, icon_path: object, initial_balance: float,
                 chart_path: Callable[[], str | None] = lambda: None,
                 on_drawn: Callable[[str], None] = lambda path: None,
                 snapshot: Callable[[], tuple[float | None, int | None]] = lambda: (None, None),
                 labels: Callable[[], ChartLabels | None] = lambda: None):
        self.window_title = window_title
        self.strategy_title = strategy_title
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self._chart_path = chart_path
        self._on_drawn = on_drawn
        self._snapshot = snapshot
        self._labels = labels
        self.points: list[Point] = []
        self.spins: list[float] = []
        self.balances: list[float] = []
        self.stakes: list[tuple[float, float]] = []  # (spin, stake) at each update
        self.updates = 0
        self.keep_alives = 0
        self.path: str | None = None  # where `run` drew the chart

    def update_graph(self, strategy_title: object, spins: Iterable[float], balances: Iterable[float],
                     stake: float) -> None:
        spins, balances = list(spins), list(balances)
        if len(spins) != len(balances):
            raise ValueError(f"{len(spins)} spins but {len(balances)} balances")
        for value in (*spins, *balances, stake):
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"the graph takes numbers, not {type(value).__name__}")
        self.strategy_title = strategy_title
        self.spins, self.balances = spins, balances
        if spins:
            self.stakes.append((spins[-1], stake))
            self.points.append(Point(spins[-1], balances[-1], stake, *self._snapshot()))
        self.updates += 1

    def keep_alive(self) -> None:
        self.keep_alives += 1

    def run(self) -> None:
        path = self._chart_path()
        if path is not None:
            render_png(self, path, self._labels())
            self.path = path
            self._on_drawn(path)


def render_png(window: StatsWindow, path: str, labels: ChartLabels | None = None) -> None:
    """Draws the chart of `window` into a PNG at `path`."""
    figure = build_figure(window, labels)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, format="png")


def staked(window: StatsWindow) -> tuple[list[float], list[float]]:
    """Each spin's stake, from spin 1: the update made before spin k + 1
    (with k spins played) carries its stake; the last update of a count
    stands, and the closing update after the last spin carries none."""
    by_count: dict[float, float] = {}
    for count, stake in window.stakes:
        by_count[count] = stake
    last = max((float(s) for s in window.spins), default=0.0)
    spins = sorted(k for k in by_count if k < last)
    return [k + 1 for k in spins], [by_count[k] for k in spins]


def build_figure(window: StatsWindow, labels: ChartLabels | None = None) -> Figure:
    """The balance curve of `window` with the goal and the loss limit as
    lines when `labels` has them, and on a panel of its own below, the
    stake of every spin, as a matplotlib Figure."""
    agg = require("matplotlib.backends.backend_agg", "cli", "drawing the session's chart")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    if labels is None:
        labels = ChartLabels(f"{window.strategy_title}: {window.window_title}")
    unit = f" ({labels.currency})" if labels.currency else ""
    figure = Figure(figsize=(8, 5.6), dpi=100)
    agg.FigureCanvasAgg(figure)
    balance_axes, stake_axes = figure.subplots(2, 1, sharex=True, height_ratios=(3, 1.4))
    balance_axes.axhline(float(window.initial_balance), color="0.6", linestyle="--", linewidth=1,
                         label="initial balance")
    if labels.goal_balance is not None:
        balance_axes.axhline(float(labels.goal_balance), color="tab:green", linestyle=":", linewidth=1.2,
                             label=f"goal {format_money(labels.goal_balance)}")
    if labels.floor_balance is not None:
        balance_axes.axhline(float(labels.floor_balance), color="tab:red", linestyle=":", linewidth=1.2,
                             label=f"loss limit {format_money(labels.floor_balance)}")
    balance_axes.plot(window.spins, window.balances, color="tab:blue", marker=".", label="balance")
    balance_axes.set_ylabel(f"balance{unit}")
    balance_axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    spins, stakes = staked(window)
    stake_axes.bar(spins, stakes, width=0.8, color="tab:orange", label="stake of the spin")
    stake_axes.set_ylabel(f"stake{unit}")
    stake_axes.set_xlabel("spin")
    stake_axes.set_ylim(bottom=0)
    stake_axes.yaxis.set_major_locator(MaxNLocator(nbins=4))
    title = labels.title + (f"\n{labels.setting}" if labels.setting else "")
    balance_axes.set_title(title.replace("$", r"\$"), fontsize="medium")  # no math text
    # At the foot of the figure, outside the plotted areas, so that it covers no data.
    handles, names = balance_axes.get_legend_handles_labels()
    more = stake_axes.get_legend_handles_labels()
    figure.legend(handles + more[0], names + more[1], loc="lower center", ncol=5, fontsize="small", frameon=False)
    figure.tight_layout(rect=(0, 0.06, 1, 1))
    return figure
