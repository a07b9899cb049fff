"""Failures during a live session: whatever fails ends the session at once,
unchanged, with our traceback entry and without storing or reporting; host
answers of the wrong shape are refused with errors that name them."""
import pathlib
import traceback

import pytest

import Trevalle
from fake_host import FakeClock, FakeHost
from live_session_helpers import fix_date, play

ROOT = pathlib.Path(__file__).resolve().parent.parent
CLICKS = ("Wheelkeep.click_at_base_unit", "Wheelkeep.click_on_twelve", "Wheelkeep.click_at_double")
CLOSING = ("Wheelkeep.save_balance", "Wheelkeep.save_data", "Wheelkeep.send_email", "window.run")


class HostDown(Exception):
    pass


def script_full_session(host):
    """A session that makes every kind of call: the wait condition, the
    window, history reads, a chip-count placement, a step placement with a
    double, a loss, a win, and the closing (Lost at 99.0)."""
    host.script("is_light", True, False)
    host.script("result_check", 5, 20, 0, 5)
    host.script("optimize_bet_placement", "Old way", ([1], [1]), ([1], [1]))
    host.answer("find_best_combination", {1: 1})


FULL_SESSION_ARGS = dict(max_loss=4, liveStats=True)


def full_session_calls():
    with pytest.MonkeyPatch.context() as mp:
        host = FakeHost()
        for name in ("Wheelkeep", "Ratiomill", "Trendpane"):
            mp.setattr(Trevalle, name, getattr(host, name))
        mp.setattr(Trevalle, "time", FakeClock(host.calls))
        fix_date(mp)
        script_full_session(host)
        play(**FULL_SESSION_ARGS)
        return list(host.calls)


FULL_SESSION = full_session_calls()


def our_entry(exc):
    """The session's one traceback entry."""
    ours = [f for f in traceback.extract_tb(exc.__traceback__) if f.name == "Trevalle.Trevalle_Strategy"]
    assert len(ours) == 1, ours
    return ours[0]


def our_entry_is_on(exc):
    return our_entry(exc) is not None


def entry_is_in_placement(exc):
    """A fault of a placement plan is reported where the placement meets it."""
    return pathlib.PurePath(our_entry(exc).filename).name == "bet_placement.cpp"


def named_statement(entry):
    """The source the entry points at: its line, and the statement before it
    (a call and the test of its answer may stand on lines of their own)."""
    lines = (ROOT / entry.filename).read_text(encoding="utf-8").splitlines()
    first = entry.lineno - 2
    while first > 0 and not lines[first - 1].rstrip().endswith((";", "{", "}")):
        first -= 1
    return "\n".join(lines[first:entry.lineno])


# The function of strategy/host.hpp behind each recorded call, where its name
# differs.
WRAPPER = {"Trendpane.Trendpane": "open_stats_window", "time.time": "now"}


def test_full_session_makes_every_kind_of_call():
    names = {c.name for c in FULL_SESSION}
    assert {"Wheelkeep.mute", "Wheelkeep.speak_message", "Wheelkeep.find_best_combination",
            "Trendpane.Trendpane", "window.keep_alive", "time.sleep", *CLICKS, *CLOSING} <= names
    assert FULL_SESSION[-1].name == "window.run"


@pytest.mark.parametrize("position", range(len(FULL_SESSION)),
                         ids=[f"{i}-{c.name}" for i, c in enumerate(FULL_SESSION)])
def test_a_failing_call_ends_the_session_there(host, clock, monkeypatch, position):
    fix_date(monkeypatch)
    script_full_session(host)
    boom = HostDown(f"down at {position}")
    host.fail_call(position, boom)

    with pytest.raises(HostDown) as caught:
        play(**FULL_SESSION_ARGS)

    assert caught.value is boom and caught.value.args == (f"down at {position}",)
    # The entry names the statement that made the failing call, not the
    # stage of the session it happened in.
    statement = named_statement(our_entry(caught.value))
    name = FULL_SESSION[position].name
    wrapper = WRAPPER.get(name, name.rpartition(".")[2])
    assert wrapper in statement, statement
    # Nothing after the failing call: no storing, no report, no window run.
    assert host.calls == FULL_SESSION[:position + 1]


@pytest.mark.parametrize("name", ["get_dozen", "last_two_hit", "datetime"])
def test_a_failing_module_level_name_ends_the_session(host, clock, monkeypatch, name):
    # The session reaches these through the namespace; a rebound one that
    # fails stops it like a host call does.
    def fails(*args):
        raise HostDown(name)

    fails.now = fails
    monkeypatch.setattr(Trevalle, name, fails)
    script_full_session(host)
    with pytest.raises(HostDown) as caught:
        play(**FULL_SESSION_ARGS)
    assert caught.value.args == (name,) and our_entry_is_on(caught.value)
    assert not set(CLOSING) & set(host.names())


