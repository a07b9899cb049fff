"""Whole live sessions against random tables: the extension module makes the
very calls, with the very arguments and number kinds, that the plain Python
session in plain_python/live_session.py makes."""
import datetime
import random

import pytest

from plain_python import live_session as plain_live
import Trevalle
from fake_host import FakeClock, FakeHost


class FixedDate:
    @staticmethod
    def now():
        return datetime.datetime(2024, 3, 5, 12, 0)


def run(session, seed, settings, monkeypatch):
    """The calls `session` makes on a table driven by `seed`, and how it ended."""
    rng = random.Random(seed)
    host = FakeHost()
    host.answer("max_bets", [0, 0, 0, 0, 0, settings["limit"]])
    host.script("is_light", *([True] * rng.randint(0, 2)), then=False)
    host.answer("can_I_bet", lambda *a: rng.random() < 0.9)
    host.answer("bet_time_closed", lambda *a: rng.random() < 0.9)
    host.answer("result_check", lambda *a: rng.randint(0, 36))
    if settings["plan"] == "chips":
        host.answer("find_best_combination", lambda *a: {1: rng.randint(0, 2), 5: rng.randint(0, 1)})
    else:
        host.answer("optimize_bet_placement", lambda *a: ([rng.choice([0, 1, 5])], [rng.randint(0, 2)]))
    module = Trevalle if session is Trevalle.Trevalle_Strategy else plain_live
    for name, value in (("Wheelkeep", host.Wheelkeep), ("Trendpane", host.Trendpane),
                        ("time", FakeClock(host.calls)), ("datetime", FixedDate)):
        monkeypatch.setattr(module, name, value)
    try:
        session(settings["casino"], "T", "USD", settings["base_unit"], settings["balance"], settings["goal"],
                settings["max_loss"], settings["mode"], "player@example.com", "v", settings["live"])
        ending = "returned"
    except Exception as e:  # compared, not hidden
        ending = type(e).__name__
    # repr tells 2 from 2.0: number kinds must agree too.
    return ending, [(c.name, repr(c.args), repr(c.kwargs)) for c in host.calls]


@pytest.mark.parametrize("trial", range(150))
def test_same_calls_as_the_plain_session(monkeypatch, trial):
    monkeypatch.delenv("TREVALLE_FROM_ADDR", raising=False)
    rng = random.Random(trial)
    settings = dict(
        casino=rng.choice(["Stake_us", "Lucky"]),
        base_unit=rng.choice([1, 0.5, 2, 0.0625, 0.3, 1.5]),
        balance=rng.choice([100, 100.005, 57.3, 200]),
        goal=rng.choice([3, 10, 7.5, 0]),
        max_loss=rng.choice([50, 4, 20.5, 1]),
        mode=rng.choice(["Agressive", "Conservative", 1]),
        live=rng.choice([True, False]),
        limit=rng.choice([1000, 3, 2.5]),
        plan=rng.choice(["chips", "steps"]),
    )
    seed = rng.randrange(10**9)
    ours = run(Trevalle.Trevalle_Strategy, seed, settings, monkeypatch)
    plain = run(plain_live.Trevalle_Strategy, seed, settings, monkeypatch)
    assert ours[0] == plain[0]
    for i, (a, b) in enumerate(zip(ours[1], plain[1])):
        assert a == b, f"call {i} differs"
    assert len(ours[1]) == len(plain[1])
