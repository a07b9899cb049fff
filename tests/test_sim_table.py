"""The simulated table: betting windows on the virtual clock, results and
history, chip plans, clicks on the layout and payouts."""
import collections

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from trevalle_sim.host.clock import VirtualClock
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.table import CHIP_COUNT_PLAN, Table
from trevalle_sim.host.wheel import Wheel

OPEN, CLOSED = 15, 25


@pytest.fixture
def clock():
    return VirtualClock(start=1000)


def make_table(clock, **options):
    options.setdefault("bankroll", 1000)
    return Table(clock, Wheel("european", seed=7), open_seconds=OPEN, closed_seconds=CLOSED, **options)


@pytest.fixture
def table(clock):
    return make_table(clock)


def host_for(**options):
    return SimHost(clock=VirtualClock(start=0), seed=11, **options)


def place(table, chip, *dozens):
    table.select_chip(chip)
    for dozen in dozens:
        table.place_on_dozen(dozen)


# -- windows ---------------------------------------------------------------------
def test_the_waiting_calls_give_one_stake_and_one_result_per_spin():
    # The strategy's pass: can_I_bet, stake, sleep 1, bet_time_closed,
    # can_I_bet, result_check(1). Every pass must land in its own round and
    # read that round's result.
    host = host_for(bankroll=100)
    c, t = host.casino, host.table_name
    for expected_round in range(5):
        assert host.can_I_bet(c, t) is True
        assert host.table.current.number == expected_round
        host.click_at_base_unit(c, t, host.currency, 1, 0, 0, "v")
        host.click_on_twelve(c, t, 1)
        host.clock.sleep(1)
        assert host.bet_time_closed(c, t) is True
        assert host.can_I_bet(c, t) is True
        spun = host.table.rounds[-1]
        assert spun.number == expected_round and spun.stakes == {1: 100}
        assert host.result_check(c, t, 1) == spun.result
    assert len(host.table.rounds) == 5
    assert host.clock.time() == 5 * (15 + 25)  # each spin takes one round of table time


def test_can_i_bet_answers_at_once_while_open_and_waits_while_closed(clock, table):
    table.wait_until_open()
    assert clock.time() == 1000  # the first window opens when the table does

    clock.sleep(OPEN + 3)  # the ball is spinning
    assert not table.betting_open
    table.wait_until_open()
    assert clock.time() == 1000 + OPEN + CLOSED
    assert table.betting_open and len(table.rounds) == 1


def test_bet_time_closed_waits_for_the_spin_and_answers_at_once_after_it(clock, table):
    clock.sleep(2)
    table.wait_until_closed()
    assert clock.time() == 1000 + OPEN and len(table.rounds) == 1
    clock.sleep(5)
    table.wait_until_closed()
    assert clock.time() == 1000 + OPEN + 5 and len(table.rounds) == 1


def test_rounds_go_on_while_the_player_sleeps(clock, table):
    before = len(table.history)
    clock.sleep(10 * (OPEN + CLOSED))
    assert table.betting_open
    assert len(table.rounds) == 10 and len(table.history) == before + 10


def test_the_table_refuses_to_run_forever(clock):
    table = make_table(clock, max_rounds=3)
    clock.sleep(10 * (OPEN + CLOSED))
    with pytest.raises(RuntimeError, match="stopped after 3 rounds"):
        table.sync()


# -- results and wheels -------------------------------------------------------------
def test_result_check_reads_back_from_the_latest(table):
    history = table.history
    assert [table.result(k) for k in (1, 2, 13)] == [history[-1], history[-2], history[-13]]


@pytest.mark.parametrize("k, error", [(0, IndexError), (21, IndexError), (1.0, TypeError), (True, TypeError)])
def test_result_check_rejects_indexes_outside_the_history(table, k, error):
    with pytest.raises(error):
        table.result(k)


def test_the_same_seed_spins_the_same_results():
    def spins(seed):
        host = SimHost(clock=VirtualClock(start=0), seed=seed)
        host.clock.sleep(30 * 40)
        return host.table.history, [host.spin_wheel() for _ in range(50)]

    assert spins(5) == spins(5)
    assert spins(5) != spins(6)


@pytest.mark.parametrize("kind, pockets, zeros", [("european", 37, ["0"]), ("american", 38, ["0", "00"])])
def test_wheels_have_their_pockets_and_report_every_zero_as_0(kind, pockets, zeros):
    wheel = Wheel(kind, seed=1)
    assert len(wheel.pockets) == pockets
    assert [p.label for p in wheel.pockets if p.number == 0] == zeros
    seen = {wheel.spin().label for _ in range(3000)}
    assert len(seen) == pockets
    assert all(0 <= wheel.spin_number() <= 36 for _ in range(200))


