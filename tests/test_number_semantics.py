"""Money arithmetic with the interpreter's number semantics.

Exact ints and floats take a typed path; anything else (here: trivial
subclasses of int and float, whose arithmetic is the interpreter's own)
takes the generic path through the number protocol. The two must agree on
the answer and on the number of spins drawn."""
import math
import random
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import example, given, settings, strategies as st

import Trevalle


class N(int):
    pass


class F(float):
    pass


def generic(x):
    """The same value in a kind the typed path does not take."""
    return F(x) if isinstance(x, float) else N(int(x))


class SpinCap(Exception):
    pass


def run(args, script, cap=3000):
    """(answer or exception, spins drawn) of one session on a cycling script."""
    drawn = 0

    def spin_wheel():
        nonlocal drawn
        if drawn == cap:
            raise SpinCap
        drawn += 1
        return script[(drawn - 1) % len(script)]

    wheel = types.ModuleType("Ratiomill")
    wheel.spin_wheel = spin_wheel
    saved = Trevalle.Ratiomill
    Trevalle.Ratiomill = wheel
    try:
        outcome = Trevalle.Trevalle_Simulator(*args)
    except (SpinCap, ValueError, OverflowError) as exc:
        outcome = type(exc).__name__  # messages show the arguments, which differ in kind
    finally:
        Trevalle.Ratiomill = saved
    return outcome, drawn


TIE_CENTS = [0.125, 100.005, 0.0625, 0.0125, 1.005, 2.675, 0.005, 0.015, 0.035, 1.115]

cents = st.integers(-200_000, 200_000).map(lambda k: k / 100)
ties = st.one_of(st.sampled_from(TIE_CENTS),
                 st.integers(-100_000, 100_000).map(lambda k: k + 0.005),
                 st.integers(-100_000, 100_000).map(lambda k: k / 8))
small_ints = st.integers(-2_000, 2_000)
# Around the size where exact ints leave the typed path (2**50) and where
# doubles stop holding ints exactly (2**53).
big_ints = st.integers(2**49, 2**62).flatmap(lambda v: st.sampled_from([v, -v]))
amounts = st.one_of(cents, ties, small_ints, big_ints, st.booleans(),
                    st.floats(allow_nan=True, allow_infinity=True))
positive_units = st.one_of(st.integers(1, 50), st.sampled_from(TIE_CENTS),
                           st.integers(1, 5000).map(lambda k: k / 100), st.just(True),
                           st.integers(2**44, 2**52))
scripts = st.lists(st.integers(0, 36), min_size=1, max_size=40)


@settings(max_examples=400, deadline=None)
@given(base_unit=st.one_of(positive_units, amounts), initial_balance=amounts, goal=amounts,
       max_loss=amounts, script=scripts)
@example(0.125, 100.005, 10, 50, [5, 30, 7, 0])
@example(0.0625, 0.0125, 1.005, 2.675, [30, 30, 5, 5])
@example(2**40, 0, 1, 1e17, [30] * 600 + [5] * 5)      # hands over in mid-session
@example(2**40, 0, 1, 650.0 * 2**41, [30])
@example(True, 100, 10, 50, [5, 30, 0, 20])
@example(0.05, 100, 10, 50, [30, 30, 5, 5, 5])   # stake 0.1 + raise 0.2: not a rounded value
@example(1, 2**33, 10, 50, [30, 5])
@example(0.01, 8589934591.99, 1, 2**34, [5, 30, 30, 5])
@example(1, 2**60, 10, 50, [30])
def test_typed_and_generic_paths_agree(base_unit, initial_balance, goal, max_loss, script):
    plain = (base_unit, initial_balance, goal, max_loss)
    assert run(plain, script) == run(tuple(generic(x) for x in plain), script)


def test_ints_stay_exact_beyond_doubles():
    """2**60 - 2 is not a double: computed in floats the balance would never
    move and the session would never reach its loss floor."""
    assert run((1, 2**60, 10, 50), [30]) == ("no", 25)
    assert run((1, 2**60 + 1, 10, 50), [30]) == ("no", 25)


@pytest.mark.parametrize("kind", [Fraction, Decimal, int, F, N])
def test_other_number_kinds_follow_the_same_progression(kind):
    # Stakes 2, 2, 2, 6, 6, 12: the loss limit 17.99 stops before the 12.
    args = (kind(1), kind(100), kind(10), kind("17.99") if kind is Decimal else
            kind(Fraction(1799, 100)) if kind is Fraction else 17.99)
    pattern = [30, 0, 5, 36, 20, 7, 7]
    assert run(args, pattern) == ("no", 5)


def test_decimal_and_float_do_not_mix():
    with pytest.raises(TypeError):
        run((Decimal(1), 100.0, 10, 50), [5])
    with pytest.raises(TypeError):
        run((1, Decimal(100), 10.5, 50), [5])


def test_round_is_the_interpreters():
    """round(x, 2) of the session against the builtin, on random and
    adversarial doubles, read through a session that plays no spin: with
    max_loss -inf no stake is affordable, so the answer is "yes" exactly when
    round(initial_balance, 2) >= initial_balance + goal."""
    rng = random.Random(7)
    values = []
    for _ in range(20_000):
        k = rng.randrange(-10**13, 10**13)
        tie = (k + 0.5) / 100
        values += [k / 100, tie, math.nextafter(tie, math.inf), math.nextafter(tie, -math.inf),
                   rng.uniform(-1e6, 1e6), rng.uniform(-1, 1) * 2.0 ** rng.randrange(-10, 53)]
    values += [v * s for v in TIE_CENTS for s in (1, -1)] + [0.004999, 0.005, -0.005,
                                                             2.0**53 / 100 + 0.25, 2.0**52 - 0.5]
    for x in values:
        r = round(x, 2)
        above = math.nextafter(r, math.inf)
        reach, beyond = r - x, above - x
        assert x + reach == r, x
        if x + beyond != above:
            # Too small for a goal that reaches the next double after 0: a
            # result of 0 is told from 0.01 by a target between the two.
            assert r == 0, x
            beyond = 0.0049 - x
        assert Trevalle.Trevalle_Simulator(1, x, reach, -math.inf) == "yes", x
        assert Trevalle.Trevalle_Simulator(1, x, beyond, -math.inf) == "no", x
