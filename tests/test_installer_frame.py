"""The installer's module frame: its namespace and function table (the loader
behaviour of both modules is in test_module_loading.py)."""
import builtins
import os
import sys
import types

import pytest

import Add_strategy_Trevalle as installer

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