# The spins of a seed are part of what a seed means: a session replayed on
# another machine or by a later version must see the same results.
@pytest.mark.parametrize(
    "kind, seed, first",
    [
        ("european", 2024, [23, 36, 13, 9, 36, 36, 21, 9, 18, 24, 0, 1]),
        ("american", 2024, [19, 30, 10, 5, 33, 34, 17, 7, 15, 20, 34, 33]),
    ],
)
def test_a_seed_gives_a_fixed_stream_of_spins(kind, seed, first):
    wheel = Wheel(kind, seed=seed)
    assert [wheel.spin_number() for _ in range(12)] == first
    # Pockets and numbers read one stream: a pocket is the next spin's.
    again = Wheel(kind, seed=seed)
    mixed = [again.spin().number if i % 2 else again.spin_number() for i in range(12)]
    assert mixed == first


@pytest.mark.parametrize("kind", ["european", "american"])
def test_spins_are_served_by_a_c_level_callable_for_the_simulator(kind):
    # A Python function here would cost the simulator a frame per spin.
    spin = Wheel(kind, seed=1).spin_number
    assert type(spin).__name__ in ("method-wrapper", "builtin_function_or_method")
    counts = collections.Counter(spin() for _ in range(38 * 2000))
    assert set(counts) == set(range(37))
    # Double zero: 0 comes up twice as often as any other number.
    zero_share = counts[0] / sum(counts.values())
    assert zero_share == pytest.approx(2 / 38 if kind == "american" else 1 / 37, rel=0.1)


# -- plans ---------------------------------------------------------------------
@pytest.mark.parametrize(
    "amount, plan",
    [
        (0, {}),
        (1, {1: 1}),
        (3.5, {2: 1, 1: 1, 0.5: 1}),
        (0.3, {0.1: 3}),
        (137, {100: 1, 25: 1, 10: 1, 2: 1}),
        (0.29999999999999993, {0.1: 3}),  # float noise of a sum of cents
    ],
)
def test_chip_plans_use_the_largest_chips_first(table, amount, plan):
    assert table.plan_chips(amount) == plan
    assert list(table.plan_chips(amount)) == list(plan)  # largest first


@pytest.mark.parametrize("amount, error", [(0.05, ValueError), (0.123, ValueError), (-1, ValueError), ("1", TypeError)])
def test_amounts_the_chips_cannot_make_are_refused(table, amount, error):
    with pytest.raises(error):
        table.plan_chips(amount)


@pytest.mark.parametrize(
    "placement, total, plan",
    [
        ("chips", 12, CHIP_COUNT_PLAN),
        ("double", 12, ([2, 2], [1, 0])),  # 6 on each: chip 2, double, chip 2
        ("double", 24, ([2, 2], [1, 1])),  # 12 on each: 2, double, 2, double
        ("double", 2, ([1], [0])),
        ("double", 0, ([], [])),
        ("auto", 2, CHIP_COUNT_PLAN),  # one chip each: nothing to gain
        ("auto", 1.6, ([0.1], [3])),  # 0.8 each: four chips, or one 0.1 doubled three times
    ],
)
def test_placement_plans(clock, placement, total, plan):
    table = make_table(clock, placement=placement)
    assert table.plan_placement(2, total) == plan


@pytest.mark.parametrize("bets, total", [(2, 0.3), (0, 2), (True, 2), (2, 0.1)])
def test_stakes_that_do_not_split_evenly_are_refused(table, bets, total):
    with pytest.raises(ValueError):
        table.plan_placement(bets, total)


def carry_out(table, plan, amount, dozens=(1, 3)):
    """Clicks a plan as the strategy does: chip by chip, or step by step."""
    if plan == CHIP_COUNT_PLAN:
        for chip, count in table.plan_chips(amount).items():
            table.select_chip(chip)
            for _ in range(count):
                for dozen in dozens:
                    table.place_on_dozen(dozen)
        return
    bets, doubles = plan
    for chip, presses in zip(bets, doubles):
        if chip:
            place(table, chip, *dozens)
        for _ in range(presses):
            table.press_double()


@settings(max_examples=150, deadline=None)
@given(tenths=st.integers(0, 20000), placement=st.sampled_from(["auto", "chips", "double"]))
def test_every_plan_puts_exactly_the_stake_on_each_dozen(tenths, placement):
    table = make_table(VirtualClock(start=0), placement=placement, bankroll=10_000, max_dozen=5000)
    amount = tenths / 10
    carry_out(table, table.plan_placement(2, 2 * amount), amount)
    assert table.current.stakes == ({} if tenths == 0 else {1: tenths * 10, 3: tenths * 10})
    assert not table.current.rejected
    assert table.bankroll_cents == 1_000_000 - 2 * tenths * 10


