"""The exact engine (trevalle_exact) against brute force, against the
module's own sessions, and its limits."""
import itertools
import json
import math
import os
import pathlib
import re
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from fractions import Fraction

import pytest

import Trevalle
import trevalle_exact
from exact_reference import Session, brute_force, quantile
from leak_check import blocks_after, swallow
from trevalle_sim.figures.estimates import wilson_interval

WIN = {"european": Fraction(24, 37), "american": Fraction(24, 38)}
EDGE = {"european": 1 / 37, "american": 2 / 38}


def solve(method="auto", **setting):
    return trevalle_exact._solve_with(method, **setting)


def methods_for(base_unit):
    """Both ways of solving where the cycles apply (whole hundredths)."""
    whole = round(base_unit * 100) / 100 == base_unit
    return ("full", "cycles") if whole else ("full",)


# Tiny settings: all three rules, both wheels, a table limit, and amounts
# that are not whole hundredths (a base unit of 0.015 gives odd stakes of
# three hundredths, and 100.005 rounds down to 100.0).
TINY = [
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=6),
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=7, wheel="american"),
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=7, rule="Conservative"),
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=7, rule="Agressive", wheel="american"),
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=9, rule="Conservative", max_dozen=2),
    dict(base_unit=1, initial_balance=10, goal=3, max_loss=9, rule="Agressive", max_dozen=2.5),
    dict(base_unit=0.5, initial_balance=20, goal=1.5, max_loss=4),
    dict(base_unit=0.015, initial_balance=100.005, goal=0.05, max_loss=0.1),
    dict(base_unit=0.015, initial_balance=100.005, goal=0.05, max_loss=0.12, rule="Conservative",
         wheel="american", max_dozen=0.04),
    dict(base_unit=0.015, initial_balance=100.005, goal=0.05, max_loss=0.12, rule="Agressive"),
    dict(base_unit=0.07, initial_balance=3.333, goal=0.2, max_loss=0.45),
]


def expected_figures(setting):
    wheel = setting.get("wheel", "european")
    session = Session(setting["base_unit"], setting["initial_balance"], setting["goal"], setting["max_loss"],
                      setting.get("rule", "estimate"), setting.get("max_dozen"))
    exact = brute_force(session, WIN[wheel])
    t, f = exact["totals"], exact["final"]
    fail = t["loss"] + t["table"]
    final = sum(f.values())
    return {
        "p_goal": t["goal"], "p_loss_limit": t["loss"], "p_table_limit": t["table"],
        "expected_final_balance": final,
        "expected_net": final - Fraction(setting["initial_balance"]),
        "expected_staked": exact["staked"], "expected_spins": exact["spins"],
        "expected_final_balance_given_goal": f["goal"] / t["goal"] if t["goal"] else None,
        "expected_final_balance_given_failure": (f["loss"] + f["table"]) / fail if fail else None,
        "spins_median": quantile(exact["lengths"], Fraction(1, 2)),
        "spins_p90": quantile(exact["lengths"], Fraction(9, 10)),
        "spins_p99": quantile(exact["lengths"], Fraction(99, 100)),
        "largest_stake_p50": quantile(exact["largest"], Fraction(1, 2)),
        "largest_stake_p90": quantile(exact["largest"], Fraction(9, 10)),
        "largest_stake_p99": quantile(exact["largest"], Fraction(99, 100)),
        "largest_stake_max": max(exact["largest"]),
        "losing_run_p99": quantile(exact["longest"], Fraction(99, 100)),
    }


@pytest.mark.parametrize("setting", TINY, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()))
def test_tiny_settings_equal_brute_force(setting):
    expected = expected_figures(setting)
    for method in methods_for(setting["base_unit"]):
        got = solve(method, **setting)
        assert set(got) == set(expected) | {"states", "wald_residual"}
        for key, want in expected.items():
            if want is None or isinstance(want, int):
                assert got[key] == want, (method, key)
            else:
                assert got[key] == pytest.approx(float(want), rel=1e-12, abs=1e-12), (method, key)
        assert got["p_goal"] + got["p_loss_limit"] + got["p_table_limit"] == pytest.approx(1, abs=1e-12)


