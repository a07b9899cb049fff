"""trevalle_exact.distribution: the chance of each net result of a session,
against every spin sequence played out and against solve()'s figures."""
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from fractions import Fraction

import pytest

import trevalle_exact
from exact_reference import Session, final_balances
from leak_check import blocks_after, swallow
from test_exact import TINY, WIN, run_child

# Not whole hundredths: its distribution walks every state of the chain,
# several seconds.
LONG = "base_unit=0.07, initial_balance=150, goal=15, max_loss=75"


def nets(setting):
    d = trevalle_exact.distribution(**setting)
    assert set(d) == {"net", "probability"}
    assert len(d["net"]) == len(d["probability"])
    return d["net"], d["probability"]


@pytest.mark.parametrize("setting", TINY, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()))
def test_tiny_settings_equal_every_path_played_out(setting):
    session = Session(setting["base_unit"], setting["initial_balance"], setting["goal"], setting["max_loss"],
                      setting.get("rule", "estimate"), setting.get("max_dozen"))
    ends = final_balances(session, WIN[setting.get("wheel", "european")])
    initial = setting["initial_balance"]
    whole = round(initial, 2) == initial
    want: dict[float, Fraction] = {}
    for balance, chance in ends.items():
        net = round(balance - initial, 2) if whole else balance - initial
        want[net] = want.get(net, Fraction(0)) + chance
    net, probability = nets(setting)
    assert net == sorted(want)
    for x, p in zip(net, probability):
        assert p == pytest.approx(float(want[x]), rel=1e-12, abs=1e-15), x


@pytest.mark.parametrize("setting", [
    dict(base_unit=1, initial_balance=100, goal=10, max_loss=50),
    dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100, rule="Conservative", max_dozen=1000),
    dict(base_unit=2, initial_balance=200, goal=20, max_loss=100, wheel="american"),
    dict(base_unit=0.25, initial_balance=60, goal=6, max_loss=30, rule="Conservative", max_dozen=6),
    dict(base_unit=1, initial_balance=100, goal=30, max_loss=80, rule="Agressive", wheel="american",
         max_dozen=40),
    dict(base_unit=0.07, initial_balance=33.33, goal=2, max_loss=4.5),
])
def test_mean_and_goal_chance_are_solves(setting):
    net, probability = nets(setting)
    figures = trevalle_exact.solve(**setting)
    assert math.fsum(probability) == pytest.approx(1, abs=1e-12)
    assert all(p > 0 for p in probability) and net == sorted(set(net))
    assert math.fsum(x * p for x, p in zip(net, probability)) == pytest.approx(
        figures["expected_net"], rel=1e-10, abs=1e-10)
    # Only a session that reached the goal ends at or above it.
    reached = math.fsum(p for x, p in zip(net, probability) if x >= setting["goal"])
    assert reached == pytest.approx(figures["p_goal"], abs=1e-12)
    # Nothing ends below the loss floor.
    assert net[0] >= -setting["max_loss"]


def test_nets_are_whole_hundredths_where_the_amounts_are():
    net, _ = nets(dict(base_unit=0.07, initial_balance=33.33, goal=2, max_loss=4.5))
    assert all(round(x, 2) == x for x in net)
    assert len(set(round(x * 100) for x in net)) == len(net)


def test_refuses_what_solve_refuses():
    large = dict(base_unit=0.1, initial_balance=200, goal=20, max_loss=100)
    with pytest.raises(trevalle_exact.SettingTooLarge) as solve_error:
        trevalle_exact.solve(**large, max_states=1000)
    with pytest.raises(trevalle_exact.SettingTooLarge) as error:
        trevalle_exact.distribution(**large, max_states=1000)
    # The same states; the memory is the distribution's own forecast.
    assert error.value.states == solve_error.value.states and "above max_states=1000" in str(error.value)
    assert error.value.bytes == trevalle_exact.estimate_size(**large, distribution=True)["bytes"]
    for bad, message in [(dict(rule="conservative"), "rule must be"), (dict(base_unit=0.001), "first stake"),
                         (dict(base_unit=0.004, initial_balance=1, goal=0.02, max_loss=0.03), "falls to 0")]:
        setting = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50) | bad
        with pytest.raises(ValueError, match=message):
            trevalle_exact.distribution(**setting)


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_ctrl_c_stops_a_long_distribution():
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import trevalle_exact
            print("ready", flush=True)
            try:
                trevalle_exact.distribution({LONG})
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)], stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.stdout.readline().strip() == "ready"
    time.sleep(1.5)  # past the solve, into the distribution's own walk
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    assert out.strip() == "interrupted"


def test_the_interpreter_exits_while_a_thread_computes_a_distribution():
    result = run_child(f"""
        import threading, time, trevalle_exact
        def work():
            trevalle_exact.distribution({LONG})
        threading.Thread(target=work, daemon=True).start()
        time.sleep(1)
        print("leaving")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "leaving"), result.stderr


def test_threads_at_once_give_the_serial_distributions():
    calls = [dict(base_unit=1, initial_balance=200, goal=20, max_loss=100, rule="Agressive", max_dozen=30),
             dict(base_unit=0.015, initial_balance=40.005, goal=2, max_loss=10),
             dict(base_unit=0.5, initial_balance=200, goal=20, max_loss=100, max_states=1000)] * 2

    def outcome(setting):
        try:
            return trevalle_exact.distribution(**setting)
        except trevalle_exact.SettingTooLarge as e:
            return ("refused", e.states)

    serial = [outcome(setting) for setting in calls]
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        results[i] = outcome(calls[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial and serial[2][0] == "refused"


@pytest.mark.parametrize("setting", [dict(base_unit=1, initial_balance=10, goal=3, max_loss=6),
                                     dict(base_unit=1, initial_balance=10, goal=3, max_loss=6, rule="bad"),
                                     dict(base_unit=0.1, initial_balance=200, goal=20, max_loss=100,
                                          max_states=10)])
def test_no_leak(setting):
    # This forecast (0.45 GB) takes a fresh reading of the memory available
    # through the interpreter on every call, and the block count of that
    # wanders: measured in a fresh process, 845 over the first 3000 calls,
    # then 12, 52, 45, 49, 2, 6 over each 20000 more. So a long warm-up and
    # the least of three rounds: a leak of a block in 500 calls passes 40 in
    # every round.
    call = swallow(trevalle_exact.distribution, **setting)
    rounds = [blocks_after(call, 20000, warm_up=3000 if i == 0 else 0) for i in range(3)]
    assert min(rounds) < 40, f"{rounds} blocks more after each 20000 calls"
