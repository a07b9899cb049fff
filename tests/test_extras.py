"""A library of an optional extra that is missing is reported as such, naming
the extra; any other import failure is left as it is."""
import json
import sys

import pytest

from trevalle_sim.extras import MissingExtra, require


def test_a_missing_library_names_its_extra_and_how_to_install_it():
    with pytest.raises(MissingExtra) as error:
        require("no_such_library.backend", "sweep", "writing Parquet")
    assert isinstance(error.value, ImportError)
    assert error.value.name == "no_such_library" and error.value.extra == "sweep"
    assert str(error.value).startswith("writing Parquet needs no_such_library, which is not installed;")
    assert "'sweep' extra" in str(error.value) and 'python -m pip install ".[sweep]"' in str(error.value)


def test_an_installed_library_that_fails_inside_is_not_a_missing_extra(tmp_path, monkeypatch):
    # The library is there; what it imports is not: installing the extra
    # again would not help, so the interpreter's own error goes on.
    (tmp_path / "brokenlib").mkdir()
    (tmp_path / "brokenlib" / "__init__.py").write_text("import not_installed_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "brokenlib", raising=False)
    with pytest.raises(ModuleNotFoundError) as error:
        require("brokenlib", "cli", "drawing")
    assert type(error.value) is ModuleNotFoundError and error.value.name == "not_installed_dependency"


def test_an_installed_library_is_returned():
    assert require("json", "cli", "reading") is json