def test_the_two_methods_count_the_same_states():
    for setting in TINY + [dict(base_unit=1, initial_balance=100, goal=10, max_loss=50),
                           dict(base_unit=2, initial_balance=200, goal=20, max_loss=60, rule="Conservative",
                                max_dozen=9)]:
        if len(methods_for(setting["base_unit"])) == 2:
            assert solve("full", **setting)["states"] == solve("cycles", **setting)["states"], setting


@pytest.mark.parametrize("setting", [
    dict(base_unit=1, initial_balance=100, goal=10, max_loss=50),
    dict(base_unit=2, initial_balance=200, goal=20, max_loss=100, wheel="american"),
    dict(base_unit=0.5, initial_balance=100, goal=10, max_loss=50),
    dict(base_unit=0.25, initial_balance=60, goal=6, max_loss=30, rule="Conservative", max_dozen=6),
    dict(base_unit=1, initial_balance=100, goal=30, max_loss=80, rule="Agressive", wheel="american",
         max_dozen=40),
])
@pytest.mark.parametrize("method", ["full", "cycles"])
def test_whole_hundredths_lose_the_house_edge_of_the_stakes(setting, method):
    got = solve(method, **setting)
    assert got["p_goal"] + got["p_loss_limit"] + got["p_table_limit"] == pytest.approx(1, abs=1e-12)
    assert abs(got["wald_residual"]) <= 1e-9 * got["expected_staked"]
    edge = EDGE[setting.get("wheel", "european")]
    assert got["wald_residual"] == pytest.approx(got["expected_net"] + edge * got["expected_staked"], abs=1e-12)


def test_the_engine_plays_the_simulated_wheels_with_their_house_edge():
    from trevalle_sim.host.wheel import WHEELS, house_edge

    assert [(name, pockets) for name, pockets, _ in trevalle_exact.WHEELS] == \
        [(name, len(kind.pockets)) for name, kind in WHEELS.items()]
    for name, _, edge in trevalle_exact.WHEELS:
        assert edge == EDGE[name] == house_edge(name)


def test_the_engine_solves_every_mode_the_commands_offer():
    from trevalle_sim.setting import MODE_TABLE

    assert sorted(trevalle_exact.RULES) == sorted(mode.rule for mode in MODE_TABLE)
    # Its rules after the simulator's are the live session's modes, in the strategy's order.
    assert trevalle_exact.RULES[1:] == tuple(mode.name for mode in MODE_TABLE if mode.live)


def test_methods_agree_on_a_larger_setting():
    setting = dict(base_unit=0.5, initial_balance=100, goal=15, max_loss=60, rule="Conservative", max_dozen=30)
    full, cycles = solve("full", **setting), solve("cycles", **setting)
    assert full["states"] == cycles["states"] > 10**4
    for key in ("p_goal", "p_loss_limit", "p_table_limit", "expected_final_balance", "expected_staked",
                "expected_spins", "expected_final_balance_given_goal", "expected_final_balance_given_failure"):
        assert cycles[key] == pytest.approx(full[key], rel=1e-11, abs=1e-12), key
    for key in ("spins_median", "spins_p90", "spins_p99"):
        assert cycles[key] == full[key] is not None, key


P = 24 / 37


