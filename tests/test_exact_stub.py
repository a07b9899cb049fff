"""The exact engine's stub, written by the build, against the engine: the
answers' TypedDicts against FIGURES, the parameters against the functions'
own signatures, and a caller's code accepted by strict type checkers."""
import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import trevalle_exact

STUB = pathlib.Path(trevalle_exact.__file__).with_name("trevalle_exact.pyi")
pytestmark = pytest.mark.skipif(not STUB.is_file(), reason="needs the installed stub")

# The type of each kind of figure.
TYPE_OF_KIND = {"chance": "float", "expectation": "float", "conditional": "float | None",
                "length": "int | None", "count": "int", "check": "float"}


def stub_nodes():
    return {node.name: node for node in ast.parse(STUB.read_text()).body
            if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def typed_dict_fields(name):
    return [(item.target.id, ast.unparse(item.annotation)) for item in stub_nodes()[name].body
            if isinstance(item, ast.AnnAssign)]


def test_the_answer_of_solve_is_typed_by_the_kinds_of_figures():
    assert typed_dict_fields("Figures") == [(name, TYPE_OF_KIND[kind]) for name, kind, _ in trevalle_exact.FIGURES]
    answer = trevalle_exact.solve(base_unit=1, initial_balance=10, goal=3, max_loss=6)
    assert list(answer) == [name for name, _, _ in trevalle_exact.FIGURES]
    assert typed_dict_fields("Size") == [("states", "int"), ("bytes", "int")]
    assert set(trevalle_exact.estimate_size(base_unit=1, initial_balance=10, goal=3, max_loss=6)) == {"states", "bytes"}


@pytest.mark.parametrize("function", ["solve", "estimate_size"])
def test_stub_parameters_are_the_functions_own(function):
    declared = stub_nodes()[function].args
    actual = inspect.signature(getattr(trevalle_exact, function)).parameters.values()
    assert not declared.args and not declared.posonlyargs
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in actual)
    defaults = [None if d is None else ast.literal_eval(d) for d in declared.kw_defaults]
    assert [(a.arg, d) for a, d in zip(declared.kwonlyargs, defaults)] == \
        [(p.name, None if p.default is inspect.Parameter.empty else p.default) for p in actual]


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
