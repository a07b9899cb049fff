"""How the positional-and-keyword module functions bind their arguments."""
import traceback

import pytest

import Trevalle


def count_error(name, expected, given):
    return f"{name}() takes exactly {expected} positional arguments ({given} given)"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, count_error("FTW_Dozens", 2, 0)),
        (("c",), {}, count_error("FTW_Dozens", 2, 1)),
        (("c", "t", "x"), {}, count_error("FTW_Dozens", 2, 3)),
        # Counted as given: the parameters bound before the first missing one.
        ((), {"casino": "c"}, count_error("FTW_Dozens", 2, 1)),
        ((), {"table": "t"}, count_error("FTW_Dozens", 2, 0)),
        # The missing `table` is found before the keyword is examined.
        (("c",), {"casino": "c"}, count_error("FTW_Dozens", 2, 1)),
        (("c", "t", "x"), {"table": "t"}, count_error("FTW_Dozens", 2, 3)),
        (("c",), {"table": "t", "casino": "c"}, "FTW_Dozens() got multiple values for keyword argument 'casino'"),
        (("c", "t"), {"colour": "red"}, "FTW_Dozens() got an unexpected keyword argument 'colour'"),
        ((), {"casino": "c", "table": "t", "colour": "red"}, "FTW_Dozens() got an unexpected keyword argument 'colour'"),
        # The first offending keyword, in the order given, decides.
        (("c",), {"table": "t", "zz": 1, "casino": "c"}, "FTW_Dozens() got an unexpected keyword argument 'zz'"),
        (("c",), {"table": "t", "casino": "c", "zz": 1}, "FTW_Dozens() got multiple values for keyword argument 'casino'"),
    ],
)
def test_binding_errors(host, clock, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Trevalle.FTW_Dozens(*args, **kwargs)
    assert str(caught.value) == message
    assert host.calls == []
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-1] == "Trevalle.FTW_Dozens"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("c", "t"), {}),
        (("c",), {"table": "t"}),
        ((), {"casino": "c", "table": "t"}),
        ((), {"table": "t", "casino": "c"}),
    ],
)
def test_keywords_bind_like_positions(host, clock, args, kwargs):
    host.script("result_check", 5, 20)
    assert Trevalle.FTW_Dozens(*args, **kwargs) == ([5, 20], [1, 2])
    assert [c.args for c in host.calls_to("result_check")] == [("c", "t", 1), ("c", "t", 2)]


def test_keyword_names_that_are_not_strings_are_refused(host, clock):
    # The interpreter itself may refuse them first; either way no call is made.
    with pytest.raises(TypeError, match="keywords must be strings"):
        Trevalle.FTW_Dozens("c", "t", **{1: 2})
    assert host.calls == []


@pytest.mark.parametrize("function", ["get_dozen", "last_two_hit", "first_two_dozens", "process_data", "read_data_from_file"])
def test_single_argument_functions_take_one_positional(function):
    f = getattr(Trevalle, function)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(1, 2)
    with pytest.raises(TypeError):
        f(result=1)


@pytest.mark.parametrize(
    "function, params",
    [
        ("FTW_Dozens", 2),
        ("Trevalle_Strategy", 11),
        ("Trevalle_Simulator", 4),
        ("Trevalle_Percentage", 4),
        ("Trevalle_Optimal_Base_Unit", 6),
    ],
)
@pytest.mark.parametrize("offset", [-1, 1])
def test_every_function_counts_its_positional_arguments(host, clock, function, params, offset):
    given = params + offset
    with pytest.raises(TypeError) as caught:
        getattr(Trevalle, function)(*range(given))
    assert str(caught.value) == count_error(function, params, given)
    assert host.calls == []
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == f"Trevalle.{function}"