@pytest.mark.parametrize("setting, figures", [
    # W W completes two cycles and ends on the goal after exactly two draws;
    # a loss (98 or 99, below 98 + 2) ends the session at once.
    (dict(base_unit=1, initial_balance=100, goal=2, max_loss=2),
     {"p_goal": P**2, "expected_spins": 1 + P, "expected_final_balance_given_goal": 102.0,
      "expected_final_balance_given_failure": (98 + 99 * P) / (1 + P), "spins_median": 2, "states": 2}),
    # A goal of 0: the goal without a draw.
    (dict(base_unit=1, initial_balance=100, goal=0, max_loss=50),
     {"p_goal": 1.0, "expected_spins": 0.0, "expected_final_balance_given_goal": 100.0,
      "expected_final_balance_given_failure": None, "spins_p99": 0, "states": 0}),
    # 100 is below 100 - 1.5 + 2: the loss limit without a draw.
    (dict(base_unit=1, initial_balance=100, goal=10, max_loss=1.5),
     {"p_goal": 0.0, "p_loss_limit": 1.0, "expected_spins": 0.0, "expected_final_balance_given_goal": None}),
    # The balance may end exactly on the floor: 100 >= 98 + 2 plays, 98 stops.
    (dict(base_unit=1, initial_balance=100, goal=1, max_loss=2),
     {"p_goal": P, "p_loss_limit": 1 - P, "expected_spins": 1.0, "expected_final_balance_given_failure": 98.0}),
    # The live rule's table limit: half the first stake (1) above 0.5 ends it at once.
    (dict(base_unit=1, initial_balance=100, goal=10, max_loss=50, rule="Conservative", max_dozen=0.5),
     {"p_table_limit": 1.0, "expected_spins": 0.0, "expected_final_balance_given_failure": 100.0}),
])
def test_whole_sessions(setting, figures):
    got = trevalle_exact.solve(**setting)
    for key, want in figures.items():
        assert got[key] == (pytest.approx(want, rel=1e-14) if isinstance(want, float) else want), key


def test_worked_cycles_of_the_simulator():
    """The brute-force progression plays the worked examples stake by stake,
    so the figures it gives the engine to match are of that progression."""
    session = Session(1, 100, 10, 50)

    def play(spins):
        s = session.start()
        stakes, balances = [], []
        for spin in spins:
            stakes.append(s.bet_amount)
            s = session.spin(s, spin == "W")
            balances.append(s.balance)
        return stakes, balances, s

    stakes, _, s = play("LLWWW")
    assert stakes == [2, 2, 2, 6, 2] and s.cycle_start == 101 and s.losses == 0
    stakes, balances, _ = play("LLWLWWW")
    assert stakes == [2, 2, 2, 6, 6, 12, 2] and balances == [98, 96, 97, 91, 94, 100, 101]
    # A win at stake 4 that leaves 95 (95 + 6 is not above 101) keeps the
    # stake; one that leaves 96 resizes it to 2 * (100 - 96 + 1).
    keep = session.spin(type(s)(95 - 2, 4, 100, 2, True), True)
    resize = session.spin(type(s)(96 - 2, 4, 100, 2, True), True)
    assert keep.bet_amount == 4 and resize.bet_amount == 10


@pytest.mark.parametrize("base_unit", [0.0, -1.0, 0.001, 0.002])
def test_a_first_stake_not_above_zero_is_refused_as_the_simulator_refuses_it(base_unit):
    # The engine takes its amounts as floats, and says so in the message.
    with pytest.raises(ValueError) as simulator:
        Trevalle.Trevalle_Simulator(base_unit, 100, 10, 50)
    for rule in ("estimate", "Conservative", "Agressive"):
        with pytest.raises(ValueError) as engine:
            trevalle_exact.solve(base_unit=base_unit, initial_balance=100, goal=10, max_loss=50, rule=rule)
        assert str(engine.value) == str(simulator.value)


def test_a_base_unit_that_rounds_to_zero_is_refused_once_a_stake_of_zero_is_reached():
    # round(2 * 0.004, 2) is 0.01, but a resize at the cycle start gives
    # 2 * round(0.004, 2) = 0: each loss from there is a new state.
    with pytest.raises(ValueError, match="falls to 0"):
        trevalle_exact.solve(base_unit=0.004, initial_balance=1, goal=0.02, max_loss=0.03)


