"""Bet placement by clicks, seen in one-stake sessions: the clicks, their
pauses and the amounts asked of the host's planners."""
import pytest

from live_session_helpers import CUR, T, V, play, saved_balances, sleep, wk

L = "Lucky"
S = "Stake_us"
# Results that make one stake on dozens 1 and 2 and win it: history reads,
# then the spin. On "Stake_us" the first pass reads one result (dozen 1)
# and drops its spin; the second reads dozen 2.
RESULTS = {L: (5, 20, 7), S: (5, 9, 20, 7)}


def one_stake(host, casino, **overrides):
    host.script("result_check", *RESULTS[casino])
    play(casino=casino, goal=1, **overrides)


def placement(host):
    """The calls of the first placement: from the planning to the result step's pause."""
    start = host.names().index("Wheelkeep.optimize_bet_placement")
    end = host.calls.index(sleep(1), start)
    return host.calls[start:end]


def chip(casino, value, balance=100, initial=100):
    return wk("click_at_base_unit", casino, T, CUR, value, balance, initial, V)


def dozen(casino, d):
    return [wk("click_on_twelve", casino, T, d), sleep(0.01)]


def double(casino):
    before = [sleep(0.5)] if casino == S else []
    return before + [wk("click_at_double", casino, T, 100, V), sleep(0.5)]


@pytest.mark.parametrize("casino", [L, S])
@pytest.mark.parametrize("plan, clicks", [
    # each chip is selected, then placed `count` times on both dozens;
    # a count of 0 still selects its chip
    ({5: 2, 1: 0}, lambda c: [chip(c, 5), *dozen(c, 1), *dozen(c, 2), *dozen(c, 1), *dozen(c, 2),
                              chip(c, 1)]),
    ({0.5: 1, 1: 1}, lambda c: [chip(c, 0.5), *dozen(c, 1), *dozen(c, 2),
                                chip(c, 1), *dozen(c, 1), *dozen(c, 2)]),
    ({}, lambda c: []),
], ids=["two-chips", "mapping-order", "empty"])
def test_chip_count_plan(host, clock, casino, plan, clicks):
    host.answer("find_best_combination", plan)
    one_stake(host, casino)
    assert placement(host) == [
        wk("optimize_bet_placement", casino, T, CUR, 2, 2, V),
        wk("find_best_combination", casino, T, CUR, 1.0, V),
        *clicks(casino),
    ]
    # The stake is booked whatever was clicked: 100 - 2, then the win's 3.
    assert saved_balances(host)[-1] == 101.0


@pytest.mark.parametrize("casino", [L, S])
@pytest.mark.parametrize("plan, clicks", [
    # a chip is placed once on both dozens, each click followed by 0.01 s,
    # then the double control is pressed doubles[i] times
    (([1, 0], [1, 2]), lambda c: [chip(c, 1), sleep(0.01), *dozen(c, 1), *dozen(c, 2),
                                  *double(c), *double(c), *double(c)]),
    (((2,), (0, 3)), lambda c: [chip(c, 2), sleep(0.01), *dozen(c, 1), *dozen(c, 2)]),
    (([0, 0], [0, 0]), lambda c: []),
    (([], []), lambda c: []),
], ids=["chip-then-doubles", "doubles-longer-than-bets", "all-zero", "empty"])
def test_step_plan(host, clock, casino, plan, clicks):
    host.answer("optimize_bet_placement", plan)
    one_stake(host, casino)
    asked = wk("optimize_bet_placement", casino, T, CUR, 2, 2, V)
    assert placement(host) == [asked, asked, *clicks(casino)]
    assert host.calls_to("find_best_combination") == []
    assert saved_balances(host)[-1] == 101.0


def test_step_plan_is_asked_for_again_and_the_second_answer_is_used(host, clock):
    # The first answer only says "not the old way"; the clicks follow the second.
    host.script("optimize_bet_placement", ([5], [0]), ([1], [1]))
    one_stake(host, L)
    assert placement(host)[2:] == [chip(L, 1), sleep(0.01), *dozen(L, 1), *dozen(L, 2),
                                   *double(L)]


def test_clicks_carry_the_booked_balance_and_the_initial_balance_as_passed(host, clock):
    # The balance is rounded for booking; the host gets the argument itself.
    # 100.0 >= 100.004 - 3.99 + 2 bets once; 98.0 after the loss does not.
    host.script("result_check", 5, 20, 0)
    host.answer("optimize_bet_placement", ([1], [1]))
    play(initial_balance=100.004, max_loss=3.99)
    assert host.calls_to("click_at_base_unit") == [
        wk("click_at_base_unit", L, T, CUR, 1, 100.0, 100.004, V)]
    assert host.calls_to("click_at_double") == [wk("click_at_double", L, T, 100.004, V)]


@pytest.mark.parametrize("base_unit, total, per_dozen", [
    (1, 2, 1.0),
    (0.0625, 0.12, 0.06),  # 0.125 is an exact half: to the even 0.12
    (0.0125, 0.03, 0.01),  # 0.025 is stored above the half; 0.015 below it
    (0.335, 0.67, 0.34),
])
def test_planned_amounts_are_rounded_to_cents(host, clock, base_unit, total, per_dozen):
    # One losing stake: max_loss equal to the stake ends the session after it.
    host.script("result_check", 5, 20, 0)
    play(base_unit=base_unit, max_loss=total)
    assert host.calls_to("optimize_bet_placement") == [
        wk("optimize_bet_placement", L, T, CUR, 2, total, V)]
    assert host.calls_to("find_best_combination") == [
        wk("find_best_combination", L, T, CUR, per_dozen, V)]
