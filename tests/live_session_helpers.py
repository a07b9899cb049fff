"""Helpers for the live-session tests: the session's arguments, builders
for expected host calls, and a fixed calendar date."""
from __future__ import annotations

import datetime as real_datetime

import Trevalle
from fake_host import Call

# A session on an ordinary casino, int money, the non-aggressive rule, no
# statistics window. Tests override what they need.
ARGS = dict(
    casino="Lucky",
    table="T1",
    currency="USD",
    base_unit=1,
    initial_balance=100,
    goal=10,
    max_loss=50,
    number="Conservative",
    to_addr="player@example.com",
    version="v7",
    liveStats=False,
)
C, T, CUR, V = ARGS["casino"], ARGS["table"], ARGS["currency"], ARGS["version"]


# The worked progression: history reads pick dozens 1 and 2, then loss,
# loss, win, win, win (and two more wins that the other rule needs), with
# goal 3. The stakes and balances tell the two raise rules apart.
WORKED_RESULTS = (5, 20, 0, 0, 5, 5, 5, 5, 5)
AGGRESSIVE = dict(stakes=[2, 2, 2, 6, 6], balances=[100, 98, 96, 97.0, 100.0, 103.0])
OTHER = dict(stakes=[2, 2, 2, 6, 2.0, 2, 2],
             balances=[100, 98, 96, 97.0, 100.0, 101.0, 102.0, 103.0])


def play(**overrides):
    """Runs one session by keyword with ARGS and `overrides`; returns its result."""
    return Trevalle.Trevalle_Strategy(**{**ARGS, **overrides})


def wk(function: str, *args, **kwargs) -> Call:
    """An expected call of Wheelkeep.`function`."""
    return Call(f"Wheelkeep.{function}", args, kwargs)


def window(method: str, *args) -> Call:
    return Call(f"window.{method}", args, {})


def sleep(seconds) -> Call:
    return Call("time.sleep", (seconds,), {})


def saved_data(host) -> list:
    (call,) = host.calls_to("save_data")
    return call.args[0]


def saved_balances(host) -> list:
    """The balance series handed to save_balance: one point per betting step, then the final one."""
    spins_call, balances_call = host.calls_to("save_balance")
    return balances_call.args[0]


def stakes_offered(host) -> list:
    """The stake of each placement, as asked of optimize_bet_placement (first asking only)."""
    amounts = []
    previous = None
    for call in host.calls:
        if call.name == "Wheelkeep.optimize_bet_placement" and previous != "optimize":
            amounts.append(call.args[4])
        previous = "optimize" if call.name == "Wheelkeep.optimize_bet_placement" else call.name
    return amounts


def dozens_clicked(host) -> list:
    """The dozen of each click on a dozen field, in order."""
    return [c.args[2] for c in host.calls_to("click_on_twelve")]


class FixedDatetime(real_datetime.datetime):
    """Stands for the namespace's `datetime`: always 5 March 2024."""

    @classmethod
    def now(cls, tz=None):
        return cls(2024, 3, 5, 21, 30, 0)


def fix_date(monkeypatch) -> None:
    monkeypatch.setattr(Trevalle, "datetime", FixedDatetime)


def slept(host) -> list:
    """The length of every pause, in order."""
    return [c.args[0] for c in host.calls if c.name == "time.sleep"]
