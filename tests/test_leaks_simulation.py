"""Each function, run thousands of times with good input and with each kind
of bad input, leaves the number of allocated memory blocks where it was."""
import itertools
import sys
import types
from fractions import Fraction

import pytest

import Trevalle
from leak_check import Discard, blocks_after


class N(int):
    pass


def expect(exc_type, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{fn.__name__} did not raise {exc_type.__name__}")
    return call


def good(fn, *args, **kwargs):
    return lambda: fn(*args, **kwargs)


def module(name, **functions):
    m = types.ModuleType(name)
    m.__dict__.update(functions)
    return m


cycle_wheel = module("Ratiomill", spin_wheel=itertools.cycle([5, 30, 0, 17, 33, 2, 28]).__next__)


def failing_wheel():
    raise RuntimeError("jammed")


sim = Trevalle.Trevalle_Simulator
pct = Trevalle.Trevalle_Percentage
best = Trevalle.Trevalle_Optimal_Base_Unit

CASES = {
    # name: (wheel, base units, call, iterations)
    "simulator typed": (cycle_wheel, None, good(sim, 1, 100, 10, 50), 5000),
    "simulator generic": (cycle_wheel, None, good(sim, N(1), 100.5, Fraction(10), N(50)), 3000),
    # The int balance passes 2**50 after 513 losses and the session goes on
    # generically until the loss floor, some 650 losses down.
    "simulator hands over": (module("Ratiomill", spin_wheel=lambda: 30), None,
                             good(sim, 2**40, 0, 1, 650.0 * 2**41), 300),
    "simulator keywords": (cycle_wheel, None,
                           good(sim, max_loss=50, goal=10, initial_balance=100, base_unit=1), 3000),
    "simulator wrong type": (cycle_wheel, None, expect(TypeError, sim, "1", 100, 10, 50), 5000),
    "simulator zero stake": (cycle_wheel, None, expect(ValueError, sim, 0.001, 100, 10, 50), 5000),
    "simulator zero stake generic": (cycle_wheel, None, expect(ValueError, sim, N(0), 100, 10, 50),
                                     5000),
    "simulator wheel fails": (module("Ratiomill", spin_wheel=failing_wheel), None,
                              expect(RuntimeError, sim, 1, 100, 10, 50), 5000),
    "simulator bad result": (module("Ratiomill", spin_wheel=lambda: None), None,
                             expect(TypeError, sim, 1, 100, 10, 50), 5000),
    "simulator too few": (cycle_wheel, None, expect(TypeError, sim, 1, 100, 10), 5000),
    "simulator unknown keyword": (cycle_wheel, None,
                                  expect(TypeError, sim, 1, 100, 10, 50, stake=2), 5000),
    "simulator twice given": (cycle_wheel, None,
                              expect(TypeError, sim, 1, 100, 10, 50, goal=2), 5000),
    "estimate": (cycle_wheel, None, good(pct, 1, 100, 3, 50), 300),
    "estimate without spins": (cycle_wheel, None, good(pct, 1, 100, 0, 50), 1000),
    "estimate wheel fails": (module("Ratiomill", spin_wheel=failing_wheel), None,
                             expect(RuntimeError, pct, 1, 100, 10, 50), 3000),
    "estimate zero stake": (cycle_wheel, None, expect(ValueError, pct, 0, 100, 10, 50), 3000),
    "search": (cycle_wheel, [1, 2, 60], good(best, "c", "t", "EUR", 100, 0.5, 50), 300),
    "search nothing eligible": (cycle_wheel, [70, 0.001], good(best, "c", "t", "EUR", 100, 10, 50),
                                3000),
    "search empty": (cycle_wheel, [], expect(ValueError, best, "c", "t", "EUR", 100, 10, 50), 3000),
    "search iterator": (cycle_wheel, "iterator",
                        expect(TypeError, best, "c", "t", "EUR", 100, 10, 50), 3000),
    "search bad unit": (cycle_wheel, [None], expect(TypeError, best, "c", "t", "EUR", 100, 10, 50),
                        3000),
    "search host fails": (cycle_wheel, "fails",
                          expect(LookupError, best, "c", "t", "EUR", 100, 10, 50), 3000),
}


def base_units_answer(units):
    if units == "iterator":
        return lambda *a: iter([70, 80])
    if units == "fails":
        def fail(*a):
            raise LookupError("no table")
        return fail
    return lambda *a: list(units)


@pytest.mark.parametrize("name", list(CASES))
def test_no_leak(monkeypatch, name):
    wheel, units, call, iterations = CASES[name]
    monkeypatch.setattr(Trevalle, "Ratiomill", wheel)
    monkeypatch.setattr(Trevalle, "Wheelkeep",
                        module("Wheelkeep", get_base_units=base_units_answer([1] if units is None else units)))
    monkeypatch.setattr(sys, "stdout", Discard())
    # Some first calls fill one-time caches (about fifty blocks, once) a
    # little after the first fifty; a leak keeps growing past them.
    grown = blocks_after(call, iterations, warm_up=300)
    assert grown < max(20, iterations // 50), f"{grown} blocks more after {iterations} calls"
