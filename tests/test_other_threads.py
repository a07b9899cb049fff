"""Other threads of the interpreter keep getting the lock while a long
estimate spins a wheel that never runs interpreter code (the host's user
interface may run on another thread than the estimate).

The main thread of a child interpreter watches the wheel's position while
the estimate runs on another thread: each time the position moved between
two of its looks, the lock went to the estimate and came back. It stops the
estimate after a few such turns; a starved main thread gets none before the
wheel runs out. The switch interval is raised so that the wheel spins
through many looks for Ctrl+C within one interval, as the fastest wheels do
with the default interval."""
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import itertools, operator, sys, threading, types
    import Trevalle

    sys.setswitchinterval(0.05)
    going = set(range(37))
    positions = iter(range(300_000_000))
    spins = map(operator.mod, positions, itertools.repeat(37))
    wheel = types.ModuleType("Ratiomill")
    # Stops (StopIteration) once `going` is emptied, or when it runs out.
    wheel.spin_wheel = itertools.takewhile(going.__contains__, spins).__next__
    Trevalle.Ratiomill = wheel
    inf = float("inf")
    outcome = []

    def estimate():
        try:
            Trevalle.Trevalle_Percentage(1, 100, inf, inf)  # no end but the wheel's
        except StopIteration:
            outcome.append("stopped")

    thread = threading.Thread(target=estimate)
    thread.start()
    left = positions.__length_hint__
    last, turns = left(), 0
    while thread.is_alive() and turns < 3:
        now = left()
        turns += now != last
        last = now
    going.clear()
    thread.join()
    print(outcome, "turns", turns, "spins left", left() > 0)
""")


def test_main_thread_gets_turns_during_an_estimate(subprocess_env):
    child = subprocess.run([sys.executable, "-c", CHILD], env=subprocess_env,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    # Stopped by the main thread, after its turns, with spins still left.
    assert child.stdout.splitlines()[-1] == "['stopped'] turns 3 spins left True", child.stdout
