"""The bankroll walk (trevalle_sim.figures.bankroll) against the textbook gambler's
ruin and against the same walk written as one plain Markov chain."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from trevalle_sim.figures import bankroll
from trevalle_sim.figures.bankroll import MAX_SESSIONS, bankroll_walk


def test_a_coin_walk_is_the_gamblers_ruin():
    # Sessions of +1 or -1: a bankroll of 5 with sessions of balance 1 plays
    # from 1 to 9, so it is the classic walk from 5 between 0 and 10.
    p, q = 0.45, 0.55
    walk = bankroll_walk([-1, 1], [q, p], session_balance=1, bankroll=5, target=10, sessions=3)
    r = q / p
    win = (1 - r**5) / (1 - r**10)
    assert walk.p_target == pytest.approx(win, rel=1e-12)
    assert walk.p_ruin == pytest.approx(1 - win, rel=1e-12)
    assert walk.expected_sessions == pytest.approx(5 / (q - p) - 10 / (q - p) * win, rel=1e-12)
    one, two, three = walk.after
    assert (one.sessions, one.median, one.p05, one.p95) == (1, 4, 4, 6)
    assert one.p_ahead == pytest.approx(p)
    assert two.p_ahead == pytest.approx(p * p)  # 7 only by two wins; 5 is not ahead
    assert three.p_ahead == pytest.approx(p**3 + 3 * p * p * q)


def test_without_a_target_the_walk_plays_until_ruin():
    # The coin walk from 5 with no ceiling lasts 5 / (q - p) sessions.
    walk = bankroll_walk([-1, 1], [0.55, 0.45], session_balance=1, bankroll=5, target=None, sessions=3)
    assert walk.p_target is None and walk.p_ruin == pytest.approx(1, abs=1e-15)
    assert walk.expected_sessions == pytest.approx(50, rel=1e-12)
    # A session's shape: the same as a target far beyond reach.
    session = dict(net=[-100, -40, 0, 20, 30], probability=[0.25, 0.05, 0.02, 0.6, 0.08],
                   session_balance=200, bankroll=1000, sessions=50)
    free, far = bankroll_walk(**session, target=None), bankroll_walk(**session, target=100_000)
    assert far.p_target < 1e-30
    assert free.expected_sessions == pytest.approx(far.expected_sessions, rel=1e-12)
    assert free.after == far.after


def test_the_climb_rate_bounds_the_ceiling():
    # For +-1 steps the rate is log(q / p) exactly.
    assert bankroll.climb_rate([-1, 1], [0.55, 0.45]) == pytest.approx(math.log(0.55 / 0.45), rel=1e-12)
    assert bankroll.climb_rate([-2, 0], [0.5, 0.5]) == math.inf


def plain_chain(net, probability, balance, start, target):
    """Every bankroll from the lowest a ruin leaves to the highest a finish
    reaches, in hundredths, with the full transition matrix."""
    cents = [round(x * 100) for x in net]
    step = math.gcd(*cents)
    values = list(range(balance + min(cents), target + max(cents) + 1, step))
    at = {v: i for i, v in enumerate(values)}
    matrix = np.zeros((len(values), len(values)))
    for v, i in at.items():
        if balance <= v < target:
            for c, p in zip(cents, probability):
                matrix[i, at[v + c]] += p
        else:
            matrix[i, i] = 1.0
    return np.array(values) / 100, matrix, at[start]


def quantile(values, mass, q):
    run = 0.0
    for v, m in zip(values, mass):
        run += m
        if run >= q - 1e-12:
            return v
    return values[-1]


# Skewed steps of several sizes (a session's shape: many small wins, a few
# large losses), ranges that are a multiple of the block and that are not,
# one shorter than a block, and one long enough for the blocks to settle.
CASES = [
    dict(net=[-3, 1], probability=[0.2, 0.8], session_balance=3, bankroll=10, target=20),
    dict(net=[-100, -40, 0, 20, 30], probability=[0.25, 0.05, 0.02, 0.6, 0.08],
         session_balance=200, bankroll=1000, target=2000),
    dict(net=[-1.5, -0.5, 0.5, 2.5], probability=[0.1, 0.3, 0.5, 0.1],
         session_balance=5, bankroll=6, target=7.5),
    dict(net=[-0.04, 0.01, 0.02], probability=[0.2, 0.5, 0.3], session_balance=1, bankroll=6, target=13.01),
]


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
def test_equals_the_plain_chain(case):
    values, matrix, origin = plain_chain(case["net"], case["probability"], round(case["session_balance"] * 100),
                                         round(case["bankroll"] * 100), round(case["target"] * 100))
    sessions = 40
    walk = bankroll_walk(**case, sessions=sessions)
    # Absorption: the finished share of mass far out, and the expected length.
    transient = (values >= case["session_balance"]) & (values < case["target"])
    t = np.flatnonzero(transient)
    length = np.linalg.solve(np.eye(len(t)) - matrix[np.ix_(t, t)], np.ones(len(t)))
    reach = np.linalg.solve(np.eye(len(t)) - matrix[np.ix_(t, t)],
                            matrix[np.ix_(t, np.flatnonzero(values >= case["target"]))].sum(axis=1))
    where = list(t).index(origin)
    assert walk.p_target == pytest.approx(reach[where], rel=1e-10, abs=1e-14)
    assert walk.expected_sessions == pytest.approx(length[where], rel=1e-10)
    mass = np.zeros(len(values))
    mass[origin] = 1
    for k, after in enumerate(walk.after, start=1):
        mass = mass @ matrix
        assert after.sessions == k
        assert after.median == pytest.approx(quantile(values, mass, 0.5))
        assert after.p05 == pytest.approx(quantile(values, mass, 0.05))
        assert after.p95 == pytest.approx(quantile(values, mass, 0.95))
        assert after.p_ahead == pytest.approx(mass[values > case["bankroll"]].sum(), abs=1e-12)
        assert after.p_ruined == pytest.approx(mass[values < case["session_balance"]].sum(), abs=1e-12)


@pytest.mark.parametrize("case", [CASES[0], CASES[1], CASES[3], {**CASES[1], "target": None}],
                         ids=["small steps", "session shape", "hundredths", "no target"])
def test_the_bankroll_for_a_ruin_bound_is_the_least_on_the_grid(case):
    # The bound holds at the bankroll found and fails one step of the walk's
    # grid below it.
    step = math.gcd(*(round(x * 100) for x in case["net"])) / 100
    shape = dict(net=case["net"], probability=case["probability"], session_balance=case["session_balance"],
                 target=case["target"], sessions=30)
    for bound in (0.2, 0.05, 0.01):
        found = bankroll.bankroll_for_max_ruin(**shape, max_ruin=bound)
        if found is None:
            # Then not even the last bankroll below the target keeps within it.
            last = case["target"] - step
            assert bankroll.ruin_within(**shape, bankroll=last) > bound
            continue
        assert bankroll.ruin_within(**shape, bankroll=found) <= bound
        if found > case["session_balance"]:
            assert bankroll.ruin_within(**shape, bankroll=round(found - step, 2)) > bound


def test_a_ruin_floor_no_bankroll_passes():
    # Sessions that lose two in three of 1, toward a target of 10: even the
    # bankroll one below the target is ruined within 200 sessions more often
    # than 1 in 2.
    shape = dict(net=[-1, 1], probability=[0.7, 0.3], session_balance=1, target=10, sessions=200)
    assert bankroll.bankroll_for_max_ruin(**shape, max_ruin=0.5) is None
    assert bankroll.bankroll_for_max_ruin(**shape, max_ruin=0.95) is not None


def test_settled_blocks_give_the_solved_system():
    # 0.01 steps over 30 units: thousands of blocks of four bankrolls.
    g = bankroll.grid([-0.04, 0.01, 0.02], [0.2, 0.5, 0.3], session_balance=1, bankroll=6, target=31)
    assert g.n == 3000 and -g.low == 4
    reach, length = bankroll.absorption(g)
    index = np.arange(g.n)
    system = bankroll._block(g, range(g.n), range(g.n))
    rhs = np.stack([np.array([g.chances[max(0, g.n - i - g.low):].sum() for i in index]), np.ones(g.n)], axis=1)
    want = np.linalg.solve(system, rhs)
    assert np.max(np.abs(reach - want[:, 0])) < 1e-11
    assert np.max(np.abs(length - want[:, 1]) / want[:, 1]) < 1e-10


@pytest.mark.parametrize("rows, cols", [(range(0, 6), range(0, 6)), (range(3, 9), range(6, 10)),
                                        (range(6, 10), range(2, 6)), (range(0, 3), range(1, 12)),
                                        (range(0, 2), range(9, 11))])
def test_a_block_of_the_system_is_i_minus_q_there(rows, cols):
    # Moves -3 .. +2: blocks on the diagonal, beside it, overlapping it and
    # beyond any move's reach.
    g = bankroll.grid([-0.03, -0.01, 0.0, 0.02], [0.1, 0.4, 0.2, 0.3], session_balance=1, bankroll=1.05,
                      target=1.2)
    want = np.array([[(r == c) - (g.chances[c - r - g.low] if 0 <= c - r - g.low < len(g.chances) else 0.0)
                      for c in cols] for r in rows])
    assert np.array_equal(bankroll._block(g, rows, cols), want)


PEAK_CHILD = """
import json, sys
from trevalle_sim.figures import bankroll