@pytest.mark.parametrize("arguments, message", [
    (dict(rule="conservative"), "rule must be"),
    (dict(wheel="French"), "wheel must be"),
    (dict(goal=math.inf), "goal must be a finite amount"),
    (dict(max_loss=math.nan), "max_loss must be a finite amount"),
    (dict(goal=10**400), "goal must be a finite amount of at most 2\\*\\*50, got 1000"),
    # Too many digits to show: its type instead.
    (dict(goal=10**5000), "goal must be a finite amount of at most 2\\*\\*50, got <int>$"),
    # The limit is an int that a uint64 holds, said in one line.
    (dict(max_states=-1), r"max_states must be None or an int from 0 to 2\*\*64 - 1, got -1$"),
    (dict(max_states=2**64), r"max_states must be None .*, got 18446744073709551616$"),
    # A NUL is not the end of the text: shown escaped, and not taken as a match.
    (dict(rule="Conservative\0"), r"rule must be .*, got 'Conservative\\x00'$"),
    (dict(wheel="european\0x"), r"wheel must be .*, got 'european\\x00x'$"),
    # A long argument is cut.
    (dict(wheel="x" * 10**4), r"got 'x{79}\.\.\.$"),
    # At least one thread: None is every core.
    (dict(threads=0), r"threads must be None or an int from 1 to 2\*\*32 - 1, got 0$"),
    (dict(threads=-3), r"threads must be None or an int from 1 to 2\*\*32 - 1, got -3$"),
    (dict(threads=2**32), r"threads must be None .*, got 4294967296$"),
])
def test_bad_arguments(arguments, message):
    setting = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50) | arguments
    with pytest.raises(ValueError, match=message) as refused:
        trevalle_exact.solve(**setting)
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("arguments, message", [
    (dict(goal="10"), "goal must be a number, got '10'"),
    (dict(rule=1), "rule must be 'estimate', 'Conservative' or 'Agressive', got 1"),
    (dict(max_states=1.0), "max_states must be None or an int"),
    (dict(threads=2.0), "threads must be None or an int from 1 to 2\\*\\*32 - 1, got 2.0"),
    (dict(base_unit=None), "base_unit must be a number, got None"),
])
def test_arguments_of_a_wrong_kind(arguments, message):
    setting = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50) | arguments
    with pytest.raises(TypeError, match=message):
        trevalle_exact.solve(**setting)
    with pytest.raises(TypeError, match="missing required keyword-only argument: 'max_loss'"):
        trevalle_exact.estimate_size(base_unit=1, initial_balance=100, goal=10)


# What an amount's own code raises as it is read (__float__) or as its
# refusal shows it (__repr__), a Ctrl+C meanwhile, reaches the caller as it
# was raised.
@pytest.mark.parametrize("method", ["__float__", "__repr__"])
def test_a_ctrl_c_in_an_amounts_own_code_reaches_the_caller(method):
    raised = KeyboardInterrupt()

    def fails(self):
        raise raised

    amount = type("Amount", (), {method: fails})()
    with pytest.raises(KeyboardInterrupt) as caught:
        trevalle_exact.solve(base_unit=amount, initial_balance=100, goal=10, max_loss=50)
    assert caught.value is raised


def test_no_spin_settings_match_the_module(monkeypatch, capsys):
    wheel = type(sys)("Ratiomill")
    wheel.spin_wheel = itertools.repeat(1).__next__
    monkeypatch.setattr(Trevalle, "Ratiomill", wheel)
    for setting in [(1, 100, 0, 50), (1, 100, 10, 1.5), (5, 100, 10, 9.99), (10, 100, 10, 15)]:
        engine = trevalle_exact.solve(base_unit=setting[0], initial_balance=setting[1], goal=setting[2],
                                      max_loss=setting[3])
        assert engine["expected_spins"] == 0
        assert engine["p_goal"] * 100 == Trevalle.Trevalle_Percentage(*setting)


def uniform_wheel(seed, spins):
    """A C-level wheel of uniform pockets 0..36: random bytes below 222
    (6 x 37), each taken modulo 37."""
    rng = random.Random(seed)
    table = bytes(b % 37 for b in range(256))
    out = bytearray()
    while len(out) < spins:
        out += rng.randbytes(spins).translate(table, bytes(range(222, 256)))
    module = type(sys)("Ratiomill")
    module.spin_wheel = itertools.cycle(bytes(out[:spins])).__next__
    return module


