"""The simulated host as the modules `Wheelkeep`, `Ratiomill` and
`Trendpane`, put in place only when asked.

    host = SimHost(...)
    with registered(host):          # sys.modules now holds the three modules
        import Trevalle             # a first import binds them
        with attached(Trevalle, host):
            Trevalle.Trevalle_Strategy(...)

`registered` is for a process that has not imported `Trevalle` yet: the
strategy binds the host modules when it is first imported. `attached`
rebinds the names in the namespace of a strategy module that is already
imported (and its `time`, to the host's virtual clock). Both put back what
was there before when they end.
"""
from __future__ import annotations

import contextlib
import sys
import types
from collections.abc import Iterator

from .host import SimHost

HOST_MODULE_NAMES = ("Wheelkeep", "Ratiomill", "Trendpane")

WHEELKEEP_FUNCTIONS = (
    "max_bets", "is_light", "mute", "speak_message", "can_I_bet", "bet_time_closed",
    "result_check", "optimize_bet_placement", "find_best_combination", "click_at_base_unit",
    "click_on_twelve", "click_at_double", "format_time", "save_balance", "save_data",
    "send_email", "get_base_units",
)

_MISSING = object()


def build_modules(host: SimHost) -> dict[str, types.ModuleType]:
    """The three host modules, their functions bound to `host`."""
    wheelkeep = types.ModuleType("Wheelkeep", "Table automation of the simulated host.")
    for name in WHEELKEEP_FUNCTIONS:
        setattr(wheelkeep, name, getattr(host, name))
    ratiomill = types.ModuleType("Ratiomill", "Random spins of the simulated host.")
    setattr(ratiomill, "spin_wheel", host.spin_wheel)
    trendpane = types.ModuleType("Trendpane", "Statistics window of the simulated host.")
    setattr(trendpane, "Trendpane", host.open_window)
    modules = {"Wheelkeep": wheelkeep, "Ratiomill": ratiomill, "Trendpane": trendpane}
    for module in modules.values():
        setattr(module, "sim_host", host)  # how the simulated host is found from a module
    return modules


class Registration:
    """The host modules placed in `sys.modules` by `register`, and what they replaced."""

    def __init__(self, modules: dict[str, types.ModuleType]):
        self.modules = modules
        self._previous = {name: sys.modules[name] for name in modules if name in sys.modules}
        self.active = False

    def restore(self) -> None:
        if not self.active:
            return
        for name in self.modules:
            # Only undo our own entry: one replaced since is left alone.
            if sys.modules.get(name) is self.modules[name]:
                if name in self._previous:
                    sys.modules[name] = self._previous[name]
                else:
                    del sys.modules[name]
        self.active = False


def register(host: SimHost) -> Registration:
    """Places the host's modules in `sys.modules`; `restore()` the result to undo."""
    registration = Registration(build_modules(host))
    sys.modules.update(registration.modules)
    registration.active = True
    return registration


@contextlib.contextmanager
def registered(host: SimHost) -> Iterator[dict[str, types.ModuleType]]:
    """`register(host)` for the duration of a with block; yields the modules."""
    registration = register(host)
    try:
        yield registration.modules
    finally:
        registration.restore()


@contextlib.contextmanager
def attached(strategy: types.ModuleType, host: SimHost,
             modules: dict[str, types.ModuleType] | None = None) -> Iterator[SimHost]:
    """Binds the host's modules and its virtual clock (as `time`) in the
    namespace of the imported `strategy` module for a with block."""
    modules = build_modules(host) if modules is None else modules
    names = {**modules, "time": host.clock}
    previous = {name: getattr(strategy, name, _MISSING) for name in names}
    for name, value in names.items():
        setattr(strategy, name, value)
    try:
        yield host
    finally:
        for name, value in previous.items():
            if value is _MISSING:
                delattr(strategy, name)
            else:
                setattr(strategy, name, value)
