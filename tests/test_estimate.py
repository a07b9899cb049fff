"""Trevalle_Percentage: the share of 10000 sessions that reach the goal."""
import io
import sys
import traceback

import pytest

import Trevalle
from fake_host import Raise

MESSAGE = "Please wait while calculating the probability ...\n"


class Scripted:
    """A stand-in simulator answering from a list, recording its arguments."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(len(self.calls))


@pytest.fixture
def simulator(monkeypatch):
    def bind(answer):
        scripted = Scripted(answer)
        monkeypatch.setattr(Trevalle, "Trevalle_Simulator", scripted)
        return scripted
    return bind


@pytest.mark.parametrize("answer, expected", [
    (lambda n: "yes", 100.0),
    (lambda n: "no", 0.0),
    (lambda n: "yes" if n == 7 else "no", 0.01),
    (lambda n: "yes" if n <= 5234 else "no", 52.34),
    (lambda n: "yes" if n % 3 == 0 else "no", 33.33),
    # Only the very text "yes" counts.
    (lambda n: "Yes", 0.0),
    (lambda n: "yes ", 0.0),
    (lambda n: b"yes", 0.0),
    (lambda n: True, 0.0),
])
def test_counts_the_yes_answers(simulator, capsys, answer, expected):
    scripted = simulator(answer)
    result = Trevalle.Trevalle_Percentage(1, 100, 10, 50)
    assert type(result) is float and result == expected
    assert len(scripted.calls) == 10000
    assert capsys.readouterr().out == MESSAGE


def test_passes_its_arguments_unchanged_by_position(simulator, capsys):
    scripted = simulator(lambda n: "no")
    unit, balance, goal, loss = object(), object(), object(), object()
    Trevalle.Trevalle_Percentage(max_loss=loss, goal=goal, base_unit=unit,
                                 initial_balance=balance)
    assert all(call == ((unit, balance, goal, loss), {}) for call in scripted.calls)


def test_rebinding_the_simulator_takes_effect_at_the_next_session(monkeypatch, host, capsys):
    """Our own simulator for the first 100 sessions, a rebound one after."""
    rebound = Scripted(lambda n: "no")
    played = 0

    def wheel():
        nonlocal played
        played += 1
        if played == 100:
            monkeypatch.setattr(Trevalle, "Trevalle_Simulator", rebound)
        return 5

    host.answer("spin_wheel", wheel)
    # goal 1: every session is one winning spin, "yes".
    assert Trevalle.Trevalle_Percentage(1, 100, 1, 50) == 1.0
    assert len(rebound.calls) == 9900


def test_the_wheel_is_looked_up_at_every_spin_across_sessions(monkeypatch, host, capsys):
    """What one session found for Ratiomill.spin_wheel is not trusted by the
    next: the 100th spin rebinds the wheel inside its module, the 200th
    makes Ratiomill an object that is no module."""
    spun = []

    class NoModule:
        spin_wheel = staticmethod(lambda: 5)

    def losing():
        spun.append("losing")
        if len(spun) == 200:
            monkeypatch.setattr(Trevalle, "Ratiomill", NoModule())
        return 30

    def winning():
        spun.append("winning")
        if len(spun) == 100:
            host.Ratiomill.spin_wheel = losing  # the fixture's module is fresh per test
        return 5

    host.answer("spin_wheel", winning)
    # goal 1, max_loss 3: a win is a one-spin "yes", a loss a one-spin "no".
    assert Trevalle.Trevalle_Percentage(1, 100, 1, 3) == 99.0
    assert spun == ["winning"] * 100 + ["losing"] * 100


@pytest.mark.parametrize("args, expected", [
    ((1, 100, 0, 50), 100.0),     # every session ends before its first spin: "yes"
    ((1, 100, 10, 1.5), 0.0),     # the first stake breaks the loss limit: "no"
    ((0.5, 100.25, 0, 10), 100.0),
])
def test_sessions_without_a_spin(host, capsys, args, expected):
    host.fail("spin_wheel", AssertionError("no spin expected"))
    assert Trevalle.Trevalle_Percentage(*args) == expected


def test_own_simulator_end_to_end(host, capsys):
    host.answer("spin_wheel", 5)
    assert Trevalle.Trevalle_Percentage(1, 100, 3, 50) == 100.0
    assert len(host.calls_to("spin_wheel")) == 30000
    host.answer("spin_wheel", 30)
    assert Trevalle.Trevalle_Percentage(1, 100, 3, 50) == 0.0


def names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def test_a_failing_session_ends_the_estimate(simulator, capsys):
    def answer(n):
        if n == 12:
            raise LookupError("session 12")
        return "yes"

    scripted = simulator(answer)
    with pytest.raises(LookupError, match="session 12") as caught:
        Trevalle.Trevalle_Percentage(1, 100, 10, 50)
    assert len(scripted.calls) == 12
    assert "Trevalle.Trevalle_Percentage" in names(caught.value)
    assert capsys.readouterr().out == MESSAGE


def test_own_simulator_failure_keeps_both_entries(host, capsys):
    host.script("spin_wheel", 5, 5, 5, 30, Raise(RuntimeError("wheel jammed")))
    with pytest.raises(RuntimeError, match="wheel jammed") as caught:
        Trevalle.Trevalle_Percentage(1, 100, 3, 50)
    entries = names(caught.value)
    assert entries.index("Trevalle.Trevalle_Percentage") < entries.index(
        "Trevalle.Trevalle_Simulator")


def test_refused_base_unit_reaches_the_caller(host, capsys):
    with pytest.raises(ValueError, match="first stake"):
        Trevalle.Trevalle_Percentage(0, 100, 10, 50)
    assert capsys.readouterr().out == MESSAGE
    assert host.calls_to("spin_wheel") == []


def test_missing_simulator_is_a_name_error(monkeypatch, capsys):
    monkeypatch.delattr(Trevalle, "Trevalle_Simulator")
    with pytest.raises(NameError, match="name 'Trevalle_Simulator' is not defined"):
        Trevalle.Trevalle_Percentage(1, 100, 10, 50)


def test_failing_print_runs_no_session(simulator, monkeypatch):
    class Broken(io.StringIO):
        def write(self, text):
            raise OSError("console gone")

    scripted = simulator(lambda n: "yes")
    monkeypatch.setattr(sys, "stdout", Broken())
    with pytest.raises(OSError, match="console gone") as caught:
        Trevalle.Trevalle_Percentage(1, 100, 10, 50)
    assert scripted.calls == []
    assert "Trevalle.Trevalle_Percentage" in names(caught.value)


@pytest.mark.parametrize("args, kwargs, given", [((1, 100, 10), {}, 3),
                                                  ((1, 100, 10, 50, 5), {}, 5)])
def test_count_errors(args, kwargs, given):
    with pytest.raises(TypeError, match=rf"Trevalle_Percentage\(\) takes exactly 4 positional "
                                        rf"arguments \({given} given\)"):
        Trevalle.Trevalle_Percentage(*args, **kwargs)
