"""Trevalle_Optimal_Base_Unit: the best of the host's base units."""
import builtins
import traceback
from fractions import Fraction

import pytest

import Trevalle

MESSAGE = "Please wait while calculating the optimal base unit ...\n"


@pytest.fixture
def estimates(monkeypatch):
    """Binds a simulator whose share of "yes" answers depends on the base
    unit, as `table` says (in whole percent); records the base units it ran for."""
    simulated = []

    def bind(table):
        counter = {}

        def simulator(base_unit, initial_balance, goal, max_loss):
            n = counter.get(base_unit, 0)
            counter[base_unit] = n + 1
            if n == 0:
                simulated.append(base_unit)
            return "yes" if n % 100 < table[base_unit] else "no"

        monkeypatch.setattr(Trevalle, "Trevalle_Simulator", simulator)
        return simulated
    return bind


def search(host, units, initial_balance=200, goal=100, max_loss=3):
    host.answer("get_base_units", units)
    return Trevalle.Trevalle_Optimal_Base_Unit("casino", "table", "EUR", initial_balance, goal,
                                               max_loss)


@pytest.mark.parametrize("table, expected", [
    ({1: 40, 2: 55, 5: 99}, (2, 55.0)),   # 5 exceeds max_loss: never simulated
    ({1: 55, 2: 40, 5: 99}, (1, 55.0)),
    ({1: 40, 2: 40, 5: 99}, (1, 40.0)),   # a tie: the earlier one
])
def test_best_eligible_unit(host, estimates, capsys, table, expected):
    simulated = estimates(table)
    assert search(host, [1, 2, 5]) == expected
    assert simulated == [1, 2]
    assert host.calls_to("get_base_units")[0].args == ("casino", "table", "EUR")
    assert capsys.readouterr().out == MESSAGE


@pytest.mark.parametrize("unit, limits", [
    (3, (200, 100, 3)),    # equal to max_loss
    (100, (200, 100, 300)),  # equal to goal
    (200, (200, 300, 300)),  # equal to initial_balance
])
def test_equal_to_a_limit_is_eligible(host, estimates, unit, limits):
    simulated = estimates({unit: 10})
    initial_balance, goal, max_loss = limits
    assert search(host, [unit], initial_balance, goal, max_loss) == (unit, 10.0)
    assert simulated == [unit]


@pytest.mark.parametrize("units", [
    [7, 8],          # all above the loss limit
    [0.001, 0, -1],  # first stakes not above 0: no session could end
    [float("nan")],
])
def test_nothing_eligible_gives_the_first_unit_with_zero(host, estimates, units):
    simulated = estimates({})
    chosen, estimate = search(host, units)
    assert chosen is units[0] and estimate == 0.0 and type(estimate) is float
    assert simulated == []


def test_all_estimates_zero_gives_the_first_unit(host, estimates):
    estimates({2: 0, 1: 0})
    assert search(host, [5, 2, 1]) == (5, 0.0)


def test_duplicates_are_both_estimated(host, estimates):
    simulated = estimates({1: 30, 2: 30})
    chosen = search(host, (2, 1, 2))
    assert chosen == (2, 30.0)
    assert simulated == [2, 1]   # the second 2 runs too, with the same counter


def test_the_hosts_own_item_is_returned(host, estimates):
    unit = Fraction(3, 2)
    estimates({unit: 12})
    chosen, estimate = search(host, [5, unit])
    assert chosen is unit and estimate == 12.0


def test_real_estimates_with_the_own_simulator(host, capsys):
    # goal 2, max_loss 3 and winning spins: base unit 2 is eligible but its
    # stake 4 breaks the loss limit at once (0.0, no spin); base unit 1 wins
    # twice per session.
    host.answer("spin_wheel", 5)
    assert search(host, [5, 2, 1], goal=2) == (1, 100.0)
    assert len(host.calls_to("spin_wheel")) == 20000
    assert capsys.readouterr().out == MESSAGE   # the estimates print nothing


def test_empty_list_fails_after_the_message(host, capsys):
    with pytest.raises(ValueError) as caught:
        search(host, [])
    assert capsys.readouterr().out == MESSAGE
    assert "Trevalle.Trevalle_Optimal_Base_Unit" in names(caught.value)


def test_iterator_is_walked_then_not_subscriptable(host, estimates):
    simulated = estimates({1: 10, 2: 20})
    with pytest.raises(TypeError, match="'list_iterator' object is not subscriptable"):
        search(host, iter([1, 2]))
    assert simulated == [1, 2]


def test_uncomparable_unit_fails_the_search(host, estimates):
    simulated = estimates({1: 10})
    with pytest.raises(TypeError, match="'<=' not supported"):
        search(host, [1, "two", 3])
    assert simulated == [1]


def names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def test_host_error_arrives_unchanged(host, capsys):
    class TableClosed(Exception):
        pass

    host.fail("get_base_units", TableClosed("no such table"))
    with pytest.raises(TableClosed, match="no such table") as caught:
        Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 200, 100, 3)
    assert "Trevalle.Trevalle_Optimal_Base_Unit" in names(caught.value)
    assert capsys.readouterr().out == MESSAGE


def test_failing_estimate_ends_the_search(host, monkeypatch):
    def simulator(*args):
        if args[0] == 2:
            raise ArithmeticError("bad session")
        return "yes"

    monkeypatch.setattr(Trevalle, "Trevalle_Simulator", simulator)
    with pytest.raises(ArithmeticError) as caught:
        search(host, [1, 2, 3])
    assert "Trevalle.Trevalle_Optimal_Base_Unit" in names(caught.value)


def test_replacing_builtin_max_changes_nothing(host, estimates, monkeypatch):
    estimates({1: 10, 2: 20})
    monkeypatch.setattr(builtins, "max", lambda *a, **k: 0.0)
    assert search(host, [1, 2]) == (2, 20.0)


def test_keywords_in_any_order(host, estimates):
    estimates({1: 10, 2: 20})
    host.answer("get_base_units", [1, 2])
    assert Trevalle.Trevalle_Optimal_Base_Unit(
        max_loss=3, goal=100, initial_balance=200, currency="EUR", table="t",
        casino="c") == (2, 20.0)


def test_count_error():
    with pytest.raises(TypeError, match=r"Trevalle_Optimal_Base_Unit\(\) takes exactly 6 "
                                        r"positional arguments \(5 given\)"):
        Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 200, 100)
