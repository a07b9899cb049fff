"""The installer's module frame: its namespace and function table (the loader
behaviour of both modules is in test_module_loading.py)."""
import builtins
import os
import sys
import types

import pytest

import Add_strategy_Trevalle as installer
from installer_support import copy_built_installer, run_child, write_text_bytes

FUNCTIONS_IN_ORDER = [
    "add_code_after_line",
    "add_code_after_two_lines",
    "add_code_after_three_lines",
    "delete_blocks_from_html_file",
    "delete_blocks_from_js_file",
]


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


ANCHOR_PAGE = '<option value="Velmora">Velmora</option> \nnext\n'


def test_a_failed_start_up_names_its_statement_and_its_kept_functions_refuse_to_run(tmp_path):
    # The failing bundle lookup takes the functions bound so far, as any code
    # that runs during the import could; the failure then forgets the
    # namespace they work in.
    app = tmp_path / "app"
    copy_built_installer(app)
    page = app / "index.html"
    write_text_bytes(page, ANCHOR_PAGE)
    written = page.read_bytes()
    child = run_child(app, f"""
        import traceback, types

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
            # The start-up's entry names the failing statement of the module body.
            (init,) = [f for f in traceback.extract_tb(e.__traceback__)
                       if f.name == "init Add_strategy_Trevalle"]
            assert init.filename == "installer/module.cpp", init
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
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().splitlines()[-1] == "ok", child.stdout
    assert page.read_bytes() == written
