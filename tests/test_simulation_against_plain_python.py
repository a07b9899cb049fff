"""Simulated sessions and estimates against the plain Python functions kept in
plain_python/simulation.py: the same answers after the same spins."""
import contextlib
import io
import itertools
import random
import types

import pytest

import Trevalle

from plain_python import simulation as plain_simulation


def wheel_module(spin_wheel):
    module = types.ModuleType("Ratiomill")
    module.spin_wheel = spin_wheel
    return module


def session(impl, args, seed, monkeypatch):
    rng = random.Random(seed)
    drawn = []

    def spin_wheel():
        drawn.append(rng.randint(0, 36))
        return drawn[-1]

    monkeypatch.setattr(impl, "Ratiomill", wheel_module(spin_wheel))
    try:
        answer = impl.Trevalle_Simulator(*args)
    except Exception as e:  # compared, not hidden
        answer = type(e).__name__
    return answer, len(drawn)


def money(rng):
    return rng.choice([
        rng.randint(1, 5), round(rng.uniform(0.01, 5), rng.choice([1, 2, 3])),
        rng.choice([0.0625, 0.0125, 0.125, 0.005, 0.015, 0.105, 1.005, 2.675, 0.001, 0]),
    ])


@pytest.mark.parametrize("trial", range(200))
def test_sessions_agree(monkeypatch, trial):
    rng = random.Random(trial)
    args = (money(rng),
            rng.choice([100, 100.005, 99.99, 250.5, rng.randint(10, 500), round(rng.uniform(10, 500), 3)]),
            rng.choice([rng.randint(0, 30), round(rng.uniform(0, 30), 2)]),
            rng.choice([rng.randint(1, 100), round(rng.uniform(0, 100), 3)]))
    seed = rng.randrange(10**9)
    assert session(Trevalle, args, seed, monkeypatch) == session(plain_simulation, args, seed, monkeypatch)


# Amounts in whole quarters are played in hundredths; those within 2^29 units
# (2^33 hundredths / 16) without a test of exactness at each spin, since the
# session's own limits keep them in range. Both sides of that bound, with
# stakes large enough to raise, resize and hand over to doubles.
BOUND = 2 ** 29


@pytest.mark.parametrize("args", [
    (10**7, 5 * 10**8, 3 * 10**7, 4 * 10**8),
    (10**7, 5.3 * 10**8, 10**7, 4 * 10**8),                 # the goal past the bound
    (2 ** 27, 2 ** 28, 2 ** 28, BOUND + 2 ** 28),            # floor -2^29 and goal 2^29, at it
    (2 ** 27, 2 ** 28, 2 ** 28 + 0.25, BOUND + 2 ** 28),     # the goal a quarter past it
    (2 ** 28, BOUND, 2 ** 28, BOUND),                        # base unit and start at it
    (BOUND + 0.25, BOUND, 2 ** 30, BOUND),                   # the base unit past it
    (0.25, -50, 2, 20.5),                                    # below zero
    (2 ** 31, 2 ** 33, 2 ** 34, 2 ** 33),                    # a raise past 2^33 units
    (1.0, 100.0, 10.0, 50.0),
])
def test_large_sessions_in_quarters_agree(monkeypatch, args):
    rng = random.Random(repr(args))
    for _ in range(40):
        seed = rng.randrange(10**9)
        assert session(Trevalle, args, seed, monkeypatch) == \
            session(plain_simulation, args, seed, monkeypatch), seed


@pytest.mark.parametrize("args", [(1, 100, 10, 50), (2.675, 99.99, 7.5, 33.3), (3, 50, 5, 5)])
def test_estimates_and_search_agree(monkeypatch, args):
    spins = [random.Random(5).randint(0, 36) for _ in range(9973)]
    host = types.ModuleType("Wheelkeep")
    host.get_base_units = lambda casino, table, currency: (0.5, 1, 2, 0.001, 300)
    answers = []
    for impl in (Trevalle, plain_simulation):
        monkeypatch.setattr(impl, "Ratiomill", wheel_module(itertools.cycle(spins).__next__))
        monkeypatch.setattr(impl, "Wheelkeep", host)
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            answers.append((impl.Trevalle_Percentage(*args),
                            impl.Trevalle_Optimal_Base_Unit("c", "t", "USD", *args[1:]),
                            printed.getvalue()))
    assert answers[0] == answers[1]
