"""Ctrl+C stops a long simulation, estimate or search, even with a wheel
that never runs interpreter code (so the interpreter's own loop never gets
the chance to notice the signal).

Each case runs in a child interpreter: an interrupt that went unnoticed would
otherwise surface later, in the middle of the test run."""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import _thread, itertools, sys, threading, time, traceback, types
    import Trevalle

    wheel = types.ModuleType("Ratiomill")
    wheel.spin_wheel = itertools.cycle([5, 30, 0, 17, 33, 2, 28]).__next__
    Trevalle.Ratiomill = wheel
    host = types.ModuleType("Wheelkeep")
    host.get_base_units = lambda casino, table, currency: [1] * 100_000
    Trevalle.Wheelkeep = host
    inf = float("inf")
    calls = {
        # No end: the goal and the loss floor are out of reach.
        "simulator": lambda: Trevalle.Trevalle_Simulator(1, 100, inf, inf),
        "estimate": lambda: Trevalle.Trevalle_Percentage(1, 100, inf, inf),
        "search": lambda: Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50),
        # Nothing eligible: an endless walk with no estimate at all.
        "walk": lambda: (setattr(host, "get_base_units", lambda *a: itertools.repeat(10**9)),
                         Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50)),
    }
    call = calls[sys.argv[1]]

    def press():
        time.sleep(0.2)
        _thread.interrupt_main()

    threading.Thread(target=press, daemon=True).start()
    try:
        call()
    except KeyboardInterrupt as exc:
        print("interrupted", [f.name for f in traceback.extract_tb(exc.__traceback__)])
    else:
        print("returned")
""")


@pytest.mark.parametrize("case, entry", [
    ("simulator", "Trevalle.Trevalle_Simulator"),
    ("estimate", "Trevalle.Trevalle_Percentage"),
    ("search", "Trevalle.Trevalle_Optimal_Base_Unit"),
    ("walk", "Trevalle.Trevalle_Optimal_Base_Unit"),
])
def test_ctrl_c_stops_the_run(subprocess_env, case, entry):
    child = subprocess.run([sys.executable, "-c", CHILD, case], env=subprocess_env,
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1].startswith("interrupted"), child.stdout
    assert entry in child.stdout
