"""A step of the stake progression that fails (an arithmetic operation of the
host's own number kind) ends the simulator or the live session at once, and
the traceback entry names the line of that step."""
import pathlib
import traceback

import pytest

import Trevalle
from live_session_helpers import play

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Spin results: 5 is in dozen 1, a win on dozens 1 and 2; a zero loses and,
# in the live session, leaves the dozens backed as they are.
WIN, LOSS = 5, 0


class Refused(Exception):
    pass


def unit_failing(operation, nth):
    """A base unit of 1.0 whose reflected `operation` fails at its nth use."""
    uses = []

    def reflected(self, other):
        uses.append(other)
        if len(uses) == nth:
            raise Refused(operation)
        return getattr(float, operation)(float(self), other)

    return type("Unit", (float,), {operation: reflected})(1.0)


def failing_line(exc, function):
    """The source line at which our entry for `function` points."""
    (ours,) = [e for e in traceback.extract_tb(exc.__traceback__) if e.name == f"Trevalle.{function}"]
    return (ROOT / ours.filename).read_text(encoding="utf-8").splitlines()[ours.lineno - 1]


# Each step after the first stake, reached by a loss and wins.
STEPS = [
    # 2 * base_unit again: the raise after a loss and a win.
    pytest.param("__rmul__", 2, [LOSS, WIN], "n().multiply(n().two(), n().base_unit())", id="raise"),
    # cycle_start + base_unit: the resize test after a raise and a further win.
    pytest.param("__radd__", 1, [LOSS, LOSS, WIN, WIN], "n().add(cycle_start, n().base_unit())",
                 id="resize test"),
]


@pytest.mark.parametrize("operation, nth, spins, step", STEPS)
def test_in_the_simulator(host, operation, nth, spins, step):
    host.script("spin_wheel", *spins, then=LOSS)
    with pytest.raises(Refused) as caught:
        Trevalle.Trevalle_Simulator(unit_failing(operation, nth), 100, 10, 50)
    assert step in failing_line(caught.value, "Trevalle_Simulator")
    assert len(host.calls_to("spin_wheel")) == len(spins)


@pytest.mark.parametrize("operation, nth, spins, step", STEPS)
def test_in_the_live_session(host, clock, operation, nth, spins, step):
    # Two history reads choose dozens 1 and 2; then one result per pass.
    host.script("result_check", 5, 20, *spins, then=LOSS)
    with pytest.raises(Refused) as caught:
        play(base_unit=unit_failing(operation, nth))
    assert step in failing_line(caught.value, "Trevalle_Strategy")
    assert len(host.calls_to("result_check")) == 2 + len(spins)
    assert not host.calls_to("save_data")
