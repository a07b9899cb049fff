"""Reading the user's settings file: read_data_from_file and process_data."""
import gc
import json
import traceback
import warnings

import pytest

import Trevalle


def test_empty_file_reads_as_none(tmp_path):
    path = tmp_path / "form_data.txt"
    path.write_bytes(b"")
    assert Trevalle.read_data_from_file(str(path)) is None


@pytest.mark.parametrize(
    "text, value",
    [('{"mode": "Conservative"}', {"mode": "Conservative"}), ("null", None), ("[1, 2.5]", [1, 2.5]), (" 7 ", 7)],
)
def test_file_is_parsed_as_one_json_document(tmp_path, text, value):
    path = tmp_path / "form_data.txt"
    path.write_text(text)
    assert Trevalle.read_data_from_file(path) == value


def test_missing_file_is_the_os_error_and_nothing_is_created(tmp_path):
    path = tmp_path / "absent.txt"
    with pytest.raises(FileNotFoundError) as caught:
        Trevalle.read_data_from_file(str(path))
    assert not path.exists()
    assert "Trevalle.read_data_from_file" in [e.name for e in traceback.extract_tb(caught.value.__traceback__)]


def test_malformed_json_is_raised_and_the_file_is_closed(tmp_path):
    path = tmp_path / "form_data.txt"
    path.write_text('{"mode": ')
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always", ResourceWarning)
        with pytest.raises(json.JSONDecodeError):
            Trevalle.read_data_from_file(str(path))
        gc.collect()
    assert not [w for w in caught_warnings if issubclass(w.category, ResourceWarning)]


@pytest.mark.parametrize(
    "data, mode",
    [({"mode": "Conservative"}, "Conservative"), ({}, None), ({"mode": None, "x": 1}, None), ({"Mode": "Agressive"}, None)],
)
def test_process_data(data, mode):
    assert Trevalle.process_data(data) == mode


def test_process_data_of_none_is_the_attribute_error():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'"):
        Trevalle.process_data(None)