def test_the_module_samples_the_engine_chance(monkeypatch, capsys):
    """Over many seeded wheels, Trevalle_Percentage's Wilson 95% interval
    covers the engine's p_goal about 95% of the time."""
    setting = (5, 100, 10, 50)
    chance = trevalle_exact.solve(base_unit=5, initial_balance=100, goal=10, max_loss=50)["p_goal"] * 100
    seeds = range(20261224, 20261224 + 200)
    covered = 0
    for seed in seeds:
        monkeypatch.setattr(Trevalle, "Ratiomill", uniform_wheel(seed, 120_000))
        low, high = wilson_interval(Trevalle.Trevalle_Percentage(*setting))
        covered += low <= chance <= high
    assert 0.90 * len(seeds) <= covered <= 0.99 * len(seeds), covered


def test_size_estimate_and_refusal():
    setting = dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100)
    size = trevalle_exact.estimate_size(**setting)
    assert set(size) == {"states", "bytes", "work", "seconds", "threads"}
    assert size["states"] > 0 and size["bytes"] >= size["states"] and size["work"] > 0 and size["seconds"] > 0
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.solve(**setting, max_states=size["states"] - 1)
    assert isinstance(refused.value, ValueError)
    assert (refused.value.states, refused.value.bytes) == (size["states"], size["bytes"])
    assert str(size["states"]) in str(refused.value) and "GB" in str(refused.value)
    assert trevalle_exact.solve(**setting, max_states=size["states"])["p_goal"] > 0


@pytest.mark.parametrize("base_unit, balance", [
    (0.5, 3000),      # within range: the estimate itself
    (1, 100_000),     # the memory beyond it
    (0.01, 1e12),     # the estimate saturated (10^18 states)
])
def test_a_refusal_tells_sizes_beyond_a_sane_range_as_more_than(base_unit, balance):
    setting = dict(base_unit=base_unit, initial_balance=balance, goal=balance, max_loss=balance)
    size = trevalle_exact.estimate_size(**setting)
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.solve(**setting)
    said = str(refused.value)
    states = "more than 10^12" if size["states"] > 10**12 else f"about {size['states']}"
    memory = "more than 1000 GB" if size["bytes"] > 10**12 else f"about {size['bytes'] / 1e9:.2f} GB"
    assert f"needs {states} states held at once ({memory} of memory)" in said, said
    assert not re.search(r"[0-9]{14}", said), said  # no figure of the model's own range
    assert (refused.value.states, refused.value.bytes) == (size["states"], size["bytes"])  # exact as attributes


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak memory from /proc")
def test_a_huge_setting_is_refused_before_any_memory_is_taken():
    result = run_child("""
        import trevalle_exact
        def peak_kb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
        before = peak_kb()
        for unit in (0.01, 0.015):
            try:
                trevalle_exact.solve(base_unit=unit, initial_balance=10**6, goal=10**5, max_loss=5 * 10**5)
            except trevalle_exact.SettingTooLarge as e:
                print(e.states, e.bytes, peak_kb() - before)
    """)
    lines = result.stdout.split("\n")[:2]
    assert len(lines) == 2, result.stderr
    for line in lines:
        states, used, grown_kb = map(int, line.split())
        assert states > 10**7 and used > 4 * 10**9
        assert grown_kb < 10 * 1024


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_ctrl_c_stops_a_long_solve():
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, time, trevalle_exact
            print("ready", flush=True)
            try:
                trevalle_exact.solve(base_unit=0.5, initial_balance=1000, goal=100, max_loss=500,
                                     max_states=10**9)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)], stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    assert out.strip() == "interrupted"


