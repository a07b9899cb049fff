"""The exact figures against sessions played at the simulated table: the
strategy's live session, session after session from one bankroll, on
seeded wheels. Each exact figure must lie in the sampling interval of what
the table gave (99.9 % intervals, a fixed list of seeds)."""
import contextlib
import io
import math

import pytest

import trevalle_exact
from trevalle_sim.figures.bankroll import bankroll_walk
from trevalle_sim.figures.estimates import wilson_interval
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.host_modules import attached, registered
from trevalle_sim.modules import HOST_VERSION

Z = 3.29  # two-sided 99.9 %
SETTING = dict(base_unit=10, initial_balance=200, goal=20, max_loss=100, rule="Conservative", max_dozen=1000)
BANKROLL, TARGET, AFTER = 400, 600, 5
SEEDS = range(20261225, 20261225 + 4)
RUNS_PER_SEED = 250


def play_bankrolls(seed):
    """Bankrolls played to the target or ruin at one seeded table: for each,
    whether it reached the target, its sessions, its bankroll after AFTER
    sessions; and every session's net result."""
    host = SimHost(seed=seed, bankroll=10**7, max_dozen=SETTING["max_dozen"], mode=SETTING["rule"],
                   max_loss=SETTING["max_loss"])
    runs, nets = [], []
    with registered(host) as modules:
        import Trevalle as strategy
        with attached(strategy, host, modules), contextlib.redirect_stdout(io.StringIO()):
            for _ in range(RUNS_PER_SEED):
                bankroll, sessions, after = BANKROLL, 0, None
                while SETTING["initial_balance"] <= bankroll < TARGET:
                    before = host.table.bankroll
                    strategy.Trevalle_Strategy(host.casino, host.table_name, host.currency, SETTING["base_unit"],
                                               SETTING["initial_balance"], SETTING["goal"], SETTING["max_loss"],
                                               SETTING["rule"], "player@example.org", HOST_VERSION, False)
                    net = round(host.table.bankroll - before, 2)
                    nets.append(net)
                    bankroll, sessions = round(bankroll + net, 2), sessions + 1
                    if sessions == AFTER:
                        after = bankroll
                runs.append((bankroll >= TARGET, sessions, bankroll if after is None else after))
    return runs, nets


@pytest.fixture(scope="module")
def played():
    runs, nets = [], []
    for seed in SEEDS:
        r, n = play_bankrolls(seed)
        runs += r
        nets += n
    return runs, nets


def mean_interval(values):
    n = len(values)
    mean = math.fsum(values) / n
    sd = math.sqrt(math.fsum((v - mean) ** 2 for v in values) / (n - 1))
    return mean - Z * sd / math.sqrt(n), mean + Z * sd / math.sqrt(n)


def share_interval(hits, n):
    low, high = wilson_interval(100 * hits / n, n, Z)
    return low / 100, high / 100


def test_session_results_are_the_distributions(played):
    _, nets = played
    d = trevalle_exact.distribution(**SETTING)
    chance = dict(zip(d["net"], d["probability"]))
    assert set(nets) <= set(chance)
    # Each net result the table gave often enough, and the mean.
    for net, p in chance.items():
        if p > 0.02:
            low, high = share_interval(sum(1 for x in nets if x == net), len(nets))
            assert low <= p <= high, net
    low, high = mean_interval(nets)
    assert low <= math.fsum(x * p for x, p in chance.items()) <= high


def test_bankrolls_are_the_walks(played):
    runs, _ = played
    d = trevalle_exact.distribution(**SETTING)
    walk = bankroll_walk(d["net"], d["probability"], session_balance=SETTING["initial_balance"],
                         bankroll=BANKROLL, target=TARGET, sessions=AFTER)
    n = len(runs)
    low, high = share_interval(sum(1 for won, _, _ in runs if won), n)
    assert low <= walk.p_target <= high
    low, high = mean_interval([sessions for _, sessions, _ in runs])
    assert low <= walk.expected_sessions <= high
    after = walk.after[AFTER - 1]
    low, high = share_interval(sum(1 for _, _, b in runs if b > BANKROLL), n)
    assert low <= after.p_ahead <= high
    below = sum(1 for _, _, b in runs if b <= after.median) / n
    assert below >= 0.5 - Z * math.sqrt(0.25 / n)
