"""The module object, its namespace, name lookup and traceback entries (the loader
behaviour of both modules is in test_module_loading.py)."""
import builtins
import pathlib
import subprocess
import sys
import textwrap
import traceback

import pytest

import Trevalle

ROOT = pathlib.Path(__file__).resolve().parents[1]


def line_of(path, text):
    """The line of `path` (in the source tree) that holds `text`, the one place it does."""
    source = ROOT / path
    if not source.is_file():
        pytest.skip("needs the source tree")
    (found,) = [n for n, line in enumerate(source.read_text().splitlines(), 1) if text in line]
    return found

FUNCTIONS_IN_ORDER = [
    "read_data_from_file", "process_data", "get_dozen", "last_two_hit",
    "first_two_dozens", "FTW_Dozens", "Trevalle_Strategy", "Trevalle_Simulator",
    "Trevalle_Percentage", "Trevalle_Optimal_Base_Unit",
]


def test_functions_are_builtins_bound_in_table_order(subprocess_env):
    # In a fresh interpreter: tests here delete and restore names, which
    # moves them to the end of the namespace.
    child = run_child("""
        import types, Trevalle
        print(" ".join(name for name, value in vars(Trevalle).items()
                       if isinstance(value, types.BuiltinFunctionType)))
    """, subprocess_env)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == FUNCTIONS_IN_ORDER
    for name in FUNCTIONS_IN_ORDER:
        function = getattr(Trevalle, name)
        assert function.__module__ == "Trevalle"
        assert function.__self__ is None
        assert function.__text_signature__ is None


def test_namespace_after_start_up():
    namespace = vars(Trevalle)
    assert namespace["__builtins__"] is builtins
    assert namespace["__test__"] == {}
    assert namespace["__doc__"] is None
    assert namespace["__file__"] == Trevalle.__spec__.origin
    assert namespace["__loader__"] is Trevalle.__spec__.loader
    assert "__path__" not in namespace
    import datetime, json, os, time  # noqa: E401
    assert namespace["datetime"] is datetime.datetime
    for module in (json, os, time):
        assert namespace[module.__name__] is module
    assert sys.modules["Trevalle"] is Trevalle


def test_only_first_two_dozens_has_a_docstring():
    for name in FUNCTIONS_IN_ORDER:
        if name != "first_two_dozens":
            assert getattr(Trevalle, name).__doc__ is None


def test_traceback_entry_sits_between_caller_and_callee(monkeypatch):
    def exploding(item):
        raise LookupError("host says no")

    monkeypatch.setattr(Trevalle, "get_dozen", exploding)
    with pytest.raises(LookupError, match="^host says no$") as caught:
        Trevalle.first_two_dozens([5])
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-2:] == ["Trevalle.first_two_dozens", "exploding"]
    ours = traceback.extract_tb(caught.value.__traceback__)[-2]
    # The failing statement itself, with a `/` whatever the compiler wrote.
    assert (ours.filename, ours.lineno) == \
        ("strategy/dozens.cpp", line_of("strategy/dozens.cpp", "Ref dz = calls::get_dozen(item.get());") + 1)


def test_rebinding_in_the_namespace_takes_effect_at_the_next_use(monkeypatch):
    assert Trevalle.first_two_dozens([5, 20]) == [1, 2]
    monkeypatch.setattr(Trevalle, "get_dozen", lambda item: 3 if item == 5 else 1)
    assert Trevalle.first_two_dozens([5, 20]) == [3, 1]


def test_a_deleted_name_is_a_name_error(monkeypatch):
    monkeypatch.delattr(Trevalle, "get_dozen")
    with pytest.raises(NameError, match="^name 'get_dozen' is not defined$") as caught:
        Trevalle.first_two_dozens([5])
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "Trevalle.first_two_dozens"


def test_a_name_missing_from_the_namespace_is_found_in_builtins(monkeypatch):
    monkeypatch.delattr(Trevalle, "get_dozen")
    monkeypatch.setattr(builtins, "get_dozen", lambda item: 2, raising=False)
    assert Trevalle.first_two_dozens([5]) == [2, 1]


def test_builtins_resolved_at_start_up_ignore_later_replacement(monkeypatch):
    monkeypatch.setattr(builtins, "min", lambda *a: 99)
    monkeypatch.setattr(builtins, "reversed", lambda seq: iter(seq))
    assert Trevalle.first_two_dozens([20]) == [2, 1]
    assert Trevalle.last_two_hit([1, 2, 3]) == [2, 3]


def run_child(code, env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


# The modules that the start-up imports, in the order it imports them.
IMPORTS_IN_ORDER = ["Wheelkeep", "time", "datetime", "os", "Ratiomill", "json", "Trendpane"]


def test_start_up_imports_in_order(subprocess_env):
    # Each module is taken out of sys.modules first, so that its import
    # reaches the finder that records it.
    child = run_child(f"""
        import sys
        names = {IMPORTS_IN_ORDER!r}
        asked = []

        class Recorder:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name in names:
                    asked.append(name)
                return None

        for name in names:
            sys.modules.pop(name, None)
        sys.meta_path.insert(0, Recorder)
        import Trevalle
        print(" ".join(asked))
    """, subprocess_env)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == IMPORTS_IN_ORDER


@pytest.mark.parametrize("breakage, statement, error", [
    # No host modules: the first import fails.
    ('sys.modules["Wheelkeep"] = None', 'import_and_bind("Wheelkeep"',
     "ModuleNotFoundError | import of Wheelkeep halted; None in sys.modules"),
    ('sys.modules["datetime"] = types.ModuleType("datetime")', 'import_from_and_bind("datetime"',
     "ImportError | cannot import name datetime"),
], ids=["no host module", "datetime without its class"])
def test_a_failed_start_up_names_the_failing_statement(subprocess_env, breakage, statement, error):
    child = run_child(f"""
        import sys, traceback, types
        {breakage}
        try:
            import Trevalle
        except ImportError as e:
            entry = traceback.extract_tb(e.__traceback__)[-1]
            print(type(e).__name__, "|", e)
            print(entry.name, entry.filename, entry.lineno)
            # The imports after it never ran; the failed module is forgotten.
            print("Ratiomill" in sys.modules, "Trevalle" in sys.modules)
    """, subprocess_env)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        error,
        f"init Trevalle strategy/module.cpp {line_of('strategy/module.cpp', statement)}",
        "False False",
    ]


def test_console_messages_use_the_builtin_print_taken_at_the_first_message(subprocess_env):
    # In a fresh interpreter, so that no message has been printed yet.
    child = run_child("""
        import builtins, sys, Trevalle
        real_print = builtins.print
        Trevalle.Trevalle_Simulator = lambda *args: "no"
        builtins.print = lambda *args: real_print("first", *args)
        Trevalle.Trevalle_Percentage(1, 100, 10, 50)
        # Neither a later replacement nor a module-level name is looked up.
        builtins.print = lambda *args: real_print("second", *args)
        Trevalle.print = lambda *args: real_print("module", *args)
        Trevalle.Trevalle_Percentage(1, 100, 10, 50)
    """, subprocess_env)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["first Please wait while calculating the probability ..."] * 2
