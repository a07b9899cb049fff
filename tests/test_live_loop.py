"""Whole live sessions against the scripted host: the betting loop, the
progression and the closing, asserted on the recorded calls."""
import os

import pytest

import Trevalle

from fake_host import Call
from live_session_helpers import (
    AGGRESSIVE, CUR, C, OTHER, T, V, WORKED_RESULTS, dozens_clicked, fix_date, play, saved_balances, saved_data, sleep, slept,
    stakes_offered, window, wk,
)

# The sender the module was built with: a pip build takes it from
# TREVALLE_FROM_ADDR_DEFAULT, and both builds default to this address.
BUILT_SENDER = os.environ.get("TREVALLE_FROM_ADDR_DEFAULT") or "trevalle-reports@localhost"


@pytest.fixture
def table(host, clock, monkeypatch):
    """The scripted host and clock, a fixed date, and no sender override."""
    fix_date(monkeypatch)
    monkeypatch.delenv("TREVALLE_FROM_ADDR", raising=False)
    return host


def test_one_winning_spin_on_an_ordinary_casino(table):
    # Two history reads pick dozens 1 and 2; one chip on each; the spin wins.
    table.script("result_check", 5, 20, 7)
    table.answer("find_best_combination", {1: 1})

    assert play(goal=1, liveStats=True) is None

    assert table.calls == [
        wk("max_bets", C, T),
        wk("is_light", C, T),
        Call("Trendpane.Trendpane", ("Live Stats", "Trevalle", "assets/Wheelkeep_logo.ico", 100), {}),
        window("update_graph", "Trevalle", [0], [100], 0),
        window("keep_alive"),
        # the pass: betting step
        wk("can_I_bet", C, T),
        window("update_graph", "Trevalle", [0], [100], 2),
        window("keep_alive"),
        sleep(0.5), wk("result_check", C, T, 1),
        sleep(0.5), wk("result_check", C, T, 2),
        wk("optimize_bet_placement", C, T, CUR, 2, 2, V),
        wk("find_best_combination", C, T, CUR, 1.0, V),
        wk("click_at_base_unit", C, T, CUR, 1, 100, 100, V),
        wk("click_on_twelve", C, T, 1), sleep(0.01),
        wk("click_on_twelve", C, T, 2), sleep(0.01),
        # the pass: result step
        sleep(1),
        wk("bet_time_closed", C, T),
        wk("can_I_bet", C, T),
        wk("result_check", C, T, 1),
        # closing
        window("update_graph", "Trevalle", [0, 1], [100, 101.0], 2),
        window("keep_alive"),
        wk("format_time", 2),
        wk("save_balance", [0, 1]),
        wk("save_balance", [100, 101.0]),
        wk("save_data", ["05/03/2024", C, "Trevalle", 1, 100, 1, 101.0, "Won", "2s"]),
        wk("send_email", C, T, "player@example.com", "Won", CUR, 1, 100, 101.0, 1, "2s",
           "Trevalle", from_addr=BUILT_SENDER),
        window("run"),
    ]
    # int money stays int until the win's division.
    assert [type(b) for b in saved_balances(table)] == [int, float]
    assert type(table.calls_to("optimize_bet_placement")[0].args[4]) is int