def test_interrupt_solves_stops_the_solves_of_other_threads_and_none_started_later():
    # Solves of seconds each, on the whole chain and cut into cycles, in
    # threads that cannot see Ctrl+C.
    long = [("full", dict(base_unit=1, initial_balance=400, goal=40, max_loss=200)),
            ("cycles", dict(base_unit=0.5, initial_balance=1000, goal=100, max_loss=500, threads=1))]
    ends = {}
    started = threading.Barrier(len(long) + 1)

    def run(i, method, setting):
        started.wait()
        try:
            solve(method, **setting, max_states=10**9)
            ends[i] = "returned"
        except KeyboardInterrupt:
            ends[i] = "interrupted"

    threads = [threading.Thread(target=run, args=(i, *call)) for i, call in enumerate(long)]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.3)
    trevalle_exact.interrupt_solves()
    for t in threads:
        t.join(timeout=60)
    assert ends == {0: "interrupted", 1: "interrupted"}
    # A solve started afterwards, in another thread or this one, runs to its end.
    small = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50)
    started = threading.Barrier(1)
    later = threading.Thread(target=run, args=(2, "auto", small))
    later.start()
    later.join(timeout=60)
    assert ends[2] == "returned"
    assert trevalle_exact.solve(**small)["p_goal"] > 0


