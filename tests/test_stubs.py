"""The type stubs of the two modules against the modules themselves, and
`trevalle_sim` type-checked against the stubs.

The modules' functions are built-in functions without text signatures, so
`inspect.signature` cannot read them; the stubs are the only place where
their parameters are written down. The binder reports parameter names in its
errors, which lets us hold each stub's parameter list against the real one
without running a function's body."""
import ast
import importlib.util
import pathlib
import subprocess
import sys
import types

import pytest

import Add_strategy_Trevalle
import Trevalle

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "stubs"
MODULES = {"Trevalle": Trevalle, "Add_strategy_Trevalle": Add_strategy_Trevalle}

pytestmark = pytest.mark.skipif(not STUBS.is_dir(), reason="needs the source tree")


def stub(name: str) -> ast.Module:
    return ast.parse((STUBS / f"{name}.pyi").read_text())


def stub_functions(name: str) -> dict[str, ast.arguments]:
    return {node.name: node.args for node in stub(name).body if isinstance(node, ast.FunctionDef)}


def stub_attributes(name: str) -> set[str]:
    names = set()
    for node in stub(name).body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only `import x as x` re-exports a name from a stub.
            names.update(alias.asname for alias in node.names if alias.asname == alias.name.rpartition(".")[2])
    return names


def module_functions(module) -> set[str]:
    return {name for name, value in vars(module).items()
            if isinstance(value, types.BuiltinFunctionType) and value.__module__ == module.__name__}


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_declares_every_function_and_attribute_and_nothing_else(name):
    module = MODULES[name]
    assert set(stub_functions(name)) == module_functions(module)
    public = {n for n, value in vars(module).items()
              if not (n.startswith("__") and n != "__test__") and n not in module_functions(module)}
    assert stub_attributes(name) == public


FUNCTIONS = [(name, function) for name in MODULES for function in stub_functions(name)]


@pytest.mark.parametrize("name, function", FUNCTIONS)
def test_stub_parameters_are_the_ones_the_function_binds(name, function):
    args = stub_functions(name)[function]
    call = getattr(MODULES[name], function)
    if args.posonlyargs:
        # One positional-only parameter: the interpreter's one-argument convention.
        assert len(args.posonlyargs) == 1 and not args.args and not args.kwonlyargs
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            call(**{args.posonlyargs[0].arg: 0})
        with pytest.raises(TypeError, match="takes exactly one argument"):
            call(0, 0)
        return
    assert not args.kwonlyargs and not args.defaults and args.vararg is None and args.kwarg is None
    names = [a.arg for a in args.args]
    # Every declared name is taken, and nothing is missing: the one error left
    # is the name that no parameter has.
    with pytest.raises(TypeError) as error:
        call(**dict.fromkeys(names), no_such_parameter=None)
    assert str(error.value) == f"{function}() got an unexpected keyword argument 'no_such_parameter'"
    # The order: with the first p given by position, the p-th name again as a
    # keyword is the one given twice.
    for p in range(1, len(names) + 1):
        with pytest.raises(TypeError) as error:
            call(*[None] * p, **dict.fromkeys(names[p:]), **{names[p - 1]: None})
        assert str(error.value) == f"{function}() got multiple values for keyword argument '{names[p - 1]}'"


def test_trevalle_sim_type_checks_against_the_stubs(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (the test extra brings it)")
    # The configuration in pyproject.toml: trevalle_sim, with the stubs on mypy's path, strictly.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path)], cwd=ROOT,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