def test_stake_us_first_round_then_a_doubled_stake(table):
    # One history read per pass on this casino; results read in the result
    # step of the first round are dropped. The step plan doubles once.
    stake = "Stake_us"
    table.script("result_check", 5, 9, 30, 28)
    table.answer("optimize_bet_placement", ([0.5], [1]))

    play(casino=stake, base_unit=0.5, initial_balance=20.0, goal=0.5, max_loss=10)

    assert table.calls == [
        wk("max_bets", stake, T),
        wk("is_light", stake, T),
        # pass 1: one dozen seen, no stake
        wk("can_I_bet", stake, T),
        wk("result_check", stake, T, 1),
        sleep(1), wk("bet_time_closed", stake, T), wk("can_I_bet", stake, T),
        wk("result_check", stake, T, 1),
        # pass 2: second dozen seen, the stake is placed by steps
        wk("can_I_bet", stake, T),
        wk("result_check", stake, T, 1),
        wk("optimize_bet_placement", stake, T, CUR, 2, 1.0, V),
        wk("optimize_bet_placement", stake, T, CUR, 2, 1.0, V),
        wk("click_at_base_unit", stake, T, CUR, 0.5, 20.0, 20.0, V), sleep(0.01),
        wk("click_on_twelve", stake, T, 1), sleep(0.01),
        wk("click_on_twelve", stake, T, 3), sleep(0.01),
        sleep(0.5), wk("click_at_double", stake, T, 20.0, V), sleep(0.5),
        sleep(1), wk("bet_time_closed", stake, T), wk("can_I_bet", stake, T),
        wk("result_check", stake, T, 1),
        # closing
        wk("format_time", 3),
        wk("save_balance", [0, 0, 1]),
        wk("save_balance", [20.0, 20.0, 20.5]),
        wk("save_data", ["05/03/2024", stake, "Trevalle", 0.5, 20.0, 0.5, 20.5, "Won", "3s"]),
        wk("send_email", stake, T, "player@example.com", "Won", CUR, 0.5, 20.0, 20.5, 0.5, "3s",
           "Trevalle", from_addr=BUILT_SENDER),
    ]




@pytest.mark.parametrize("mode, expected", [
    ("Agressive", AGGRESSIVE),
    ("Conservative", OTHER),
    ("Aggressive", OTHER),  # only the host's own spelling selects the rule
    ("agressive", OTHER),
    (1, OTHER),
    (None, OTHER),
])
def test_progression_after_two_losses_and_two_wins(table, mode, expected):
    # Cycle start 100, stake 2: loss (98), loss (96), win (97.0) raises the
    # stake to 6. The next win (91.0, then 100.0, not above 100) keeps 6 in
    # the aggressive rule; the other rule resizes it to 2 * (100 - 100 + 1).
    table.script("result_check", *WORKED_RESULTS)
    play(number=mode, goal=3)

    assert stakes_offered(table) == expected["stakes"]
    assert saved_balances(table) == expected["balances"]
    assert [type(b) for b in saved_balances(table)][:4] == [int, int, int, float]
    assert saved_data(table)[6:8] == [103.0, "Won"]


def test_a_new_cycle_brings_the_stake_back_to_two_units(table):
    # Loss (98), win (99.0) raises to 4; the next win (95.0 + 6 = 101.0)
    # lifts the balance above 100: new cycle, stake back at 2, cycle start
    # 101.0, so the next win (99.0 + 3 = 102.0) starts another.
    table.script("result_check", 5, 20, 0, 5, 5, 5)
    play(goal=2)
    assert stakes_offered(table) == [2, 2, 4, 2]
    assert saved_balances(table) == [100, 98, 99.0, 101.0, 102.0]


def test_losses_to_the_loss_limit_lose_and_stay_int(table):
    # 10 >= 10 - 4 + 2 and 8 >= 8 bet; 6 < 8 stops the loop.
    play(initial_balance=10, max_loss=4)
    balances = saved_balances(table)
    assert balances == [10, 8, 6]
    assert all(type(b) is int for b in balances)
    record = saved_data(table)
    assert record[6:8] == [6, "Lost"] and type(record[6]) is int


@pytest.mark.parametrize("base_unit, outcome", [
    (100.4, "Tied"),         # half-stake 100.4 rounds to 100, not above the limit
    (100.5, "Tied"),         # 100.5 rounds to the even 100
    (100.6, "Table Limit"),
    (101.5, "Table Limit"),  # 101.5 rounds to the even 102
])
def test_table_limit_against_tied(table, base_unit, outcome):
    table.answer("max_bets", [0, 0, 0, 0, 0, 100])
    play(base_unit=base_unit, initial_balance=1000, goal=100, max_loss=500)
    assert table.calls_to("can_I_bet") == []
    assert saved_data(table)[7] == outcome


