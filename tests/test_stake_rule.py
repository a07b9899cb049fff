"""The stake rule that `trevalle explain` describes and computes its worked
example with (trevalle_sim/stake_rule.py), replayed against what the module
plays: every stake of seeded live sessions as the database stored their
rounds, in both modes, and the simulator's answer and spin count."""
import random

import pytest

import Trevalle
from trevalle_sim import stake_rule
from trevalle_sim.commands import explain
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.host_modules import attached, registered
from trevalle_sim.host.outbox import Outbox
from trevalle_sim.host.storage import SessionStore
from trevalle_sim.host.wheel import Wheel
from trevalle_sim.modules import HOST_VERSION
from trevalle_sim.setting import SIMULATOR

SESSIONS = 100


def setting(seed):
    """A varied setting per seed: base units from 0.5 to 5, goals, loss
    limits, and now and then a table limit low enough to end a session."""
    pick = random.Random(seed)
    unit = pick.choice([0.5, 1, 2, 2.5, 5])
    balance = pick.choice([100, 200, 250.5])
    return dict(base_unit=unit, balance=balance, goal=pick.choice([5, 10, 20, 40]),
                max_loss=pick.choice([balance / 2, balance - 10, 30.25]),
                table_limit=pick.choice([1000, 1000, 20 * unit]))


def stored_session(tmp_path, mode, seed, s):
    """Plays one live session against the simulated table; returns its stored rounds and final balance."""
    store = SessionStore(str(tmp_path / "sessions.db"))
    host = SimHost(casino="Sim", table_name=None, currency="USD", wheel="european", seed=seed,
                   bankroll=s["balance"], max_dozen=s["table_limit"], store=store,
                   outbox=Outbox(str(tmp_path / "outbox")), charts_dir=None, mode=mode, max_loss=s["max_loss"])
    with registered(host) as modules, attached(Trevalle, host, modules):
        Trevalle.Trevalle_Strategy(host.casino, host.table_name, host.currency, s["base_unit"], s["balance"],
                                   s["goal"], s["max_loss"], mode, "player@localhost", HOST_VERSION, False)
    return store.rounds(host.saved), host.records[-1].final_balance


@pytest.mark.parametrize("mode", ["Conservative", "Agressive"])
def test_every_stored_stake_is_the_one_the_rule_gives(tmp_path, mode):
    differing = 0
    for seed in range(SESSIONS):
        s = setting(seed)
        rounds, final = stored_session(tmp_path, mode, seed, s)
        state = stake_rule.start(s["base_unit"], s["balance"])
        staked = [r for r in rounds if (r["stake_1"], r["stake_2"], r["stake_3"]) != (0, 0, 0)]
        steps = set()
        for r in staked:
            placed = round(r["stake_1"] + r["stake_2"] + r["stake_3"], 2)
            assert stake_rule.goes_on(state, s["balance"], s["goal"], s["max_loss"], s["table_limit"]), (seed, r)
            assert placed == state.stake, (seed, r["round"], placed, state)
            state, step = stake_rule.after(state, r["payout"] > 0, s["base_unit"], mode)
            steps.add(step)
        assert not stake_rule.goes_on(state, s["balance"], s["goal"], s["max_loss"], s["table_limit"]), seed
        assert state.balance == final, seed
        differing += "resize" in steps
    # Conservative sessions resize; Agressive ones never do.
    assert (differing > 0) == (mode == "Conservative")


def test_the_stake_grows_where_a_win_would_fall_short_as_the_module_plays_it():
    """The worked case that tells the rule from "resize only when a win would
    overshoot": balance 90 after a win at 16, cycle start 100, base unit 1."""
    state = stake_rule.State(balance=82, stake=16, cycle_start=100, losses=5, raised=True)
    after, step = stake_rule.after(state, True, 1, "Conservative")
    assert (step, after.balance, after.stake) == ("resize", 90, 22)
    assert stake_rule.after(state, True, 1, "Agressive")[0].stake == 16
    # explain's example shows that same spin.
    assert explain.played("Conservative")[7][2] == "resize"
    assert explain.played("Conservative")[7][1].stake > explain.played("Conservative")[7][0].stake


def test_the_simulator_answers_and_stops_where_the_rule_does(host):
    for seed in range(SESSIONS):
        s = setting(seed)
        wheel, drawn = Wheel("european", seed), []
        host.answer("spin_wheel", lambda: drawn.append(wheel.spin_number()) or drawn[-1])
        answer = Trevalle.Trevalle_Simulator(s["base_unit"], s["balance"], s["goal"], s["max_loss"])
        state = stake_rule.start(s["base_unit"], s["balance"])
        for pocket in drawn:
            assert stake_rule.goes_on(state, s["balance"], s["goal"], s["max_loss"], None), seed
            state, _ = stake_rule.after(state, 1 <= pocket <= 24, s["base_unit"], SIMULATOR)
        assert not stake_rule.goes_on(state, s["balance"], s["goal"], s["max_loss"], None), seed
        assert answer == ("yes" if state.balance >= s["balance"] + s["goal"] else "no"), seed
