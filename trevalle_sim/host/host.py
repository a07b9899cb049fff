"""The simulated host: one casino table, its storage, outbox and charts,
behind the calls of the host's modules.

`SimHost` carries the functions of `Wheelkeep` (table automation, storage,
report, timing, base units), the `spin_wheel` of `Ratiomill` and the window
class of `Trendpane` as methods; `host_modules` turns them into module
objects. The table calls check that they are given this host's casino,
table and currency, as a host with several tables would have to.
"""
from __future__ import annotations

import datetime
import numbers
import os
import random
import sqlite3
from collections.abc import Iterable
from typing import Any

from .chart import ChartLabels, StatsWindow
from .clock import VirtualClock
from .outbox import Outbox, Report
from .storage import SERIES_NAMES, SessionRecord, SessionSettings, SessionStore, Unstored
from .table import DEFAULT_CHIPS, DEFAULT_MAX_DOZEN, Table
from .wheel import WHEELS, Wheel

DEFAULT_CASINO = "Trevalle Sim"
DEFAULT_CURRENCY = "USD"
DEFAULT_BASE_UNITS = (0.5, 1, 2, 5, 10)
WAIT_MESSAGE = "Waiting for the table to be ready"


class SimHost:
    def __init__(
        self,
        *,
        casino: str = DEFAULT_CASINO,
        table_name: str | None = None,
        currency: str = DEFAULT_CURRENCY,
        wheel: str = "european",
        seed: int | None = None,
        clock: VirtualClock | None = None,
        bankroll: float = 0,
        chips: Iterable[float] = DEFAULT_CHIPS,
        base_units: Iterable[float] = DEFAULT_BASE_UNITS,
        max_dozen: float = DEFAULT_MAX_DOZEN,
        placement: str = "auto",
        wait_checks: int = 0,
        store: SessionStore | None = None,
        outbox: Outbox | None = None,
        charts_dir: str | os.PathLike[str] | None = None,
        mode: str | None = None,
        max_loss: float | None = None,
    ):
        self.casino = casino
        if table_name is None:  # an unknown wheel is refused by Wheel below
            table_name = WHEELS[wheel].table_name if wheel in WHEELS else wheel
        self.table_name = table_name
        self.currency = currency
        self.clock = clock if clock is not None else VirtualClock()
        # One seed gives the table's spins and the simulator's spins, each
        # from a generator of its own.
        seeds = random.Random(seed)
        self.seed = seed
        self.table = Table(self.clock, Wheel(wheel, seeds.getrandbits(64)), chips=chips,
                           max_dozen=max_dozen, bankroll=bankroll, placement=placement)
        self.spinner = Wheel(wheel, seeds.getrandbits(64))
        # Ratiomill's spin_wheel: the wheel's C-level callable, so that the
        # strategy's simulator runs at C speed against this host.
        self.spin_wheel = self.spinner.spin_number
        self.base_units = list(base_units)
        self.wheel = wheel
        # Stored with each session: what the player chose beyond the record.
        self.settings = SessionSettings(seed=seed, mode=mode, currency=currency, max_loss=max_loss, wheel=wheel,
                                        table_limit=max_dozen, placement=placement)
        self.store = store
        self.outbox = outbox
        self._unattached: str | None = None  # the report written whose chart is not drawn yet
        self.charts_dir = None if charts_dir is None else os.fspath(charts_dir)
        self._wait_checks = wait_checks
        # When the session now played began: the host is ready, or the last one was stored.
        self._started_at = datetime.datetime.now().isoformat(timespec="microseconds")

        # What the host was asked to do, for whoever runs the session.
        self.muted = 0
        self.spoken: list[str] = []
        self.series: list[list[object]] = []
        self.records: list[SessionRecord] = []
        self.session_ids: list[int] = []
        # Sessions the database did not take, each kept in a recovery file;
        # `saved` is where the last session went (its id, or its Unstored).
        self.unstored: list[Unstored] = []
        self.saved: int | Unstored | None = None
        # What could not be recorded of a stored session (a path, with why).
        self.unrecorded: list[str] = []
        self.reports: list[Report] = []
        self.report_paths: list[str] = []
        self.windows: list[StatsWindow] = []

    # -- checks ------------------------------------------------------------
    def _check_table(self, casino: object, table: object) -> None:
        if casino != self.casino or table != self.table_name:
            raise LookupError(
                f"no simulated table {table!r} at casino {casino!r};"
                f" this host runs {self.table_name!r} at {self.casino!r}"
            )

    def _check_currency(self, currency: object) -> None:
        if currency != self.currency:
            raise ValueError(f"the table plays in {self.currency!r}, not {currency!r}")

    # -- Wheelkeep: the table ----------------------------------------------
    def max_bets(self, casino: object, table: object) -> list[float]:
        self._check_table(casino, table)
        return self.table.limits()

    def is_light(self, casino: object, table: object) -> bool:
        """True for the first `wait_checks` checks: the table is not ready yet."""
        self._check_table(casino, table)
        if self._wait_checks > 0:
            self._wait_checks -= 1
            return True
        return False

    def mute(self, casino: object, table: object) -> None:
        self._check_table(casino, table)
        self.muted += 1

    def speak_message(self) -> None:
        self.spoken.append(WAIT_MESSAGE)

    def can_I_bet(self, casino: object, table: object) -> bool:
        """Waits until a betting window is open, then answers True."""
        self._check_table(casino, table)
        self.table.wait_until_open()
        return True

    def bet_time_closed(self, casino: object, table: object) -> bool:
        """Waits until the open betting window has closed, then answers True."""
        self._check_table(casino, table)
        self.table.wait_until_closed()
        return True

    def result_check(self, casino: object, table: object, k: object) -> int:
        self._check_table(casino, table)
        return self.table.result(k)

    def optimize_bet_placement(self, casino: object, table: object, currency: object, bets: object,
                               amount: object, version: object) -> str | tuple[list[float], list[int]]:
        self._check_table(casino, table)
        self._check_currency(currency)
        return self.table.plan_placement(bets, amount)

    def find_best_combination(self, casino: object, table: object, currency: object, amount: object,
                              version: object) -> dict[float, int]:
        self._check_table(casino, table)
        self._check_currency(currency)
        return self.table.plan_chips(amount)

    def click_at_base_unit(self, casino: object, table: object, currency: object, chip: object,
                           balance: object, initial_balance: object, version: object) -> None:
        self._check_table(casino, table)
        self._check_currency(currency)
        self.table.select_chip(chip)

    def click_on_twelve(self, casino: object, table: object, dozen: object) -> None:
        self._check_table(casino, table)
        self.table.place_on_dozen(dozen)

    def click_at_double(self, casino: object, table: object, initial_balance: object, version: object) -> None:
        self._check_table(casino, table)
        self.table.press_double()

    def get_base_units(self, casino: object, table: object, currency: object) -> list[float]:
        self._check_table(casino, table)
        self._check_currency(currency)
        return list(self.base_units)

    # -- Wheelkeep: timing, storage, report ----------------------------------
    @staticmethod
    def format_time(seconds: object) -> str:
        """Whole seconds as H:MM:SS."""
        if isinstance(seconds, bool) or not isinstance(seconds, numbers.Integral):
            raise TypeError(f"format_time takes whole seconds, not {type(seconds).__name__}")
        if seconds < 0:
            raise ValueError(f"a duration cannot be negative, got {seconds}")
        minutes, secs = divmod(int(seconds), 60)
        hours, minutes = divmod(minutes, 60)
        return f"{hours}:{minutes:02d}:{secs:02d}"

    def save_balance(self, values: Iterable[object]) -> None:
        if self.store is not None:
            self.store.save_series(values)
        self.series.append(list(values))

    def series_named(self, name: str) -> list[object] | None:
        """The last session's statistics series by its name ("spins",
        "balances"), None when it was not saved."""
        position = SERIES_NAMES.index(name)
        series = self.series[-len(SERIES_NAMES):]
        return series[position] if position < len(series) else None

    def save_data(self, record: Iterable[object]) -> None:
        """Stores the session with the rounds the table has settled so far:
        the strategy saves its record after its last result is booked."""
        self._unattached = None  # a new session: an earlier report keeps what it had
        items = list(record)
        if self.store is not None:
            self.table.sync()
            try:
                self.saved = self.store.save_session(
                    items, table_name=str(self.table_name), settings=self.settings, rounds=self.table.rounds,
                    started_at=self._started_at)
                self.session_ids.append(self.saved)
            except Unstored as unstored:  # kept in its recovery file: the session goes on
                self.saved = unstored
                self.unstored.append(unstored)
        elif len(items) != len(SessionRecord._fields):
            raise ValueError(f"a session record has {len(SessionRecord._fields)} items, got {len(items)}")
        self.records.append(SessionRecord(*items))
        self._started_at = datetime.datetime.now().isoformat(timespec="microseconds")

    def send_email(self, casino: object, table: object, to_addr: object, result: object, currency: object,
                   base_unit: object, initial_balance: object, balance: object, goal: object, total_time: object,
                   title: object, *, from_addr: object) -> None:
        spins = self.series_named("spins")
        net = None  # the host may pass any values
        if isinstance(balance, numbers.Real) and isinstance(initial_balance, numbers.Real):
            net = round(float(balance) - float(initial_balance), 2)
        report = Report(casino, table, to_addr, result, currency, base_unit, initial_balance,
                        balance, goal, total_time, title, from_addr, net=net,
                        spins=spins[-1] if spins else None, max_loss=self.settings.max_loss,
                        mode=self.settings.mode, seed=self.settings.seed)
        self.reports.append(report)
        if self.outbox is not None:
            path = self.outbox.write(report, self._artifact_stem())
            self.report_paths.append(path)
            self._unattached = path  # the chart, drawn when the window runs, goes with it
            self._record_path("report", report_path=path)

    # -- Trendpane -----------------------------------------------------------
    def open_window(self, window_title: object, strategy_title: object, icon_path: object,
                    initial_balance: float) -> StatsWindow:
        window = StatsWindow(window_title, strategy_title, icon_path, initial_balance,
                             chart_path=self._chart_path, on_drawn=self._chart_drawn,
                             snapshot=self._table_state, labels=self._chart_labels)
        self.windows.append(window)
        return window

    def _chart_path(self) -> str | None:
        if self.charts_dir is None:
            return None
        stem = self._artifact_stem()
        path = os.path.join(self.charts_dir, f"{stem}.png")
        number = 1
        while os.path.exists(path):  # keep the charts of earlier sessions
            number += 1
            path = os.path.join(self.charts_dir, f"{stem}-{number}.png")
        return path

    def _chart_labels(self) -> ChartLabels:
        """Title and lines of the chart, from the session's record (saved
        before the window runs) and the player's settings."""
        title = f"{self.casino}, {self.table_name}"
        goal_balance = floor_balance = None
        if self.records:
            record: Any = self.records[-1]  # the host may pass any values
            title += f": base unit {record.base_unit}, {record.outcome}"
            try:
                goal_balance = record.initial_balance + record.goal
                if self.settings.max_loss is not None:
                    floor_balance = record.initial_balance - self.settings.max_loss
            except TypeError:
                pass  # a record that is not numbers draws without the lines
        return ChartLabels(title, self.currency, goal_balance, floor_balance, self._setting_text())

    def _setting_text(self) -> str | None:
        """The chart's second title line: the player's setting."""
        if not self.records:
            return None
        record: Any = self.records[-1]
        parts = [f"balance {record.initial_balance}", f"goal {record.goal}"]
        if self.settings.max_loss is not None:
            parts.append(f"loss limit {self.settings.max_loss}")
        if self.settings.mode is not None:
            parts.append(str(self.settings.mode))
        parts.append(f"table limit {self.table.max_dozen} on a dozen")
        return ", ".join(parts)

    def _table_state(self) -> tuple[float, int]:
        self.table.sync()
        return self.table.bankroll, self.table.current.number

    def _chart_drawn(self, path: str) -> None:
        self._record_path("chart", chart_path=path)
        report, self._unattached = self._unattached, None
        if report is not None and self.outbox is not None:
            try:
                self.outbox.attach(report, path)
            except OSError as error:
                self.unrecorded.append(f"the chart {path} could not be attached to the report {report}:"
                                       f" {type(error).__name__}: {error}")

    def _record_path(self, what: str, **path: str) -> None:
        """Records where the last session's report or chart went: in the
        database, or in the recovery file of a session it did not take. The
        file is written by then; a database that refuses only its path is
        told as that, not as a failed report or chart."""
        if self.store is None or self.saved is None:
            return
        if isinstance(self.saved, Unstored):
            self.store.add_unstored_paths(self.saved.path, **path)
            return
        try:
            self.store.set_paths(self.saved, **path)
        except sqlite3.Error as error:
            (written,) = path.values()
            self.unrecorded.append(f"the {what} is written to {written}, but its path could not be recorded"
                                   f" in {self.store.path}: {type(error).__name__}: {error}")

    def _artifact_stem(self) -> str:
        # Report and chart are named after the stored session they belong to.
        if isinstance(self.saved, Unstored):
            return "session-unstored"
        if self.session_ids:
            return f"session-{self.session_ids[-1]}"
        return f"session-{len(self.records) or 'unsaved'}"
