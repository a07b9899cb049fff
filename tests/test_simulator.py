"""Trevalle_Simulator: the stake progression of one session, played against
a scripted wheel. Every case uses base_unit 1 and initial_balance 100 unless
it says otherwise; "W" is a spin in dozen 1 or 2, "L" one in dozen 3 or a zero.

The session's inner state is seen through where it stops: the goal test
shows the balance (the session stops at the first balance at or above
initial_balance + goal), and the loss-limit test shows balance and stake
together (a spin is played only while balance >= initial_balance - max_loss
+ stake)."""
import traceback

import pytest

import Trevalle
from fake_host import Raise

WINS = (7, 20, 1, 24, 12, 13)
LOSSES = (30, 0, 25, 36)


def spins(pattern):
    """Spin results for a pattern of "W" and "L", varying over both dozens won."""
    return [WINS[i % len(WINS)] if c == "W" else LOSSES[i % len(LOSSES)]
            for i, c in enumerate(pattern)]


def play(host, pattern, *, then, goal, max_loss=50, base_unit=1, initial_balance=100):
    """Runs one session; returns (answer, number of spins drawn)."""
    after = {"W": 5, "L": 30, None: Raise(AssertionError("spun past the script"))}[then]
    host.script("spin_wheel", *spins(pattern), then=after)
    answer = Trevalle.Trevalle_Simulator(base_unit, initial_balance, goal, max_loss)
    return answer, len(host.calls_to("spin_wheel"))


@pytest.mark.parametrize(
    "pattern, then, goal, max_loss, expected",
    [
        # Balances 101, 102, 103: each win completes a cycle.
        ("WWW", None, 3, 50, ("yes", 3)),
        # Stakes 2, 2, 2, 6, 2; balances 98, 96, 97, 100, 101.
        ("LLWWW", None, 1, 50, ("yes", 5)),
        # ... then a new cycle at 101 with the base stake: nine wins to 110.
        ("LLWWW", "W", 10, 50, ("yes", 14)),
        # The fifth stake was resized to 2: 101 is below 101.5, the next win is not.
        ("LLWWW", "W", 1.5, 50, ("yes", 6)),
        # The fourth spin, at balance 97, stakes 6: the floor 91 admits it, 91.01 does not.
        ("LLWWW", "W", 10, 9, ("yes", 14)),
        ("LLWWW", "W", 10, 8.99, ("no", 3)),
        # Stakes 2, 2, 2, 6, 6, 12, 2; balances 98, 96, 97, 91, 94, 100, 101.
        ("LLWLWWW", None, 1, 50, ("yes", 7)),
        ("LLWLWWW", "W", 1.5, 50, ("yes", 8)),
        # The loss after the raise leaves 6 at balance 91 (floor 85 admits it) ...
        ("LLWLWWW", "W", 10, 15, ("no", 5)),
        ("LLWLWWW", "W", 10, 14.99, ("no", 4)),
        # ... and the next win raises it by 2 * 3 to 12 at balance 94 (floor 82).
        ("LLWLWWW", "W", 10, 18, ("yes", 16)),
        ("LLWLWWW", "W", 10, 17.99, ("no", 5)),
        # A raised stake kept: at balance 65 with stake 24, 65 + 36 = 101 is not
        # above 101, so 24 stays, the next win resizes to 48 and the one after
        # ends at 101. (A resize at 65 would have reached 101 a spin earlier.)
        ("LWLWLLLLLLWW", "W", 1, 1000, ("yes", 14)),
        # A raised stake resized upwards: balance 92 with stake 14 gives
        # 92 + 21 = 113 > 101, so the stake becomes 2 * (100 - 92 + 1) = 18,
        # and the next win ends the cycle at exactly 101.
        ("LWLLLLWW", "W", 1, 1000, ("yes", 9)),
        # The loss floor may be reached exactly: 100 >= 98 + 2 plays, 98 < 98 + 2 stops.
        ("", "L", 10, 2, ("no", 1)),
        ("", "L", 10, 1.99, ("no", 0)),
        # No spin at all.
        ("", None, 0, 50, ("yes", 0)),
        ("", None, 10, 1.5, ("no", 0)),
    ],
)
def test_progression(host, pattern, then, goal, max_loss, expected):
    assert play(host, pattern, then=then, goal=goal, max_loss=max_loss) == expected