def test_session_that_ends_before_its_first_pass_still_closes(table):
    # max_loss 0: 100 >= 100 - 0 + 2 fails at once; the balance equals the
    # initial balance, so the session is not lost.
    play(max_loss=0, liveStats=True)
    assert table.calls == [
        wk("max_bets", C, T),
        wk("is_light", C, T),
        Call("Trendpane.Trendpane", ("Live Stats", "Trevalle", "assets/Wheelkeep_logo.ico", 100), {}),
        window("update_graph", "Trevalle", [0], [100], 0),
        window("keep_alive"),
        window("update_graph", "Trevalle", [0], [100], 2),
        window("keep_alive"),
        wk("format_time", 0),
        wk("save_balance", [0]),
        wk("save_balance", [100]),
        wk("save_data", ["05/03/2024", C, "Trevalle", 1, 100, 10, 100, "Tied", "0s"]),
        wk("send_email", C, T, "player@example.com", "Tied", CUR, 1, 100, 100, 10, "0s",
           "Trevalle", from_addr=BUILT_SENDER),
        window("run"),
    ]


def test_goal_reached_at_the_start_is_won(table):
    play(goal=0)
    assert table.calls_to("can_I_bet") == []
    assert saved_data(table)[7] == "Won"


def test_pass_without_betting_still_books_its_result(table):
    # Pass 2's betting check is falsy: no point, no stake; its result step
    # books a win on the current stake of 2 (98 + 3).
    table.script("can_I_bet", True, True, False, True)
    table.script("result_check", 5, 20, 0, 7)
    table.answer("find_best_combination", {1: 1})
    play(goal=1)

    assert table.names()[-10:-5] == [
        "Wheelkeep.can_I_bet", "time.sleep", "Wheelkeep.bet_time_closed", "Wheelkeep.can_I_bet",
        "Wheelkeep.result_check",
    ]
    assert stakes_offered(table) == [2]
    assert table.calls_to("save_balance")[0].args[0] == [0, 2]
    assert saved_balances(table) == [100, 101.0]


@pytest.mark.parametrize("falsy_check", ["bet_time_closed", "can_I_bet"])
def test_result_step_stops_at_a_falsy_check(table, falsy_check):
    # Pass 1 bets (98); its result step stops at the falsy check, so its
    # result is never read. Pass 2 bets again (96) and wins (99.0); pass 3
    # loses (97.0), below the loss test.
    if falsy_check == "can_I_bet":
        table.script("can_I_bet", True, False)
    else:
        table.script("bet_time_closed", False)
    table.script("result_check", 5, 20, 7)
    play(max_loss=4)

    reads = [c.args[2] for c in table.calls_to("result_check")]
    assert reads == [1, 2, 1, 1]  # two history reads, then the results of passes 2 and 3
    assert stakes_offered(table) == [2, 2, 2]
    assert saved_balances(table) == [100, 98, 99.0, 97.0]


def test_history_runs_oldest_first_after_the_first_round(table):
    # Reads from the latest back: 5, 0, 7, 20 give dozens [1, 2]; reversed,
    # the history is [2, 1, 0, 1]. Pass 1 loses on 30, so pass 2 backs the
    # last two dozens of [2, 1, 0, 1, 3]: [1, 3].
    table.script("result_check", 5, 0, 7, 20, 30, 0)
    table.answer("find_best_combination", {1: 1})
    play(initial_balance=10, max_loss=4)
    assert [c.args[2] for c in table.calls_to("result_check")][:4] == [1, 2, 3, 4]
    assert dozens_clicked(table) == [1, 2, 1, 3]


@pytest.mark.parametrize("history, fallback", [
    (0, [1, 3]),
    (5, [1, 2]),
    (20, [2, 1]),
    (30, [3, 1]),
])
def test_first_round_fallback_holds_while_the_history_lacks_two_dozens(table, history, fallback):
    # Thirteen reads of one dozen (or of zeros) make the first round fall
    # back; pass 2, whose history still holds at most one dozen, backs the
    # same pair.
    table.script("result_check", *[history] * 13, 0, 0)
    table.answer("find_best_combination", {1: 1})
    play(max_loss=4)
    assert [c.args[2] for c in table.calls_to("result_check")][:13] == list(range(1, 14))
    assert slept(table).count(0.5) == 13
    assert dozens_clicked(table) == fallback + fallback
    assert saved_data(table)[7] == "Lost"


