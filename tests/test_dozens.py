"""Spin results and dozen selection: get_dozen, last_two_hit, first_two_dozens, FTW_Dozens."""
import decimal
import fractions
import subprocess
import sys
import traceback

import pytest
from hypothesis import given, strategies as st

import Trevalle
from fake_host import Raise


@pytest.mark.parametrize(
    "result, dozen",
    [
        (0, 0), (1, 1), (12, 1), (13, 2), (24, 2), (25, 3), (36, 3), (37, 0), (-1, 0),
        (12.5, 0), (24.5, 0), (0.5, 0), (1.0, 1), (36.0, 3), (float("nan"), 0), (float("inf"), 0),
        (True, 1), (False, 0), (2**80, 0), (-(2**80), 0),
        (fractions.Fraction(25, 1), 3), (fractions.Fraction(49, 2), 0), (decimal.Decimal("13"), 2),
    ],
)
def test_get_dozen(result, dozen):
    answer = Trevalle.get_dozen(result)
    assert answer == dozen and type(answer) is int


@pytest.mark.parametrize("result", [None, "5", [5]])
def test_get_dozen_of_an_incomparable_value_is_the_comparison_error(result):
    with pytest.raises(TypeError, match="'<=' not supported") as caught:
        Trevalle.get_dozen(result)
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "Trevalle.get_dozen"


def test_get_dozen_evaluates_the_right_bound_only_when_the_left_holds():
    seen = []

    class Probe:
        def __ge__(self, other):  # reflected from `low <= probe`
            seen.append(("low", other))
            return other == 13

        def __le__(self, other):
            seen.append(("high", other))
            return True

    assert Trevalle.get_dozen(Probe()) == 2
    assert seen == [("low", 1), ("low", 13), ("high", 24)]


@pytest.mark.parametrize(
    "history, last_two",
    [
        ([], []), ([0, 0], []), ([2, 2, 0, 2], [2]), ([1, 2, 0, 2, 3, 3], [2, 3]),
        ([3, 1, 1, 0], [3, 1]), ([1, 0, 1, 0, 1], [1]), ([3, 2, 1], [2, 1]), ((1, 2), [1, 2]),
    ],
)
def test_last_two_hit(history, last_two):
    assert Trevalle.last_two_hit(history) == last_two


def test_last_two_hit_compares_as_conditions_do():
    # A NaN differs from itself, also when it is the very same object.
    nan = float("nan")
    assert len(Trevalle.last_two_hit([nan, nan])) == 2


def test_last_two_hit_needs_a_reversible_history():
    with pytest.raises(TypeError, match="not reversible"):
        Trevalle.last_two_hit(iter([1, 2]))


# What a history's __reversed__ may hand back: reversed() passes it on
# unchecked, and the walk must treat it as `for num in reversed(lst)` does
# (through iter(); the outcomes below are that loop's), never as an
# iterator it was not checked to be. Each case runs in a child
# interpreter, since a wrong walk crashes the process.
REVERSED_CHILD = """
import Trevalle

class History:
    def __reversed__(self):
        return ANSWER

try:
    print(repr(Trevalle.last_two_hit(History())))
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("answer, shown", [
    ("[3, 0, 1]", "[1, 3]"),
    ("(2, 2, 0)", "[2]"),
    ("iter([1, 2, 3])", "[2, 1]"),
    ("None", "TypeError 'NoneType' object is not iterable"),
    ("5", "TypeError 'int' object is not iterable"),
])
def test_last_two_hit_walks_what_reversed_hands_back_as_a_for_loop(subprocess_env, answer, shown):
    child = subprocess.run([sys.executable, "-c", REVERSED_CHILD.replace("ANSWER", answer)],
                           env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [shown]


@pytest.mark.parametrize(
    "results, pair",
    [
        ([], [1, 3]), ([0, 0], [1, 3]), ([5, 7], [1, 2]), ([20], [2, 1]), ([30, 0, 31], [3, 1]),
        ([0, 30, 5, 15], [3, 1]), ([13, 14, 2], [2, 1]), ([37, -1, 12.5], [1, 3]), ((x for x in [25, 1]), [3, 1]),
    ],
)
def test_first_two_dozens(results, pair):
    assert Trevalle.first_two_dozens(results) == pair


def test_first_two_dozens_stops_consuming_at_the_second_dozen():
    results = iter([5, 20, 30, 0])
    assert Trevalle.first_two_dozens(results) == [1, 2]
    assert list(results) == [30, 0]


def test_first_two_dozens_doc():
    assert Trevalle.first_two_dozens.__doc__ == "\n".join([
        "",
        "    Returns exactly two dozens:",
        "      - If results contain ≥2 distinct nonzero dozens, returns the first two in order seen.",
        "      - If all nonzero results map to the same dozen, returns [that_dozen, one_other_dozen].",
        "      - If there are no nonzero dozens in results, returns [1, 3] by default.",
        "    ",
    ])


@pytest.mark.parametrize(
    "reads, expected",
    [
        ([5, 0, 7, 20], ([5, 0, 7, 20], [1, 2])),
        ([0] * 13, ([0] * 13, [1, 3])),
        ([30] * 13, ([30] * 13, [3, 1])),
        ([20] * 12 + [36], ([20] * 12 + [36], [2, 3])),
        ([14, 0, 13] + [0] * 10, ([14, 0, 13] + [0] * 10, [2, 1])),
    ],
)
def test_ftw_dozens_reads_until_two_dozens(host, clock, reads, expected):
    host.script("result_check", *reads, then=0)
    assert Trevalle.FTW_Dozens("casino", "table") == expected
    calls = [(c.name, c.args) for c in host.calls]
    assert calls == [
        step
        for k in range(1, len(reads) + 1)
        for step in (("time.sleep", (0.5,)), ("Wheelkeep.result_check", ("casino", "table", k)))
    ]
    assert all(type(c.args[2]) is int for c in host.calls_to("result_check"))


def test_ftw_dozens_never_reads_a_fourteenth_time(host, clock):
    host.answer("result_check", 7)
    assert Trevalle.FTW_Dozens("c", "t") == ([7] * 13, [1, 2])
    assert len(host.calls_to("result_check")) == 13
    assert clock.slept == [0.5] * 13


def test_ftw_dozens_passes_host_errors_on(host, clock):
    host.script("result_check", 5, 0, Raise(ConnectionError("table gone")))
    with pytest.raises(ConnectionError, match="^table gone$") as caught:
        Trevalle.FTW_Dozens("c", "t")
    assert len(host.calls_to("result_check")) == 3
    assert "Trevalle.FTW_Dozens" in [e.name for e in traceback.extract_tb(caught.value.__traceback__)]


def test_ftw_dozens_with_a_result_that_has_no_dozen_comparison(host, clock):
    host.script("result_check", 5, None)
    with pytest.raises(TypeError):
        Trevalle.FTW_Dozens("c", "t")


@given(st.lists(st.integers(min_value=0, max_value=36), min_size=13, max_size=13))
def test_ftw_dozens_agrees_with_first_two_dozens(reads):
    from fake_host import FakeClock, FakeHost

    fake = FakeHost()
    fake.script("result_check", *reads)
    saved = {name: getattr(Trevalle, name) for name in ("Wheelkeep", "time")}
    try:
        Trevalle.Wheelkeep = fake.Wheelkeep
        Trevalle.time = FakeClock()
        results, pair = Trevalle.FTW_Dozens("c", "t")
    finally:
        for name, value in saved.items():
            setattr(Trevalle, name, value)
    assert results == reads[: len(results)]
    assert pair == Trevalle.first_two_dozens(results)
