"""The simulated host: one casino table, its storage, outbox and charts,
behind the calls of the host's modules.

`SimHost` carries the functions of `Wheelkeep` (table automation, storage,
report, timing, base units), the `spin_wheel` of `Ratiomill` and the window
class of `Trendpane` as methods; `host_modules` turns them into module
objects. The table calls check that they are given this host's casino,
table and currency, as a host with several tables would have to.
"""
from __future__ import annotations

import numbers
import os
import random
from typing import Any

from .chart import ChartLabels, StatsWindow
from .clock import VirtualClock
from .outbox import Outbox, Report
from .storage import SERIES_NAMES, SessionRecord, SessionSettings, SessionStore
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
        casino=DEFAULT_CASINO,
        table_name=None,
        currency=DEFAULT_CURRENCY,
        wheel: str = "european",
        seed: int | None = None,
        clock: VirtualClock | None = None,
        bankroll=0,
        chips=DEFAULT_CHIPS,
        base_units=DEFAULT_BASE_UNITS,
        max_dozen=DEFAULT_MAX_DOZEN,
        placement: str = "auto",
        wait_checks: int = 0,
        store: SessionStore | None = None,
        outbox: Outbox | None = None,
        charts_dir: str | os.PathLike | None = None,
        mode: str | None = None,
        max_loss=None,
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
        self.settings = SessionSettings(seed=seed, mode=mode, currency=currency, max_loss=max_loss, wheel=wheel)
        self.store = store
        self.outbox = outbox
        self.charts_dir = None if charts_dir is None else os.fspath(charts_dir)
        self._wait_checks = wait_checks

        # What the host was asked to do, for whoever runs the session.
        self.muted = 0
        self.spoken: list[str] = []
        self.series: list[list] = []
        self.records: list[SessionRecord] = []
        self.session_ids: list[int] = []
        self.reports: list[Report] = []
        self.report_paths: list[str] = []
        self.windows: list[StatsWindow] = []

    # -- checks ------------------------------------------------------------
    def _check_table(self, casino, table) -> None:
        if casino != self.casino or table != self.table_name:
            raise LookupError(
                f"no simulated table {table!r} at casino {casino!r};"
                f" this host runs {self.table_name!r} at {self.casino!r}"
            )

    def _check_currency(self, currency) -> None:
        if currency != self.currency:
            raise ValueError(f"the table plays in {self.currency!r}, not {currency!r}")

    # -- Wheelkeep: the table ----------------------------------------------
    def max_bets(self, casino, table):
        self._check_table(casino, table)
        return self.table.limits()

    def is_light(self, casino, table):
        """True for the first `wait_checks` checks: the table is not ready yet."""
        self._check_table(casino, table)
        if self._wait_checks > 0:
            self._wait_checks -= 1
            return True
        return False

    def mute(self, casino, table):
        self._check_table(casino, table)
        self.muted += 1

    def speak_message(self):
        self.spoken.append(WAIT_MESSAGE)

    def can_I_bet(self, casino, table):
        """Waits until a betting window is open, then answers True."""
        self._check_table(casino, table)
        self.table.wait_until_open()
        return True

    def bet_time_closed(self, casino, table):
        """Waits until the open betting window has closed, then answers True."""
        self._check_table(casino, table)
        self.table.wait_until_closed()
        return True

    def result_check(self, casino, table, k):
        self._check_table(casino, table)
        return self.table.result(k)

    def optimize_bet_placement(self, casino, table, currency, bets, amount, version):
        self._check_table(casino, table)
        self._check_currency(currency)
        return self.table.plan_placement(bets, amount)

    def find_best_combination(self, casino, table, currency, amount, version):
        self._check_table(casino, table)
        self._check_currency(currency)
        return self.table.plan_chips(amount)

    def click_at_base_unit(self, casino, table, currency, chip, balance, initial_balance, version):
        self._check_table(casino, table)
        self._check_currency(currency)
        self.table.select_chip(chip)

    def click_on_twelve(self, casino, table, dozen):
        self._check_table(casino, table)
        self.table.place_on_dozen(dozen)

    def click_at_double(self, casino, table, initial_balance, version):
        self._check_table(casino, table)
        self.table.press_double()

    def get_base_units(self, casino, table, currency):
        self._check_table(casino, table)
        self._check_currency(currency)
        return list(self.base_units)

    # -- Wheelkeep: timing, storage, report ----------------------------------
    @staticmethod
    def format_time(seconds):
        """Whole seconds as H:MM:SS."""
        if isinstance(seconds, bool) or not isinstance(seconds, numbers.Integral):
            raise TypeError(f"format_time takes whole seconds, not {type(seconds).__name__}")
        if seconds < 0:
            raise ValueError(f"a duration cannot be negative, got {seconds}")
        minutes, secs = divmod(int(seconds), 60)
        hours, minutes = divmod(minutes, 60)
        return f"{hours}:{minutes:02d}:{secs:02d}"

    def save_balance(self, values):
        if self.store is not None:
            self.store.save_series(values)
        self.series.append(list(values))

    def series_named(self, name: str) -> list | None:
        """The last session's statistics series by its name ("spins",
        "balances"), None when it was not saved."""
        position = SERIES_NAMES.index(name)
        series = self.series[-len(SERIES_NAMES):]
        return series[position] if position < len(series) else None

    def save_data(self, record):
        """Stores the session with the rounds the table has settled so far:
        the strategy saves its record after its last result is booked."""
        items = list(record)
        if self.store is not None:
            self.table.sync()
            self.session_ids.append(self.store.save_session(
                items, table_name=str(self.table_name), settings=self.settings, rounds=self.table.rounds))
        elif len(items) != len(SessionRecord._fields):
            raise ValueError(f"a session record has {len(SessionRecord._fields)} items, got {len(items)}")
        self.records.append(SessionRecord(*items))

    def send_email(self, casino, table, to_addr, result, currency, base_unit, initial_balance,
                   balance, goal, total_time, title, *, from_addr):
        report = Report(casino, table, to_addr, result, currency, base_unit, initial_balance,
                        balance, goal, total_time, title, from_addr)
        self.reports.append(report)
        if self.outbox is not None:
            path = self.outbox.write(report, self._artifact_stem())
            self.report_paths.append(path)
            if self.store is not None and self.session_ids:
                self.store.set_paths(self.session_ids[-1], report_path=path)

    # -- Trendpane -----------------------------------------------------------
    def open_window(self, window_title, strategy_title, icon_path, initial_balance):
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
        return ChartLabels(title, self.currency, goal_balance, floor_balance)

    def _table_state(self) -> tuple:
        self.table.sync()
        return self.table.bankroll, self.table.current.number

    def _chart_drawn(self, path: str) -> None:
        if self.store is not None and self.session_ids:
            self.store.set_paths(self.session_ids[-1], chart_path=path)

    def _artifact_stem(self) -> str:
        # Report and chart are named after the stored session they belong to.
        if self.session_ids:
            return f"session-{self.session_ids[-1]}"
        return f"session-{len(self.records) or 'unsaved'}"