def test_history_after_a_fallback_moves_to_the_seen_dozens(table):
    # Zeros only: [1, 3]. Then 0 (loss), 30 (win), so the history holds
    # dozen 3 alone: [3, 1]; then 10 (win) brings dozen 1: [3, 1].
    table.script("result_check", *[0] * 13, 0, 30, 10, 2, 1)
    table.answer("find_best_combination", {1: 1})
    play(goal=3)
    assert dozens_clicked(table) == [1, 3, 1, 3, 3, 1, 3, 1, 3, 1]
    assert saved_balances(table) == [100, 98, 99.0, 101.0, 102.0, 103.0]


def test_stake_us_first_round_takes_one_result_per_pass(table):
    # Betting reads 5, 7, 0, 20 (dozens 1, 1, none, 2) take four passes;
    # the result-step reads in between (30, dozen 3) never enter the history.
    stake = "Stake_us"
    table.script("result_check", 5, 30, 7, 30, 0, 30, 20, 5)
    table.answer("find_best_combination", {1: 1})
    play(casino=stake, goal=1)
    assert dozens_clicked(table) == [1, 2]
    assert stakes_offered(table) == [2]
    assert table.calls_to("save_balance")[0].args[0] == [0, 0, 0, 0, 1]
    assert 0.5 not in slept(table)  # no history pauses on this casino


@pytest.mark.parametrize("override, sender", [
    (None, BUILT_SENDER),
    ("", BUILT_SENDER),
    ("desk@casino.example", "desk@casino.example"),
])
def test_report_sender_from_the_environment_or_the_build(table, monkeypatch, override, sender):
    if override is not None:
        monkeypatch.setenv("TREVALLE_FROM_ADDR", override)
    play(goal=0)
    (email,) = table.calls_to("send_email")
    assert email.kwargs == {"from_addr": sender}


def test_duration_is_truncated_whole_seconds(table):
    # One pass that waits out the wait condition (7 s) and reads 13 zeros
    # (6.5 s) before one spin (1 s): 14.5 s of sleep, reported as 14.
    table.script("is_light", True, False)
    table.script("result_check", *[0] * 13, 0)
    play(initial_balance=10, max_loss=2, goal=10)
    assert slept(table).count(1) == 1
    assert table.calls_to("format_time") == [wk("format_time", 14)]
    assert type(table.calls_to("format_time")[0].args[0]) is int


@pytest.mark.parametrize("mode, stakes", [
    ("Agressive", [2, 2, 2, 2]),
    ("Conservative", [2, 2, 2, 4.0]),
])
def test_a_new_cycle_counts_as_a_raise(table, mode, stakes):
    # Pass 1 wins: new cycle at 101.0. Pass 2's result is never read, so its
    # stake (99.0) is booked without a loss; pass 3 wins back to 100.0, not
    # above 101.0. No loss since the new cycle, so no raise: the aggressive
    # rule keeps 2, the other resizes to 2 * (101.0 - 100.0 + 1).
    table.script("result_check", 5, 20, 7, 7, 7)
    table.script("bet_time_closed", True, False)
    play(number=mode, goal=2)
    assert stakes_offered(table)[:4] == stakes
    assert saved_balances(table)[:4] == [100, 101.0, 99.0, 100.0]


def test_get_dozen_is_asked_through_the_namespace_for_history_and_booking(host, clock, monkeypatch):
    asked = []

    def get_dozen(result):
        asked.append(result)
        return 1 if 1 <= result <= 12 else 2 if 13 <= result <= 24 else 3 if 25 <= result <= 36 else 0

    monkeypatch.setattr(Trevalle, "get_dozen", get_dozen)
    # History 5, 20; then a win on 7 reaches the goal of 1.
    host.script("result_check", 5, 20, 7)
    play(goal=1)
    # Each history read once; the booked result once for the history and once for the booking.
    assert asked == [5, 20, 7, 7]