def test_settings_folder_that_cannot_be_made_fails_before_the_table(host, clock, monkeypatch,
                                                                   tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("APPDATA", str(blocker))
    with pytest.raises(OSError) as caught:
        play(number=0)
    assert our_entry_is_on(caught.value)
    assert host.calls == []


def explained(exc):
    """The text a traceback shows for `exc`: its message and its notes."""
    return "\n".join([str(exc), *getattr(exc, "__notes__", [])])


@pytest.mark.parametrize("answer, error, message", [
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ([0, 0, 0], IndexError, "list index out of range"),
    ({}, KeyError, "5"),
])
def test_max_bets_of_the_wrong_shape(host, clock, answer, error, message):
    host.answer("max_bets", answer)
    with pytest.raises(error) as caught:
        play()
    # The interpreter's own error, explained by a note that names the answer.
    assert str(caught.value) == message
    (note,) = caught.value.__notes__
    assert "max_bets" in note and "expected the table's limits" in note and repr(answer) in note
    assert our_entry_is_on(caught.value)
    assert host.names() == ["Wheelkeep.max_bets"]


@pytest.mark.parametrize("limit", ["1000", None])
def test_a_limit_that_is_not_comparable_fails_the_first_loop_test(host, clock, limit):
    host.answer("max_bets", [0, 0, 0, 0, 0, limit])
    with pytest.raises(TypeError, match="'<=' not supported") as caught:
        play()
    assert our_entry_is_on(caught.value)
    assert host.names() == ["Wheelkeep.max_bets", "Wheelkeep.is_light"]


class HostIndexError(IndexError):
    pass


class HostKeyError(KeyError):
    pass


class HostMissing(AttributeError):
    pass


class Raising:
    """A host object whose every item lookup and attribute raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, key):
        raise self.exc

    def __len__(self):
        return 1

    def __getattr__(self, name):
        raise self.exc

    def __repr__(self):
        return "<host object>"


@pytest.mark.parametrize("exc", [HostIndexError("no limits yet"), HostKeyError("limits")])
def test_the_host_s_own_error_of_max_bets_reaches_the_caller_itself(host, clock, exc):
    host.answer("max_bets", Raising(exc))
    with pytest.raises(type(exc)) as caught:
        play()
    assert caught.value is exc
    assert caught.value.__cause__ is None
    assert "max_bets(casino, table) answered <host object>" in caught.value.__notes__[0]


@pytest.mark.parametrize("answers, exc, notes", [
    # bets[i] fails as the plain loop's would: nothing to explain.
    (lambda exc: {"optimize_bet_placement": (Raising(exc), [1])}, HostIndexError("bets gone"), 0),
    (lambda exc: {"optimize_bet_placement": ([1], Raising(exc))}, HostIndexError("doubles gone"), 1),
    (lambda exc: {"optimize_bet_placement": "Old way", "find_best_combination": Raising(exc)},
     HostMissing("items"), 1),
], ids=["bets of a step plan", "doubles of a step plan", "items of a chip-count plan"])
def test_the_host_s_own_error_of_a_plan_reaches_the_caller_itself(host, clock, answers, exc, notes):
    for name, answer in answers(exc).items():
        host.answer(name, answer)
    host.script("result_check", 5, 20)
    with pytest.raises(type(exc)) as caught:
        play()
    assert caught.value is exc
    assert str(caught.value) == str(exc) and caught.value.__cause__ is None
    explanations = getattr(caught.value, "__notes__", [])
    assert len(explanations) == notes and all("answered" in note for note in explanations)
    assert entry_is_in_placement(caught.value)


# Each plan with the clicks made before the walk reaches its fault: those
# stay on the table, and the session ends without its closing steps.
CHIP = "Wheelkeep.click_at_base_unit"
DOZEN = "Wheelkeep.click_on_twelve"
DOUBLE = "Wheelkeep.click_at_double"


@pytest.mark.parametrize("plan, error, words, clicks", [
    (5, TypeError, 'expected "Old way" or the two sequences', []),
    (([1],), ValueError, "not fewer items", []),
    (([1], [1], [1]), ValueError, "not more items", []),
    ((5, [1]), TypeError, "must be sequences", []),
    (([1, 1], [1]), IndexError, "list index out of range; no double count for bet 2 of 2",
     [CHIP, DOZEN, DOZEN, DOUBLE, CHIP, DOZEN, DOZEN]),
    (([1], [1.5]), TypeError, "is not a whole number", [CHIP, DOZEN, DOZEN]),
    (([0], [2.0]), TypeError, "is not a whole number", []),
    (([1, 1], [0, "2"]), TypeError, "is not a whole number", [CHIP, DOZEN, DOZEN, CHIP, DOZEN, DOZEN]),
])
def test_step_plan_of_the_wrong_shape_raises_where_it_is_reached(host, clock, plan, error, words, clicks):
    host.script("result_check", 5, 20)
    host.answer("optimize_bet_placement", plan)
    with pytest.raises(error) as caught:
        play()
    text = explained(caught.value).replace("\n", "; ")
    assert "optimize_bet_placement" in text and all(w in text for w in words.split("; "))
    assert entry_is_in_placement(caught.value)
    assert host.names().count("Wheelkeep.optimize_bet_placement") == 2
    assert [n for n in host.names() if n in CLICKS] == clicks
    assert not set(CLOSING) & set(host.names())


class ItemsOf:
    """A host mapping whose items() gives `items` as they are."""

    def __init__(self, *items):
        self._items = items

    def items(self):
        return list(self._items)

    def __repr__(self):
        return f"ItemsOf{self._items!r}"


@pytest.mark.parametrize("plan, error, words, clicks", [
    # Not a mapping: the interpreter's own AttributeError, with a note.
    ([1, 2], AttributeError, "expected a mapping of chip value to whole count", []),
    ("Old way", AttributeError, "expected a mapping of chip value to whole count", []),
    ({1: 1.5}, TypeError, "the count 1.5 of chip 1 is not a whole number", [CHIP]),
    ({1: "2"}, TypeError, "the count '2' of chip 1 is not a whole number", [CHIP]),
    ({1: 1, 5: 0.5}, TypeError, "the count 0.5 of chip 5 is not a whole number",
     [CHIP, DOZEN, DOZEN, CHIP]),
    # Items that do not unpack into chip and count fail as unpacking does.
    (ItemsOf((1, 1), (1, 1, 1)), ValueError, "expected a mapping of chip value to whole count",
     [CHIP, DOZEN, DOZEN]),
    (ItemsOf((1,)), ValueError, "expected a mapping of chip value to whole count", []),
    (ItemsOf(5), TypeError, "expected a mapping of chip value to whole count", []),
])
def test_chip_count_plan_of_the_wrong_shape_raises_where_it_is_reached(host, clock, plan, error, words,
                                                                      clicks):
    host.script("result_check", 5, 20)
    host.answer("find_best_combination", plan)
    with pytest.raises(error) as caught:
        play()
    text = explained(caught.value)
    assert "find_best_combination" in text and words in text
    assert entry_is_in_placement(caught.value)
    assert [n for n in host.names() if n in CLICKS] == clicks
    assert not set(CLOSING) & set(host.names())


def plain_error(statement, **names):
    """The exception that the plain Python statement raises with `names`."""
    with pytest.raises(Exception) as caught:
        exec(statement, {}, dict(names))
    return caught.value


# Each plan with the plain statement whose interpreter error it must give:
# the shape is explained by a note, the error itself is the interpreter's.
@pytest.mark.parametrize("method, plan, statement", [
    ("optimize_bet_placement", 5, "bets, doubles = plan"),
    ("optimize_bet_placement", ([1],), "bets, doubles = plan"),
    ("optimize_bet_placement", ([1], [1], [1]), "bets, doubles = plan"),
    ("optimize_bet_placement", (5, [1]), "len(plan[0])"),
    ("optimize_bet_placement", ([1], [1.5]), "range(plan[1][0])"),
    ("optimize_bet_placement", ([0], ["2"]), "range(plan[1][0])"),
    ("find_best_combination", {1: 1.5}, "range(plan[1])"),
    ("find_best_combination", ItemsOf((1, 1, 1)), "chip, count = plan.items()[0]"),
    ("find_best_combination", ItemsOf((1,)), "chip, count = plan.items()[0]"),
    ("find_best_combination", ItemsOf(5), "chip, count = plan.items()[0]"),
])
def test_plan_of_the_wrong_shape_fails_with_the_interpreter_s_own_error(host, clock, method, plan,
                                                                       statement):
    expected = plain_error(statement, plan=plan)
    host.script("result_check", 5, 20)
    if method == "find_best_combination":
        host.answer("optimize_bet_placement", "Old way")
    host.answer(method, plan)
    with pytest.raises(type(expected)) as caught:
        play()
    assert type(caught.value) is type(expected) and str(caught.value) == str(expected)
    (note,) = caught.value.__notes__
    assert note.startswith(f"{method} answered {plan!r}")


def test_error_raised_while_reading_a_plan_passes_unchanged(host, clock):
    # Only shapes are explained; an error of the host's own objects is its own.
    class Plan:
        def __iter__(self):
            raise HostDown("plan")

    host.answer("optimize_bet_placement", Plan())
    host.script("result_check", 5, 20)
    with pytest.raises(HostDown, match="plan") as caught:
        play()
    assert entry_is_in_placement(caught.value)
