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


# The commands' long parts, each stopped by Ctrl+C once it has told its
# forecast (the line before its long part starts): the command ends within
# about a second with the shell's status for an interrupt and one line.
COMMANDS = [
    # The bankroll walk: numpy's convolutions over 3,650 sessions (some 10 s, 18 MB).
    (["bankroll", "--units", "0.5", "--bankroll", "20000", "--sessions", "3650"], "the bankroll walk: about"),
    # best's policy iteration (some 4 s).
    (["best", "--balance", "1000", "--goal", "1000", "--max-loss", "1000"], "best: about"),
]


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
@pytest.mark.parametrize("args, told", COMMANDS, ids=["bankroll walk", "best"])
def test_ctrl_c_stops_a_long_command_at_once(tmp_path, args, told):
    import signal
    import time

    from cli_support import Command

    command = Command(tmp_path)
    child = subprocess.Popen(command.argv(args), cwd=tmp_path, env=command.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in child.stderr:
            lines.append(line)
            if told in line:
                break
        assert any(told in line for line in lines), lines
        time.sleep(0.5)  # well into the long part
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 130, err
    assert err == "trevalle: interrupted\n" and out == "", err
    assert took < 2, took  # about a second on a busy machine