@pytest.mark.parametrize("result, wins", [
    (True, True),      # a bool compares as 1
    (5.0, True),
    (24, True),
    (12.5, False),     # between two dozens: no dozen
    (25, False),
    (-1, False),
    (10**30, False),
])
def test_result_kinds(host, result, wins):
    """Only the dozen of the host's result counts, whatever number kind it is."""
    host.script("spin_wheel", result, then=Raise(AssertionError("one spin only")))
    # goal 1: a win ends the session at 101; a loss leaves 98 and floor 99.01
    # (max_loss 0.99 + stake 2) stops it.
    answer = Trevalle.Trevalle_Simulator(1, 100, 1, 2.99)
    assert answer == ("yes" if wins else "no")
    assert len(host.calls_to("spin_wheel")) == 1


def test_answers_are_the_texts(host):
    host.answer("spin_wheel", 5)
    assert Trevalle.Trevalle_Simulator(1, 100, 3, 50) == "yes"
    host.answer("spin_wheel", 30)
    assert Trevalle.Trevalle_Simulator(1, 100, 3, 50) == "no"


def test_keywords_in_any_order(host):
    host.script("spin_wheel", *spins("LLWLWWW"), then=5)
    by_keyword = Trevalle.Trevalle_Simulator(max_loss=17.99, goal=10, initial_balance=100,
                                            base_unit=1)
    assert (by_keyword, len(host.calls_to("spin_wheel"))) == ("no", 5)


