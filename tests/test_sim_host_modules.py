"""The simulated host as modules: placed only when asked, put back after,
and a whole live session of the strategy against it."""
import json
import os
import subprocess
import sys

import pytest

import Trevalle
import trevalle_exact
import trevalle_sim
from trevalle_sim.host.clock import VirtualClock
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.host_modules import HOST_MODULE_NAMES, attached, register, registered

PACKAGE_ROOT = os.path.dirname(os.path.dirname(trevalle_sim.__file__))


def test_installing_or_importing_the_package_shadows_no_host_module():
    # A clean interpreter with only our package (and the exact engine it
    # imports) on its path: the host's module names must stay free for the
    # real host's own modules.
    code = (
        "import importlib.util, json, pkgutil, sys, trevalle_sim\n"
        "for m in pkgutil.walk_packages(trevalle_sim.__path__, 'trevalle_sim.'):\n"
        "    if not m.name.endswith('__main__'): __import__(m.name)\n"
        "names = ('Wheelkeep', 'Ratiomill', 'Trendpane')\n"
        "print(json.dumps([[n in sys.modules for n in names], [importlib.util.find_spec(n) is not None for n in names]]))\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, os.path.dirname(trevalle_exact.__file__)])
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [[False] * 3, [False] * 3]


def test_registered_places_the_modules_and_puts_back_what_was_there():
    before = {name: sys.modules.get(name) for name in HOST_MODULE_NAMES}
    sys.modules.pop("Trendpane", None)  # one name without a module before
    host = SimHost(clock=VirtualClock(start=0))
    try:
        with registered(host) as modules:
            for name in HOST_MODULE_NAMES:
                assert sys.modules[name] is modules[name] and modules[name].sim_host is host
            assert sys.modules["Wheelkeep"].get_base_units(host.casino, host.table_name, "USD") == [0.5, 1, 2, 5, 10]
        assert sys.modules.get("Wheelkeep") is before["Wheelkeep"]
        assert sys.modules.get("Ratiomill") is before["Ratiomill"]
        assert "Trendpane" not in sys.modules
    finally:
        for name, module in before.items():
            if module is not None:
                sys.modules[name] = module


def test_restoring_leaves_a_module_registered_since_alone():
    host = SimHost(clock=VirtualClock(start=0))
    registration = register(host)
    later = type(sys)("Ratiomill")
    sys.modules["Ratiomill"] = later
    registration.restore()
    try:
        assert sys.modules["Ratiomill"] is later
        assert sys.modules.get("Wheelkeep") is not registration.modules["Wheelkeep"]
    finally:
        sys.modules["Ratiomill"] = registration._previous["Ratiomill"]


def test_attached_rebinds_the_strategy_namespace_and_its_clock():
    before = {name: getattr(Trevalle, name) for name in (*HOST_MODULE_NAMES, "time")}
    host = SimHost(clock=VirtualClock(start=0))
    with attached(Trevalle, host):
        assert Trevalle.time is host.clock
        assert Trevalle.Ratiomill.sim_host is host
    assert {name: getattr(Trevalle, name) for name in before} == before


@pytest.mark.parametrize(
    "casino, placement, wheel, mode, wait_checks",
    [
        ("Trevalle Sim", "auto", "european", "Conservative", 0),
        ("Stake_us", "double", "american", "Agressive", 0),
        ("Trevalle Sim", "chips", "european", "Agressive", 3),
    ],
)
def test_a_whole_session_keeps_the_tables_cash_and_the_strategys_books_equal(casino, placement, wheel, mode,
                                                                            wait_checks):
    host = SimHost(casino=casino, wheel=wheel, seed=21, bankroll=100, placement=placement,
                   wait_checks=wait_checks, clock=VirtualClock(start=0))
    with attached(Trevalle, host):
        Trevalle.Trevalle_Strategy(casino, host.table_name, "USD", 1, 100, 15, 50, mode,
                                   "player@example.org", "test", True)

    record = host.records[-1]
    assert record.outcome in ("Won", "Lost") and len(host.reports) == 1
    assert record.final_balance == pytest.approx(host.table.bankroll, abs=1e-9)
    staked = [r for r in host.table.rounds if r.stakes]
    assert len(staked) == host.series[0][-1]  # one stake per booked spin
    assert all(not r.rejected for r in host.table.rounds)
    assert all(len(r.stakes) == 2 and len(set(r.stakes.values())) == 1 for r in staked)
    # The strategy's balance at each betting step is the table's cash there.
    window = host.windows[-1]
    assert [round(p.balance, 2) for p in window.points] == [round(p.bankroll, 2) for p in window.points]
    assert host.clock.time() >= 40 * len(staked)  # virtual table time went by, a round per spin
    # A table that is not ready at first: muted once, told twice, then played.
    assert (host.muted, len(host.spoken)) == ((1, 2) if wait_checks else (0, 0))