def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

net, probability, bankroll_at, target, sessions = json.loads(sys.argv[1])
g = bankroll.grid(net, probability, session_balance=1, bankroll=bankroll_at, target=target)
# The libraries' own buffers (the BLAS's, the FFT's) taken first, by a small walk of both kinds.
small = bankroll.grid([-0.5, -0.01, 0.02, 0.4], [0.1, 0.4, 0.4, 0.1], session_balance=1, bankroll=3, target=9)
bankroll.walk_on(small, 50, 3, has_target=True)
with open("/proc/self/clear_refs", "w") as clear:  # the peak starts again from here
    clear.write("5")
before = resident("VmRSS")
bankroll.walk_on(g, sessions, bankroll_at, has_target=target is not None)
print(json.dumps([resident("VmHWM") - before, bankroll.walk_cost(g, sessions).bytes]))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak from /proc")
@pytest.mark.parametrize("case", [
    # Blocks of 1,500 bankrolls: the system's factors and their working copies.
    ([-15.0, -0.01, 0.01, 0.02], [0.05, 0.4, 0.3, 0.25], 12, 40, 5),
    # One block holds every bankroll (fewer than a session's largest move).
    ([-10.0, 0.01, 20.0], [0.3, 0.6, 0.1], 5, 12, 5),
    # A walk whose factors take some 90 blocks to settle, not the 32 the
    # forecast allows: the walk keeps them all (its budget check counts
    # them as they grow, so a budget still stops it in time).
    pytest.param(([-3.0, -0.01, 0.02, 4.0], [0.1, 0.4, 0.4, 0.1], 200, 600, 100),
                 marks=pytest.mark.xfail(strict=True, reason="the forecast assumes the factors settle within"
                                         " UNSETTLED_BLOCKS blocks")),
], ids=["blocks", "one block", "slow to settle"])
def test_the_walk_stays_within_its_forecast_memory(case):
    # One thread of the BLAS, as the command runs the walk.
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, json.dumps(case)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    peak, forecast = json.loads(done.stdout)
    assert forecast > 20e6, forecast  # large enough for the peak to tell
    assert peak <= forecast, (peak, forecast)


@pytest.mark.parametrize("size", [(50, 7), (5000, 900)])  # direct, then by FFT
def test_both_convolutions_agree(size):
    rng = np.random.default_rng(7)
    v, f = rng.random(size[0]), rng.random(size[1])
    assert np.allclose(bankroll._convolve(v, f), np.convolve(v, f), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("arguments, message", [
    (dict(bankroll=150), "below one session's balance"),
    (dict(target=1000), "not above the bankroll"),
    (dict(target=900), "not above the bankroll"),
    (dict(sessions=0), "sessions must be from 1"),
    (dict(sessions=MAX_SESSIONS + 1), "sessions must be from 1"),
    (dict(net=[0.0], probability=[1.0]), "never moves"),
    (dict(bankroll=1000.005), "whole number of hundredths"),
    (dict(net=[], probability=[]), "empty"),
    (dict(net=[-1, 1], probability=[0.5, 0.5], target=None), "plays on for ever"),
])
def test_bad_walks(arguments, message):
    walk = dict(net=[-100, 20], probability=[0.2, 0.8], session_balance=200, bankroll=1000, target=2000,
                sessions=10) | arguments
    with pytest.raises(ValueError, match=message):
        bankroll_walk(**walk)