# -- clicks and payouts ------------------------------------------------------------
@pytest.mark.parametrize(
    "click, error",
    [
        (lambda t: t.select_chip(3), ValueError),  # no such chip
        (lambda t: place(t, 1, 0), ValueError),
        (lambda t: place(t, 1, 4), ValueError),
        (lambda t: t.place_on_dozen(1), RuntimeError),  # no chip selected yet
    ],
)
def test_clicks_that_make_no_sense_raise(table, click, error):
    with pytest.raises(error):
        click(table)


def doubles(times):
    return lambda t: [t.press_double() for _ in range(times)]


@pytest.mark.parametrize(
    "start, setup, click, why, stakes, bankroll",
    [
        (1000, lambda t, c: c.sleep(OPEN), lambda t: place(t, 1, 2), "betting closed", {}, 1000),
        (1000, lambda t, c: None, lambda t: place(t, 500, 1, 1, 2), "bankroll too small", {1: 100000}, 0),
        (2000, lambda t, c: place(t, 500, 1), lambda t: place(t, 500, 1, 1), "above the table limit", {1: 100000}, 1000),
        (2000, lambda t, c: (place(t, 500, 2), place(t, 25, 2)), doubles(1), "above the table limit", {2: 52500}, 1475),
        (1000, lambda t, c: place(t, 25, 1, 3), doubles(5), "bankroll too small", {1: 40000, 3: 40000}, 200),
    ],
)
def test_clicks_the_table_would_not_take_are_noted_not_placed(clock, start, setup, click, why, stakes, bankroll):
    table = make_table(clock, bankroll=start, max_dozen=1000)
    setup(table, clock)
    click(table)
    assert len(table.current.rejected) == 1 and why in table.current.rejected[0]
    assert table.current.stakes == stakes
    assert table.bankroll == bankroll


def test_the_double_control_doubles_the_whole_layout(table):
    place(table, 2, 1, 3)
    place(table, 0.5, 1)
    table.press_double()
    assert table.current.stakes == {1: 500, 3: 400}
    assert table.current.chips == {1: {200: 2, 50: 2}, 3: {200: 2}}
    assert table.bankroll == 1000 - 9


@pytest.mark.parametrize(
    "result_dozen, returned",
    [(1, 3 * 5), (2, 3 * 2), (3, 0), (0, 0)],
)
def test_a_winning_dozen_returns_three_times_its_stake(clock, result_dozen, returned):
    table = make_table(clock, bankroll=100)
    number = {0: 0, 1: 7, 2: 20, 3: 30}[result_dozen]
    table.wheel.spin = lambda: table.wheel.pockets[number]
    place(table, 5, 1)
    place(table, 2, 2)
    table.wait_until_closed()
    settled = table.rounds[-1]
    assert settled.result == number and settled.payout == returned * 100
    assert table.bankroll == 100 - 7 + returned
    assert table.current.stakes == {}  # the layout is cleared for the next round


# -- the host's checks -----------------------------------------------------------------
def test_table_calls_check_casino_table_and_currency():
    host = host_for()
    c, t = host.casino, host.table_name
    with pytest.raises(LookupError, match="no simulated table"):
        host.can_I_bet("Elsewhere", t)
    with pytest.raises(LookupError):
        host.result_check(c, "Other table", 1)
    with pytest.raises(ValueError, match="plays in 'USD'"):
        host.find_best_combination(c, t, "EUR", 1, "v")
    assert host.max_bets(c, t)[5] == 1000
    assert host.get_base_units(c, t, "USD") == [0.5, 1, 2, 5, 10]


@pytest.mark.parametrize("seconds, text", [(0, "0:00:00"), (59, "0:00:59"), (3600 + 62, "1:01:02"), (30 * 3600, "30:00:00")])
def test_format_time(seconds, text):
    assert SimHost.format_time(seconds) == text


@pytest.mark.parametrize("seconds, error", [(-1, ValueError), (1.5, TypeError), (True, TypeError)])
def test_format_time_takes_whole_seconds(seconds, error):
    with pytest.raises(error):
        SimHost.format_time(seconds)


def test_the_wait_condition_holds_for_the_first_checks_only():
    host = host_for(wait_checks=2)
    c, t = host.casino, host.table_name
    assert [host.is_light(c, t) for _ in range(4)] == [True, True, False, False]