def test_threads_solving_at_once_give_the_figures_of_serial_solves():
    # Solves of both methods and both kinds of end (figures, refusal), each
    # setting twice, all started together.
    calls = [
        ("cycles", dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100)),
        ("cycles", dict(base_unit=1, initial_balance=200, goal=20, max_loss=100, rule="Agressive", max_dozen=30)),
        ("full", dict(base_unit=1, initial_balance=120, goal=12, max_loss=60, wheel="american")),
        ("auto", dict(base_unit=0.015, initial_balance=40.005, goal=2, max_loss=10)),
        ("auto", dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100, max_states=1000)),
    ] * 2

    def outcome(method, setting):
        try:
            return solve(method, **setting)
        except trevalle_exact.SettingTooLarge as e:
            return ("refused", e.states, e.bytes)

    serial = [outcome(method, setting) for method, setting in calls]
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        results[i] = outcome(*calls[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial
    assert serial[0] == serial[5] and serial[4][0] == "refused"


# Settings of 100 to 120 cycle starts, all three rules, both wheels, table
# limits: one thread carries the masses within the walk over the cycle,
# several carry them by blocks of cycle starts afterwards.
BLOCK_SETTINGS = [
    dict(base_unit=0.5, initial_balance=100, goal=50, max_loss=30),
    dict(base_unit=0.25, initial_balance=60, goal=30, max_loss=12, rule="Conservative", wheel="american",
         max_dozen=6),
    dict(base_unit=1, initial_balance=300, goal=120, max_loss=40, rule="Agressive", max_dozen=9),
    dict(base_unit=0.1, initial_balance=20, goal=10, max_loss=3, wheel="american"),
]


def setting_id(setting):
    return ",".join(f"{k}={v}" for k, v in setting.items())


@pytest.mark.parametrize("setting", BLOCK_SETTINGS, ids=setting_id)
def test_the_figures_are_the_same_for_any_count_of_threads(setting):
    one = trevalle_exact.solve(**setting, threads=1)
    held = trevalle_exact._held_states("auto", **setting, threads=1)
    assert held > 1
    for threads in (2, 3, 7, 15, None):
        assert trevalle_exact.solve(**setting, threads=threads) == one, threads
        # The size estimate is fitted to what the default solve holds.
        assert trevalle_exact._held_states("auto", **setting, threads=threads) == held, threads


# The loops that also have an AVX2 copy (the walk carrying the masses, the
# blocks) give the figures of their plain copies: the processor must not
# change a figure. The last setting has too few cycle starts for blocks.
@pytest.mark.parametrize("setting", [*BLOCK_SETTINGS, dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100,
                                                           rule="Conservative", max_dozen=1000)],
                         ids=setting_id)
def test_the_plain_loops_give_the_figures_of_the_avx2_ones(setting):
    def figures():
        return ([trevalle_exact.solve(**setting, threads=threads) for threads in (1, 3)],
                trevalle_exact.distribution(**setting))
    chosen = figures()
    trevalle_exact._plain_copies(True)
    try:
        plain = figures()
    finally:
        trevalle_exact._plain_copies(False)
    assert plain == chosen


def test_the_interpreter_exits_while_a_thread_solves():
    result = run_child("""
        import threading, trevalle_exact
        started = threading.Event()
        def work():
            started.set()
            trevalle_exact.solve(base_unit=0.5, initial_balance=1000, goal=100, max_loss=500, max_states=10**9)
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        print("leaving")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "leaving"), result.stderr


def test_version_and_limit():
    assert isinstance(trevalle_exact.__version__, str) and trevalle_exact.__version__
    assert 0 < trevalle_exact.DEFAULT_MEMORY_SHARE <= 1
    assert issubclass(trevalle_exact.SettingTooLarge, ValueError)


@pytest.mark.parametrize("function, setting", [
    (trevalle_exact.solve, dict(base_unit=1, initial_balance=10, goal=3, max_loss=6)),
    (trevalle_exact.solve, dict(base_unit=1, initial_balance=10, goal=3, max_loss=6, max_states=1)),
    (trevalle_exact.solve, dict(base_unit=1, initial_balance=10, goal=3, max_loss=6, wheel="x" * 200)),
    (trevalle_exact.solve, dict(base_unit=1, initial_balance=10, goal=3, max_loss=6, max_states=-1)),
    (trevalle_exact.estimate_size, dict(base_unit=0.125, initial_balance=10, goal=1, max_loss=2)),
], ids=["figures", "refused", "bad wheel", "bad limit", "estimate"])
def test_no_leak(function, setting):
    grown = blocks_after(swallow(function, **setting), 2000, warm_up=50)
    assert grown < 40, f"{grown} blocks more after 2000 calls"


# The figures each walk a caller may leave out gives.
WALKED = {
    "lengths": ("spins_median", "spins_p90", "spins_p99"),
    "stakes": ("largest_stake_p50", "largest_stake_p90", "largest_stake_p99", "largest_stake_max"),
    "runs": ("losing_run_p99",),
}


@pytest.mark.parametrize("left_out", [("lengths",), ("stakes",), ("runs",), ("stakes", "runs")])
@pytest.mark.parametrize("setting", [
    dict(base_unit=1, initial_balance=100, goal=10, max_loss=50),                 # cut into cycles
    dict(base_unit=0.07, initial_balance=33.33, goal=2, max_loss=4.5),            # the same, 7 cents
    dict(base_unit=0.015, initial_balance=20, goal=0.45, max_loss=0.9),           # the whole chain
])
def test_a_walk_left_out_leaves_its_figures_none_and_every_other_the_same(setting, left_out):
    full = trevalle_exact.solve(**setting)
    gone = [name for walk in left_out for name in WALKED[walk]]
    assert all(full[name] is not None for name in gone)
    without = trevalle_exact.solve(**setting, **dict.fromkeys(left_out, False))
    assert without == full | dict.fromkeys(gone)


# The figures of the largest stake, the losing run and the session length
# as a walk over every state of the session, path by path, gave them: 145
# settings, all three rules, both wheels, table limits from 0.5 to none,
# base units of whole hundredths (walked over a cycle's states, one of them
# with 100 cycle starts, which every core carries by blocks) and not (over
# the whole chain's).
PATH_BY_PATH = json.loads((pathlib.Path(__file__).parent / "data" / "extremes_path_by_path.json").read_text())


def test_the_walks_over_a_cycle_give_the_figures_found_path_by_path():
    missed = []
    for setting, expected in PATH_BY_PATH:
        got = trevalle_exact.solve(**setting)
        missed += [(setting, name, want, got[name]) for name, want in expected.items() if got[name] != want]
    assert not missed


def test_progress_is_told_the_work_done_and_what_it_raises_ends_the_solve():
    setting = dict(base_unit=1, initial_balance=1500, goal=100, max_loss=500)
    told = []
    figures = trevalle_exact.solve(**setting, progress=told.append)
    assert figures == trevalle_exact.solve(**setting)
    work = trevalle_exact.estimate_size(**setting)["work"]
    assert told and told == sorted(told) and 0.5 * work < told[-1] <= 1.25 * work

    class Enough(Exception):
        pass

    def stop(done):
        if done > work / 4:
            raise Enough
    with pytest.raises(Enough):
        trevalle_exact.solve(**setting, progress=stop)
    with pytest.raises(TypeError, match="progress must be None or a callable"):
        trevalle_exact.solve(**setting, progress=3)
