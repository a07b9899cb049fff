"""Reading the base-unit search: the Wilson interval and the tally of the
simulator's answers per candidate."""
import pytest

from trevalle_sim.figures.estimates import SESSIONS, SimulatorTally, wilson_interval


@pytest.mark.parametrize(
    "percent, low, high",
    [
        (50.0, 49.02, 50.98),
        # No success in n trials: the upper bound is z^2 / (n + z^2).
        (0.0, 0.0, 100 * 1.959963984540054**2 / (SESSIONS + 1.959963984540054**2)),
        (100.0, 100 - 100 * 1.959963984540054**2 / (SESSIONS + 1.959963984540054**2), 100.0),
        (0.01, 0.0018, 0.0566),
    ],
)
def test_wilson_interval(percent, low, high):
    got = wilson_interval(percent)
    assert got == pytest.approx((low, high), abs=0.005)
    assert got[0] <= percent <= got[1]


def test_the_interval_narrows_with_more_trials():
    wide, narrow = wilson_interval(30, n=100), wilson_interval(30, n=SESSIONS)
    assert wide[0] < narrow[0] < 30 < narrow[1] < wide[1]
    with pytest.raises(ValueError):
        wilson_interval(30, n=0)


def scripted_simulator(yes_per_unit):
    """A simulator that answers "yes" for the first yes_per_unit[unit] sessions of each unit."""
    seen = {}

    def simulate(base_unit, initial_balance, goal, max_loss):
        seen[base_unit] = seen.get(base_unit, 0) + 1
        return "yes" if seen[base_unit] <= yes_per_unit[base_unit] else "no"

    return simulate


def run_search(tally, units, calls=SESSIONS):
    for unit in units:
        for _ in range(calls):
            tally(unit, 100, 10, 50)


def test_the_tally_reads_one_estimate_per_candidate_and_passes_answers_on():
    events = []
    tally = SimulatorTally(scripted_simulator({1: 5234, 2: 1, 5: 0}), [1, 2, 5],
                           on_start=lambda i: events.append(("start", i)),
                           on_progress=lambda i, done: events.append((i, done)), progress_every=5000)
    assert tally(1, 100, 10, 50) == "yes"
    run_search(tally, [1], SESSIONS - 1)
    run_search(tally, [2, 5])
    assert tally.estimates() == [52.34, 0.01, 0.0]
    assert events == [("start", 0), (0, 5000), (0, 10000), ("start", 1), (1, 5000), (1, 10000),
                      ("start", 2), (2, 5000), (2, 10000)]


@pytest.mark.parametrize(
    "candidates, units, calls",
    [
        ([1], [1, 2], SESSIONS),  # an estimate more than expected
        ([1, 2], [1], SESSIONS),  # one missing
        ([1], [1], SESSIONS - 1),  # one cut short
        ([1, 2], [2, 1], SESSIONS),  # another order than the host's
    ],
)
def test_the_tally_gives_no_estimates_when_the_calls_do_not_add_up(candidates, units, calls):
    tally = SimulatorTally(scripted_simulator({1: 10, 2: 20}), candidates)
    run_search(tally, units, calls)
    assert tally.estimates() is None


def test_the_tally_notices_a_base_unit_changing_inside_an_estimate():
    tally = SimulatorTally(scripted_simulator({1: 0, 2: 0}), [1])
    run_search(tally, [1], SESSIONS // 2)
    run_search(tally, [2], SESSIONS // 2)
    assert tally.calls == SESSIONS and tally.estimates() is None