def entries(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def test_host_error_ends_the_session(host):
    host.script("spin_wheel", 5, 30, Raise(ConnectionError("table gone")))
    with pytest.raises(ConnectionError, match="table gone") as caught:
        Trevalle.Trevalle_Simulator(1, 100, 10, 50)
    assert len(host.calls_to("spin_wheel")) == 3
    assert "Trevalle.Trevalle_Simulator" in entries(caught.value)


def test_result_without_order_fails_in_get_dozen(host):
    host.script("spin_wheel", None)
    with pytest.raises(TypeError) as caught:
        Trevalle.Trevalle_Simulator(1, 100, 10, 50)
    names = entries(caught.value)
    assert names.index("Trevalle.Trevalle_Simulator") < names.index("Trevalle.get_dozen")


@pytest.mark.parametrize("args", [
    ("1", 100, 10, 50),
    (1, "100", 10, 50),
    (1, 100, None, 50),
    (1, 100, 10, [50]),
])
def test_non_numbers_fail_before_any_spin(host, args):
    with pytest.raises(TypeError) as caught:
        Trevalle.Trevalle_Simulator(*args)
    assert host.calls_to("spin_wheel") == []
    assert "Trevalle.Trevalle_Simulator" in entries(caught.value)


class N(int):
    pass


class F(float):
    pass


@pytest.mark.parametrize("base_unit", [0, -1, 0.001, 0.0024, float("nan"), -0.0,
                                       F(0.001), N(0)])
def test_first_stake_not_above_zero_is_refused(host, base_unit):
    """A stake of 0 (or below) would never move the balance: a session
    without end. It is refused before any spin, on both paths."""
    with pytest.raises(ValueError, match="first stake") as caught:
        Trevalle.Trevalle_Simulator(base_unit, 100, 10, 50)
    assert host.calls_to("spin_wheel") == []
    assert "Trevalle.Trevalle_Simulator" in entries(caught.value)


def test_smallest_stake_above_zero_is_played(host):
    # round(2 * 0.0025, 2) is round(0.005, 2): the double just above 0.005
    # gives 0.01, a stake that the loss limit 0.01 admits exactly once.
    host.script("spin_wheel", 30, then=Raise(AssertionError("one spin only")))
    assert Trevalle.Trevalle_Simulator(0.0025, 100, 10, 0.01) == "no"
    assert len(host.calls_to("spin_wheel")) == 1


def test_rebinding_get_dozen_changes_the_next_spin(host, monkeypatch):
    """The namespace's get_dozen is looked up at every spin: rebinding it in
    the middle of a session changes the very next spin."""
    seen = []

    def always_dozen_one(result):
        seen.append(result)
        return 1

    def wheel():
        if len(host.calls_to("spin_wheel")) == 2:
            monkeypatch.setattr(Trevalle, "get_dozen", always_dozen_one)
        return 30

    host.answer("spin_wheel", wheel)
    # L (own get_dozen), then every spin a win: 98, 99 (raise to 4), 101.
    assert Trevalle.Trevalle_Simulator(1, 100, 1, 50) == "yes"
    assert seen == [30, 30]


@pytest.mark.parametrize("dozen, wins", [(2, True), (2.0, True), (3, False), ("1", False),
                                         (None, False)])
def test_rebound_get_dozen_answer_is_compared_with_1_and_2(host, monkeypatch, dozen, wins):
    monkeypatch.setattr(Trevalle, "get_dozen", lambda result: dozen)
    host.script("spin_wheel", 7, then=Raise(AssertionError("one spin only")))
    assert Trevalle.Trevalle_Simulator(1, 100, 1, 2.99) == ("yes" if wins else "no")


def test_rebinding_the_wheel_takes_effect_at_the_next_spin(host):
    """Both the namespace's Ratiomill and its spin_wheel are looked up at every spin."""
    import types

    drawn = []
    other = types.ModuleType("Ratiomill")

    def other_wheel():
        drawn.append("other module")
        return 5

    other.spin_wheel = other_wheel

    def replacement():
        drawn.append("replacement")
        Trevalle.Ratiomill = other     # the fixture restores Ratiomill
        return 30

    def first():
        drawn.append("first")
        host.Ratiomill.spin_wheel = replacement
        return 30

    host.Ratiomill.spin_wheel = first
    # L, L, then wins: 98, 96, 97 (raise to 6), 100 (resize to 2), 101.
    assert Trevalle.Trevalle_Simulator(1, 100, 1, 50) == "yes"
    assert drawn == ["first", "replacement", "other module", "other module", "other module"]


def test_wheel_that_is_not_a_module_attribute(host, monkeypatch):
    """A Ratiomill that is not a module is asked for spin_wheel the ordinary way each time."""
    class Wheel:
        def __init__(self):
            self.asked = 0

        def __getattr__(self, name):
            self.asked += 1
            return lambda: 5

    wheel = Wheel()
    monkeypatch.setattr(Trevalle, "Ratiomill", wheel)
    assert Trevalle.Trevalle_Simulator(1, 100, 3, 50) == "yes"
    assert wheel.asked == 3


def test_wheel_module_changing_its_class(host, monkeypatch):
    """A module may take a subclass of the module type as its class; a
    property of that subclass then wins over the module's own attribute."""
    import types

    class Rigged(types.ModuleType):
        @property
        def spin_wheel(self):
            return lambda: 30

    host.answer("spin_wheel", 5)
    assert Trevalle.Trevalle_Simulator(1, 100, 1, 2.99) == "yes"   # cached: the module's own
    monkeypatch.setattr(host.Ratiomill, "__class__", Rigged)
    assert Trevalle.Trevalle_Simulator(1, 100, 1, 2.99) == "no"


def test_wheel_module_changing_its_class_during_a_session(host, monkeypatch):
    """The class of the wheel's module counts from the very next spin, even
    though no dict changes: the first spin wins and makes the module's class
    one whose property answers a loss from then on."""
    import types

    class Rigged(types.ModuleType):
        @property
        def spin_wheel(self):
            return lambda: 30

    def first():
        monkeypatch.setattr(host.Ratiomill, "__class__", Rigged)
        return 5

    host.answer("spin_wheel", first)
    # W: 101, a new cycle; L: 99, and 99 < 97.01 + 2 ends it below the goal
    # 102 (the first wheel, spun again, would have won it).
    assert Trevalle.Trevalle_Simulator(1, 100, 2, 2.99) == "no"
    assert len(host.calls_to("spin_wheel")) == 1


def test_missing_wheel_is_a_name_error(host, monkeypatch):
    monkeypatch.delattr(Trevalle, "Ratiomill")
    with pytest.raises(NameError, match="name 'Ratiomill' is not defined"):
        Trevalle.Trevalle_Simulator(1, 100, 3, 50)


def test_count_error():
    with pytest.raises(TypeError, match=r"Trevalle_Simulator\(\) takes exactly 4 positional "
                                        r"arguments \(3 given\)"):
        Trevalle.Trevalle_Simulator(1, 100, 10)
