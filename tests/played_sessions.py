"""Many live sessions of the strategy against the simulated table, stored
in one database, played in a child interpreter with the simulated host's
own modules (as `trevalle play` plays them, without the chart and the
report, which take most of its time)."""
import subprocess
import sys

SCRIPT = r"""
import json, os, sys
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.host_modules import attached, registered
from trevalle_sim.host.outbox import Outbox
from trevalle_sim.host.storage import SessionStore
from trevalle_sim.modules import HOST_VERSION

db, outbox, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
store = SessionStore(db)
for seed in plan["seeds"]:
    s = plan["setting"]
    host = SimHost(seed=seed, bankroll=s["balance"], max_dozen=s["table_limit"], store=store,
                   outbox=Outbox(outbox), mode=s["mode"], max_loss=s["max_loss"], wheel=s["wheel"])
    with registered(host) as modules:
        import Trevalle
        with attached(Trevalle, host, modules):
            Trevalle.Trevalle_Strategy(host.casino, host.table_name, host.currency, s["base_unit"], s["balance"],
                                       s["goal"], s["max_loss"], s["mode"], "player@example.org", HOST_VERSION,
                                       False)
"""

DEFAULT = dict(base_unit=5, balance=200, goal=20, max_loss=100, mode="Conservative", table_limit=1000,
               wheel="european")


def play_many(command, db, seeds, **setting):
    """Plays one session per seed into `db` (`command`: cli_support.Command, for its environment)."""
    import json

    plan = {"seeds": list(seeds), "setting": DEFAULT | setting}
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(db), str(command.cwd / "outbox"), json.dumps(plan)],
                          cwd=command.cwd, env=command.env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
