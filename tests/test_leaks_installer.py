"""Calling the installer's functions many times, on the paths that rewrite,
report, raise or break off a rewrite, leaves no objects behind."""
import sys

import pytest

import Add_strategy_Trevalle as installer
from installer_support import FailingOs, write_text_bytes
from leak_check import Discard, blocks_after, swallow


@pytest.fixture
def page(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "stdout", Discard())
    path = tmp_path / "page.html"
    write_text_bytes(path, "<div m>\nA\nB\n</div>\n")
    return str(path)


# Each call leaves the file as it found it, so every round takes the same path.
CALLS = {
    "rewrite": lambda p: swallow(installer.add_code_after_two_lines, p, "", "A"),
    "not found": lambda p: swallow(installer.add_code_after_line, p, "x", "absent"),
    "missing file": lambda p: swallow(installer.add_code_after_three_lines, p + ".absent", "x", "A"),
    "anchor not str": lambda p: swallow(installer.add_code_after_line, p, "x", 5),
    "write fails": lambda p: swallow(installer.add_code_after_line, p, "\ud800", "A"),
    "wrong count": lambda p: swallow(installer.add_code_after_line, p, "x"),
    "unexpected keyword": lambda p: swallow(installer.add_code_after_line, p, "x", "A", other=1),
    "html, nothing removed": lambda p: swallow(installer.delete_blocks_from_html_file, p, ["absent"]),
    "js, nothing removed": lambda p: swallow(installer.delete_blocks_from_js_file, p, ("absent", "zz")),
    "markers not iterable": lambda p: swallow(installer.delete_blocks_from_html_file, p, 5),
    "marker not str": lambda p: swallow(installer.delete_blocks_from_js_file, p, ["absent", 5]),
    "missing file raised": lambda p: swallow(installer.delete_blocks_from_js_file, p + ".absent", []),
}


@pytest.mark.parametrize("case", CALLS)
def test_no_leak(page, case):
    assert blocks_after(CALLS[case](page), 1000) < 50


@pytest.mark.parametrize(
    "call",
    [
        lambda p: swallow(installer.add_code_after_two_lines, p, "", "A"),
        lambda p: swallow(installer.delete_blocks_from_html_file, p, ["absent"]),
    ],
    ids=["reported", "raised"],
)
def test_no_leak_when_the_replace_fails(page, monkeypatch, call):
    monkeypatch.setattr(installer, "os", FailingOs("replace"))
    assert blocks_after(call(page), 1000) < 50
