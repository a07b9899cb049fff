"""The installer's module frame: its namespace and function table, and the
loader behaviour (same object again, refused re-initialisation, a failed
start-up that leaves nothing behind, one interpreter only)."""
import builtins
import os
import sys
import types

import pytest

import Add_strategy_Trevalle as installer
from installer_support import copy_built_installer, platform_bytes, run_child, write_text_bytes

FUNCTIONS_IN_ORDER = [
    "add_code_after_line",
    "add_code_after_two_lines",
    "add_code_after_three_lines",
    "delete_blocks_from_html_file",
    "delete_blocks_from_js_file",
]
ANCHOR_PAGE = '<option value="Velmora">Velmora</option> \nnext\n'
INSTALLED_PAGE = ANCHOR_PAGE.replace(" \n", ' \n' + " " * 44 + '<option value="Trevalle">Trevalle</option>\n', 1)


def test_namespace_holds_the_body_s_names_in_order():
    names = [n for n in vars(installer) if not n.startswith("__")]
    assert names == ["os", "sys", *FUNCTIONS_IN_ORDER, "code1", "base_path", "file_path_html", "file_path_js"]
    namespace = vars(installer)
    assert namespace["os"] is os and namespace["sys"] is sys
    assert namespace["__builtins__"] is builtins
    assert namespace["__test__"] == {}
    assert namespace["__doc__"] is None
    assert namespace["__file__"] == installer.__spec__.origin
    assert namespace["__loader__"] is installer.__spec__.loader
    assert "__path__" not in namespace


@pytest.mark.parametrize("name", FUNCTIONS_IN_ORDER)
def test_functions_are_builtins_of_this_module(name):
    function = getattr(installer, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__module__ == "Add_strategy_Trevalle"
    assert function.__self__ is None
    assert function.__text_signature__ is None
    assert (function.__doc__ is not None) == name.startswith("delete_blocks")


@pytest.fixture
def app(tmp_path):
    folder = tmp_path / "app"
    copy_built_installer(folder)
    write_text_bytes(folder / "index.html", ANCHOR_PAGE)
    return folder


def expect_ok(child):
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().splitlines()[-1] == "ok", child.stdout


def test_second_import_and_reload_return_the_same_object_and_install_nothing(app):
    page = app / "index.html"
    expect_ok(run_child(app, f"""
        import importlib
        import Add_strategy_Trevalle
        first = Add_strategy_Trevalle
        # Put the page back as it was: a body that ran again would install again.
        open({str(page)!r}, "w").write({ANCHOR_PAGE!r})
        del sys.modules["Add_strategy_Trevalle"]
        import Add_strategy_Trevalle
        assert Add_strategy_Trevalle is first
        assert importlib.reload(Add_strategy_Trevalle) is first
        print("ok")
    """))
    assert page.read_bytes() == platform_bytes(ANCHOR_PAGE)


def test_executing_another_module_object_is_refused(app):
    expect_ok(run_child(app, """
        import importlib.util
        spec = importlib.util.find_spec("Add_strategy_Trevalle")
        first = spec.loader.create_module(spec)
        second = spec.loader.create_module(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            assert str(e) == ("Module 'Add_strategy_Trevalle' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("a second module object was initialised")
        assert spec.loader.create_module(spec) is first
        print("ok")
    """))


def test_failed_start_up_leaves_nothing_and_the_next_import_starts_over(app):
    page = app / "index.html"
    expect_ok(run_child(app, """
        import traceback, types

        class BrokenBundleLookup(types.ModuleType):
            @property
            def _MEIPASS(self):
                raise RuntimeError("bundle folder unreadable")

        sys.__class__ = BrokenBundleLookup
        try:
            import Add_strategy_Trevalle
        except RuntimeError as e:
            assert str(e) == "bundle folder unreadable"
            entries = traceback.extract_tb(e.__traceback__)
            assert "init Add_strategy_Trevalle" in [f.name for f in entries], entries
            # The entry names the failing statement of the module body.
            (init,) = [f for f in entries if f.name == "init Add_strategy_Trevalle"]
            assert init.filename == "installer/module.cpp", init
            tb = e.__traceback__
            while tb.tb_frame.f_code.co_name != "init Add_strategy_Trevalle":
                tb = tb.tb_next
            failed_namespace = tb.tb_frame.f_globals
        else:
            raise AssertionError("import succeeded although _MEIPASS could not be read")
        assert "Add_strategy_Trevalle" not in sys.modules
        sys.__class__ = types.ModuleType
        import Add_strategy_Trevalle
        assert vars(Add_strategy_Trevalle) is not failed_namespace
        assert Add_strategy_Trevalle.base_path == sys.path[0]
        print("ok")
    """))
    assert page.read_bytes() == platform_bytes(INSTALLED_PAGE)


def test_a_second_interpreter_cannot_import_the_module(app):
    child = run_child(app, f"""
        import Add_strategy_Trevalle
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import sys; sys.path.insert(0, {str(app)!r}); import Add_strategy_Trevalle")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert child.returncode == 0, child.stderr
    assert ("Interpreter change detected - this module can only be loaded into one interpreter per process."
            in child.stdout)


def test_functions_kept_from_a_failed_start_up_refuse_to_run(app):
    # The failing bundle lookup takes the functions bound so far, as any code
    # that runs during the import could; the failure then forgets the
    # namespace they work in.
    page = app / "index.html"
    expect_ok(run_child(app, f"""
        import types

        kept = {{}}

        class BrokenBundleLookup(types.ModuleType):
            @property
            def _MEIPASS(self):
                kept.update(vars(sys.modules["Add_strategy_Trevalle"]))
                raise RuntimeError("bundle folder unreadable")

        sys.__class__ = BrokenBundleLookup
        try:
            import Add_strategy_Trevalle
        except RuntimeError as e:
            assert str(e) == "bundle folder unreadable", e
        sys.__class__ = types.ModuleType
        page = {str(page)!r}
        calls = [
            ("add_code_after_line", (page, "x", "Velmora")),
            ("add_code_after_two_lines", (page, "x", "Velmora")),
            ("add_code_after_three_lines", (page, "x", "Velmora")),
            ("delete_blocks_from_html_file", (page, ["Velmora"])),
            ("delete_blocks_from_js_file", (page, ["Velmora"])),
        ]
        for name, args in calls:
            try:
                kept[name](*args)
            except RuntimeError as e:
                assert "start-up of module 'Add_strategy_Trevalle' failed" in str(e), e
            else:
                raise AssertionError(name + " ran after the failed start-up")
        print("ok")
    """))
    assert page.read_bytes() == platform_bytes(ANCHOR_PAGE)
