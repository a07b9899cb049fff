"""A daemon thread still inside one of our functions when the interpreter
exits ends as a pure-Python daemon thread does: the process exits with 0.

On POSIX the interpreter ends such a thread, as soon as it asks for the
interpreter lock again, by unwinding its stack; our frames are on that stack.
Each case runs in a child interpreter whose main thread leaves while the
thread works. A sizeable garbage list makes the interpreter's finalization
last long enough for the thread to ask for the lock during it."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import itertools, random, sys, threading, time, types
    import Trevalle
    inf = float("inf")
""")

EPILOGUE = textwrap.dedent("""
    garbage = [[i] for i in range(10**6)]
    threading.Thread(target=work, daemon=True).start()
    time.sleep(float(sys.argv[1]))
""")

CASES = {
    # The lock is offered to other threads, on the clock, while a wheel that
    # never runs interpreter code spins.
    "estimate, C-level wheel": """
        wheel = types.ModuleType("Ratiomill")
        wheel.spin_wheel = itertools.cycle([5, 30, 0, 17, 33, 2, 28]).__next__
        Trevalle.Ratiomill = wheel
        work = lambda: Trevalle.Trevalle_Percentage(1, 100, inf, inf)
    """,
    # The interpreter's loop hands the lock over inside the wheel's code.
    "estimate, Python wheel": """
        sys.setswitchinterval(1e-6)
        wheel = types.ModuleType("Ratiomill")
        wheel.spin_wheel = lambda: random.randint(0, 36)
        Trevalle.Ratiomill = wheel
        work = lambda: Trevalle.Trevalle_Percentage(1, 100, inf, inf)
    """,
    "search": """
        wheel = types.ModuleType("Ratiomill")
        wheel.spin_wheel = itertools.cycle([5, 30, 0, 17, 33, 2, 28]).__next__
        Trevalle.Ratiomill = wheel
        table = types.ModuleType("Wheelkeep")
        table.get_base_units = lambda casino, table, currency: [1] * 1000
        Trevalle.Wheelkeep = table
        work = lambda: Trevalle.Trevalle_Optimal_Base_Unit("c", "t", "EUR", 100, inf, inf)
    """,
    # A live session on the real clock: the thread wakes from time.sleep
    # (0.01 s after every dozen click) into our placement loop.
    "live session": """
        from fake_host import FakeHost
        host = FakeHost()
        host.script("result_check", 5, 20, then=0)
        host.answer("find_best_combination", {1: 1000})
        for name in ("Wheelkeep", "Ratiomill", "Trendpane"):
            setattr(Trevalle, name, getattr(host, name))
        work = lambda: Trevalle.Trevalle_Strategy(
            "Lucky", "T1", "USD", 1, 100, 10, 50, "Conservative", "a@example.com", "v", False)
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_process_exits_cleanly_while_a_thread_is_inside(subprocess_env, case):
    # The live session reads two history results, 0.5 s apart, before its clicks.
    wait = "1.5" if case == "live session" else "0.5"
    env = dict(subprocess_env, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(__file__).parent), subprocess_env["PYTHONPATH"]]))
    script = PRELUDE + textwrap.dedent(CASES[case]) + EPILOGUE
    child = subprocess.run([sys.executable, "-c", script, wait], env=env,
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert "terminate" not in child.stderr


# Eight daemon threads loop over short solves of the exact engine, each of
# which gives up the interpreter lock and takes it back, while the main
# thread leaves: some thread takes the lock back as the exit begins.
SOLVING = textwrap.dedent("""
    import sys, threading, trevalle_exact
    setting = eval(sys.argv[1])
    def work():
        while True:
            trevalle_exact.solve(**setting)
    for _ in range(8):
        threading.Thread(target=work, daemon=True).start()
    garbage = [{} for i in range(10**6)]
""")


@pytest.mark.parametrize("setting", [
    dict(base_unit=1, initial_balance=100, goal=2, max_loss=4),
    # 100 cycle starts: each solve starts three helper threads of its own to
    # carry the cycle's masses, and joins them before it takes the lock back.
    dict(base_unit=1, initial_balance=100, goal=100, max_loss=4, threads=4),
], ids=["one thread", "helper threads"])
def test_process_exits_cleanly_while_threads_solve(subprocess_env, setting):
    pytest.importorskip("trevalle_exact")
    for _ in range(5):  # 30 runs, six at a time
        children = [subprocess.Popen([sys.executable, "-c", SOLVING, repr(setting)], env=subprocess_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(6)]
        for child in children:
            _, err = child.communicate(timeout=60)
            assert child.returncode == 0, err
            assert "terminate" not in err
