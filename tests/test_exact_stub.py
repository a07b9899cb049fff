"""The exact engine's stub (stubs/trevalle_exact.pyi, installed beside the
module) against the engine: the functions and attributes it declares, the
answers' TypedDicts against FIGURES, the parameters and the choices of rule,
wheel and method against the functions' own, and a caller's code accepted by
strict type checkers."""
import ast
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import types

import pytest

import trevalle_exact

INSTALLED = pathlib.Path(trevalle_exact.__file__).with_name("trevalle_exact.pyi")
COMMITTED = pathlib.Path(__file__).resolve().parents[1] / "stubs" / "trevalle_exact.pyi"
STUB = COMMITTED if COMMITTED.is_file() else INSTALLED
pytestmark = pytest.mark.skipif(not STUB.is_file(), reason="needs the stub")

# The type of each kind of figure.
TYPE_OF_KIND = {"chance": "float", "expectation": "float", "conditional": "float | None",
                "length": "int | None", "stake": "float | None", "count": "int", "check": "float"}
SETTING = dict(base_unit=1, initial_balance=10, goal=3, max_loss=6)


def stub_nodes():
    return {node.name: node for node in ast.parse(STUB.read_text()).body
            if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def stub_aliases():
    """The stub's type aliases, `_Rule = Literal[...]`, as name: the values."""
    return {node.targets[0].id: ast.literal_eval(node.value.slice) for node in ast.parse(STUB.read_text()).body
            if isinstance(node, ast.Assign) and ast.unparse(node.value).startswith("Literal[")}


def typed_dict_fields(name):
    return [(item.target.id, ast.unparse(item.annotation)) for item in stub_nodes()[name].body
            if isinstance(item, ast.AnnAssign)]


def test_the_stub_declares_every_function_and_attribute_and_nothing_else():
    functions = {name for name, value in vars(trevalle_exact).items() if isinstance(value, types.BuiltinFunctionType)}
    declared = {name for name, node in stub_nodes().items() if isinstance(node, ast.FunctionDef)}
    assert declared == functions
    attributes = {node.target.id for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.AnnAssign)}
    assert attributes == {name for name in vars(trevalle_exact)
                          if name not in functions and name != "SettingTooLarge"
                          and (name in ("__version__", "__test__") or not name.startswith("__"))}
    assert issubclass(trevalle_exact.SettingTooLarge, ValueError)
    assert [base.id for base in stub_nodes()["SettingTooLarge"].bases] == ["ValueError"]


def test_the_answer_of_solve_is_typed_by_the_kinds_of_figures():
    assert typed_dict_fields("Figures") == [(name, TYPE_OF_KIND[kind]) for name, kind, _ in trevalle_exact.FIGURES]
    answer = trevalle_exact.solve(**SETTING)
    assert list(answer) == [name for name, _, _ in trevalle_exact.FIGURES]
    assert typed_dict_fields("Size") == [("states", "int"), ("bytes", "int"), ("work", "int"),
                                         ("seconds", "float"), ("threads", "int")]
    assert list(trevalle_exact.estimate_size(**SETTING)) == ["states", "bytes", "work", "seconds", "threads"]
    assert typed_dict_fields("Distribution") == [("net", "list[float]"), ("probability", "list[float]")]
    assert list(trevalle_exact.distribution(**SETTING)) == ["net", "probability"]
    assert typed_dict_fields("Sizes") == [("held", "int"), ("recorded", "int"), ("metered", "int"),
                                          ("work", "int")]
    assert list(trevalle_exact._sizes("auto", **SETTING)) == ["held", "recorded", "metered", "work"]
    assert [name for name, _ in typed_dict_fields("Flat")] == list(trevalle_exact.flat(**SETTING))
    best = trevalle_exact.best(initial_balance=10, goal=3, max_loss=6, grid=1)
    assert [name for name, _ in typed_dict_fields("Best")] == list(best)


@pytest.mark.parametrize("function", ["solve", "distribution", "flat", "best", "estimate_size", "_solve_with",
                                      "_held_states", "_sizes"])
def test_stub_parameters_are_the_functions_own(function):
    declared = stub_nodes()[function].args
    assert not declared.args and declared.vararg is None and declared.kwarg is None
    written = [(a.arg, inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.empty) for a in declared.posonlyargs]
    written += [(a.arg, inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty if d is None else ast.literal_eval(d))
                for a, d in zip(declared.kwonlyargs, declared.kw_defaults)]
    actual = inspect.signature(getattr(trevalle_exact, function)).parameters.values()
    assert written == [(p.name, p.kind, p.default) for p in actual]


@pytest.mark.parametrize("alias, argument, call", [
    ("_Rule", "rule", lambda **a: trevalle_exact.solve(**SETTING, **a)),
    ("_Wheel", "wheel", lambda **a: trevalle_exact.solve(**SETTING, **a)),
    ("_Method", "method", lambda method: trevalle_exact._solve_with(method, **SETTING)),
    ("_Bet", "bets", lambda bets: trevalle_exact.best(initial_balance=10, goal=3, max_loss=6, grid=1, bets=[bets])),
])
def test_the_literal_choices_are_the_ones_the_engine_takes(alias, argument, call):
    with pytest.raises(ValueError) as refused:
        call(**{argument: "none of them"})
    listed = re.match(rf"{argument} must be (.*), got 'none of them'$", str(refused.value)).group(1)
    assert stub_aliases()[alias] == tuple(re.findall(r"'([^']*)'", listed))
    for choice in stub_aliases()[alias]:
        call(**{argument: choice})


CALLER = '''
import trevalle_exact

figures = trevalle_exact.solve(base_unit=1, initial_balance=100, goal=10, max_loss=50, rule="Conservative",
                               wheel="american", max_dozen=None, max_states=10**6, threads=None)
chance: float = figures["p_goal"]
given: float | None = figures["expected_final_balance_given_goal"]
median: int | None = figures["spins_median"]
size = trevalle_exact.estimate_size(base_unit=0.5, initial_balance=200, goal=20, max_loss=100)
held: int = size["states"] + size["bytes"] + figures["states"]
names: list[str] = [name for name, _, _ in trevalle_exact.FIGURES]
try:
    trevalle_exact.solve(base_unit=1, initial_balance=100, goal=10, max_loss=50)
except trevalle_exact.SettingTooLarge as error:
    needed: int = error.states + error.bytes
    ran_out: bool = error.out_of_memory
'''

WRONG = 'import trevalle_exact\nx: str = trevalle_exact.solve(base_unit=1, initial_balance=1, goal=1, max_loss=1)["p_goal"]\n'


@pytest.mark.parametrize("checker", [
    [sys.executable, "-m", "mypy", "--strict", "--no-incremental"],
    ["pyright", "--pythonpath", sys.executable],
], ids=["mypy", "pyright"])
def test_strict_type_checkers_accept_a_callers_code_and_catch_a_wrong_type(tmp_path, checker):
    if checker[0] == "pyright":
        found = shutil.which("pyright", path=os.pathsep.join([os.path.dirname(sys.executable),
                                                               os.environ.get("PATH", "")]))
        if found is None:
            pytest.skip("pyright is not installed")
        checker = [found] + checker[1:]
        (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    else:
        pytest.importorskip("mypy")
    (tmp_path / "caller.py").write_text(CALLER)
    (tmp_path / "wrong.py").write_text(WRONG)
    for name, accepted in [("caller.py", True), ("wrong.py", False)]:
        done = subprocess.run(checker + [name], cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert (done.returncode == 0) == accepted, done.stdout + done.stderr
