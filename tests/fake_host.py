"""Scriptable fakes of the host's modules and a fake clock.

One `FakeHost` stands for the host's three modules, `Wheelkeep`, `Ratiomill`
and `Trendpane`, each a real module object whose functions answer from a
script and record every call, in order, in one shared `calls` list. The
`FakeClock` stands for the `time` module: `sleep` records the pause and moves
virtual time on instead of waiting, so a whole live session runs in
milliseconds. The `host` and `clock` fixtures of conftest.py bind these in
the Trevalle module namespace for one test.

Recorded calls are `Call(name, args, kwargs)` tuples, named as the code
calls them: "Wheelkeep.can_I_bet", "Ratiomill.spin_wheel", "time.sleep",
"Trendpane.Trendpane", "window.update_graph", and so on.
"""
from __future__ import annotations

import collections
import types
from typing import Any, Callable, Iterable, NamedTuple


class Call(NamedTuple):
    name: str
    args: tuple
    kwargs: dict

    def __repr__(self) -> str:
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.name}({', '.join(parts)})"


WHEELKEEP_FUNCTIONS = (
    "max_bets", "is_light", "mute", "speak_message", "can_I_bet", "bet_time_closed",
    "result_check", "optimize_bet_placement", "find_best_combination", "click_at_base_unit",
    "click_on_twelve", "click_at_double", "format_time", "save_balance", "save_data",
    "send_email", "get_base_units",
)

# What a function answers when the test has not scripted it.
DEFAULT_ANSWERS: dict[str, Any] = {
    "Wheelkeep.max_bets": [0, 0, 0, 0, 0, 1000],
    "Wheelkeep.is_light": False,
    "Wheelkeep.can_I_bet": True,
    "Wheelkeep.bet_time_closed": True,
    "Wheelkeep.result_check": 0,
    "Wheelkeep.optimize_bet_placement": "Old way",
    "Wheelkeep.find_best_combination": {},
    "Wheelkeep.format_time": lambda seconds: f"{seconds}s",
    "Wheelkeep.get_base_units": [1],
    "Ratiomill.spin_wheel": 0,
}


class CallLog(list):
    """The shared list of recorded calls. A failure can be planted at a
    position: the call recorded there raises once it has been recorded,
    whichever fake made it (host function, window method or clock)."""

    def __init__(self, *args):
        super().__init__(*args)
        self.failures: dict[int, BaseException] = {}

    def append(self, call: "Call") -> None:
        super().append(call)
        exc = self.failures.pop(len(self) - 1, None)
        if exc is not None:
            raise exc


class Raise:
    """A scripted answer that raises `exc` instead of returning."""

    def __init__(self, exc: BaseException):
        self.exc = exc


class Answers:
    """What one function answers: a queue of scripted answers, then a default.

    An answer that is a `Raise` raises its exception; a callable answer is
    called with the call's arguments and its result returned; anything else
    is returned as it is.
    """

    def __init__(self, default: Any = None):
        self.queue: collections.deque = collections.deque()
        self.default = default

    def next(self, args: tuple, kwargs: dict) -> Any:
        answer = self.queue.popleft() if self.queue else self.default
        if isinstance(answer, Raise):
            raise answer.exc
        if callable(answer):
            return answer(*args, **kwargs)
        return answer


class FakeWindow:
    """The statistics window that `Trendpane.Trendpane(...)` returns."""

    def __init__(self, host: "FakeHost", args: tuple):
        self.host = host
        self.args = args

    def update_graph(self, *args, **kwargs):
        # The lists are copied: the strategy goes on appending to its own.
        copied = tuple(list(a) if isinstance(a, list) else a for a in args)
        return self.host.record("window.update_graph", copied, kwargs)

    def keep_alive(self, *args, **kwargs):
        return self.host.record("window.keep_alive", args, kwargs)

    def run(self, *args, **kwargs):
        return self.host.record("window.run", args, kwargs)


class FakeHost:
    """The host's three modules, scripted and recorded."""

    def __init__(self, calls: list | None = None):
        self.calls: list[Call] = calls if calls is not None else CallLog()
        self.answers: dict[str, Answers] = collections.defaultdict(Answers)
        for name, default in DEFAULT_ANSWERS.items():
            self.answers[name].default = default
        self.windows: list[FakeWindow] = []

        self.Wheelkeep = types.ModuleType("Wheelkeep")
        for function in WHEELKEEP_FUNCTIONS:
            setattr(self.Wheelkeep, function, self._recorder(f"Wheelkeep.{function}"))
        self.Ratiomill = types.ModuleType("Ratiomill")
        self.Ratiomill.spin_wheel = self._recorder("Ratiomill.spin_wheel")
        self.Trendpane = types.ModuleType("Trendpane")
        self.Trendpane.Trendpane = self._open_window

    # -- scripting -------------------------------------------------------
    def answer(self, name: str, value: Any) -> "FakeHost":
        """Sets what `name` ("can_I_bet" or "Ratiomill.spin_wheel") answers from now on."""
        self.answers[self._full(name)].default = value
        return self

    def script(self, name: str, *values: Any, then: Any = ...) -> "FakeHost":
        """Queues `values` as the next answers of `name`; `then` replaces the default after them."""
        answers = self.answers[self._full(name)]
        answers.queue.extend(values)
        if then is not ...:
            answers.default = then
        return self

    def fail(self, name: str, exc: BaseException) -> "FakeHost":
        """Makes every later call of `name` raise `exc`."""
        return self.answer(name, Raise(exc))

    def fail_call(self, position: int, exc: BaseException) -> "FakeHost":
        """Makes the call recorded at `position` (0-based, in `calls`) raise `exc`."""
        self.calls.failures[position] = exc
        return self

    # -- what happened ---------------------------------------------------
    def record(self, name: str, args: tuple, kwargs: dict) -> Any:
        self.calls.append(Call(name, args, dict(kwargs)))
        return self.answers[name].next(args, kwargs)

    def calls_to(self, name: str) -> list[Call]:
        full = self._full(name)
        return [c for c in self.calls if c.name == full]

    def names(self, exclude: Iterable[str] = ()) -> list[str]:
        skipped = {self._full(n) for n in exclude}
        return [c.name for c in self.calls if c.name not in skipped]

    # -- internals -------------------------------------------------------
    @staticmethod
    def _full(name: str) -> str:
        if "." in name:
            return name
        if name == "spin_wheel":
            return "Ratiomill.spin_wheel"
        return f"Wheelkeep.{name}"

    def _recorder(self, name: str) -> Callable:
        def call(*args, **kwargs):
            return self.record(name, args, kwargs)

        call.__name__ = name.rsplit(".", 1)[1]
        return call

    def _open_window(self, *args, **kwargs):
        self.calls.append(Call("Trendpane.Trendpane", args, dict(kwargs)))
        window = FakeWindow(self, args)
        self.windows.append(window)
        return window


class FakeClock:
    """Stands for the `time` module: virtual time that only `sleep` moves on.

    `sleep` is recorded in the host's call list (when one is shared) as
    "time.sleep"; `time()` answers the virtual time and is not recorded.
    """

    def __init__(self, calls: list | None = None, start: float = 1_700_000_000.0):
        self.calls: list[Call] = calls if calls is not None else []
        self.now = start

    def sleep(self, seconds):
        self.calls.append(Call("time.sleep", (seconds,), {}))
        self.now += seconds

    def time(self):
        return self.now

    @property
    def slept(self) -> list:
        return [c.args[0] for c in self.calls if c.name == "time.sleep"]
