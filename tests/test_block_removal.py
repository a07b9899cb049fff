"""Block removal: delete_blocks_from_html_file and delete_blocks_from_js_file."""
import subprocess
import sys
import traceback

import pytest

import Add_strategy_Trevalle as installer
from installer_support import FailingOs, folder_listing, platform_bytes, write_text_bytes

HTML = "delete_blocks_from_html_file"
JS = "delete_blocks_from_js_file"


def remove(function, path, markers):
    return getattr(installer, function)(str(path), markers)


@pytest.fixture
def page(tmp_path):
    return tmp_path / "page.txt"


@pytest.mark.parametrize(
    "text, markers, kept",
    [
        # Marker line, content, closing line: all three go.
        ('<div id="m">\n<p>x</p>\n</div>\nafter\n', ["m"], "after\n"),
        # Nested: the balance goes 1, 2, 1, 0.
        ('<div m>\n<div>\n</div>\n</div>\nafter\n', ["m"], "after\n"),
        # A block of one line: opened and closed on the marker line.
        ("before\n<div m></div>\nafter\n", ["m"], "before\nafter\n"),
        # A marker line that opens nothing is a block of one line.
        ("<p m>\n<div>\n</div>\n", ["m"], "<div>\n</div>\n"),
        # A second marker inside a block starts the count over there.
        ("<div m>\n<div>\n<span m2>\n</div>\nafter\n", ["m"], "</div>\nafter\n"),
        ("<div x1>\n<div>\n<div x2>\n</div>\nafter\n", ["x1", "x2"], "after\n"),
        # Never closed: everything from the marker line to the end goes.
        ("keep\n<div m>\n<div>\n</div>\nlast", ["m"], "keep\n"),
        # Every line holds the empty marker, so every line goes.
        ("a\n<div>\nb\n", ["", "zzz"], ""),
        # No marker in the file, or no markers at all: the lines stay.
        ("<div>\n</div>\n", ["m"], "<div>\n</div>\n"),
        ("<div m>\n</div>\n", [], "<div m>\n</div>\n"),
        # Plain text counting: divider opens, upper case and a spaced closing tag do not count.
        ("<div m>\n<divider>\n</div>\n</div>\nafter\n", ["m"], "after\n"),
        ("<div m>\n<DIV>\n</DIV>\n</div >\n</div>\nafter\n", ["m"], "after\n"),
        # A closing line can take the balance below 0; the block still ends there.
        ("<div m>\n</div></div></div>\nafter\n", ["m"], "after\n"),
        # The line after a block is examined afresh and may start the next one.
        ("<div m>\n</div>\n<div m>\n</div>\nafter\n", ["m"], "after\n"),
        # Markers are case-sensitive substrings.
        ("<div M>\n</div>\n", ["m"], "<div M>\n</div>\n"),
    ],
)
def test_html_blocks(page, text, markers, kept):
    write_text_bytes(page, text)
    assert remove(HTML, page, markers) is None
    assert page.read_bytes() == platform_bytes(kept)


@pytest.mark.parametrize(
    "text, markers, kept",
    [
        ("function m() {\n  body();\n}\nafter();\n", ["m"], "after();\n"),
        # The opening brace on the next line: the marker line balances to 0 and goes alone.
        ("function m()\n{\n  body();\n}\n", ["m"], "{\n  body();\n}\n"),
        # Every brace counts, also inside strings and regular expressions.
        ('m = {\n  s: "}",\nnext\n', ["m"], "next\n"),
        ("m = /{/;\n}\nafter\n", ["m"], "after\n"),
        ("a\n m { {\n}\n}\nz\n", ["zz", " m "], "a\nz\n"),
    ],
)
def test_js_blocks(page, text, markers, kept):
    write_text_bytes(page, text)
    assert remove(JS, page, markers) is None
    assert page.read_bytes() == platform_bytes(kept)


def test_markers_can_be_any_collection_iterated_again_per_line(page):
    write_text_bytes(page, "x\n<div m>\n</div>\ny\n")
    remove(HTML, page, ("n", "m"))
    assert page.read_bytes() == platform_bytes("x\ny\n")
    write_text_bytes(page, "x\n<div m>\n</div>\ny\n")
    remove(HTML, page, {"m": 1})
    assert page.read_bytes() == platform_bytes("x\ny\n")


@pytest.mark.parametrize("function", [HTML, JS])
@pytest.mark.parametrize("newline", ["\r\n", "\r"], ids=["CRLF", "CR"])
def test_the_file_is_rewritten_with_platform_line_endings_even_when_nothing_goes(page, function, newline):
    write_text_bytes(page, "one\ntwo\n", newline)
    remove(function, page, ["absent"])
    assert page.read_bytes() == platform_bytes("one\ntwo\n")


def test_a_second_call_with_the_same_markers_removes_nothing_more(page):
    write_text_bytes(page, "<div m>\n</div>\nrest\n")
    remove(HTML, page, ["m"])
    remove(HTML, page, ["m"])
    assert page.read_bytes() == platform_bytes("rest\n")


def test_arguments_bind_by_keyword(page):
    write_text_bytes(page, "m {\n}\nrest\n")
    installer.delete_blocks_from_js_file(start_markers=["m"], file_path=str(page))
    assert page.read_bytes() == platform_bytes("rest\n")
    with pytest.raises(TypeError, match=r"^delete_blocks_from_js_file\(\) takes exactly 2 positional arguments \(1 given\)$"):
        installer.delete_blocks_from_js_file(str(page))


def raised(function, path, markers):
    with pytest.raises(Exception) as caught:
        remove(function, path, markers)
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert f"Add_strategy_Trevalle.{function}" in names
    return caught.value


@pytest.mark.parametrize("function", [HTML, JS])
def test_missing_file_is_raised_and_not_created(tmp_path, function):
    path = tmp_path / "absent.js"
    assert isinstance(raised(function, path, ["m"]), FileNotFoundError)
    assert not path.exists()


@pytest.mark.parametrize("path", [None, 12.5, b"a\0b"], ids=["None", "float", "bytes with NUL"])
@pytest.mark.parametrize("function", [HTML, JS])
def test_a_value_that_is_no_path_is_raised_as_open_raises_it(function, path):
    with pytest.raises(Exception) as expected:
        open(path)
    with pytest.raises(Exception) as caught:
        getattr(installer, function)(path, ["m"])
    error = caught.value
    assert (type(error), str(error)) == (type(expected.value), str(expected.value))


def test_directory_as_path_is_raised(tmp_path):
    assert isinstance(raised(HTML, tmp_path, ["m"]), OSError)


@pytest.mark.parametrize(
    "text, markers, error, message",
    [
        ("a\n", 5, TypeError, "'int' object is not iterable"),
        ("a\n", None, TypeError, "'NoneType' object is not iterable"),
        # A marker that is not a string fails where the test reaches it ...
        ("b\n", [5], TypeError, "'in <string>' requires string as left operand, not int"),
        ("a\nb\n", ["a", 5], TypeError, "'in <string>' requires string as left operand, not int"),
    ],
)
def test_bad_markers_are_raised_and_the_file_is_untouched(page, text, markers, error, message):
    write_text_bytes(page, text, "\r\n")
    before = page.read_bytes()
    caught = raised(HTML, page, markers)
    assert type(caught) is error and str(caught) == message
    assert page.read_bytes() == before


def test_markers_are_not_looked_at_when_no_line_needs_them(page):
    # ... and not at all in an empty file, nor past a marker that occurs.
    page.write_bytes(b"")
    remove(HTML, page, 5)
    assert page.read_bytes() == b""
    write_text_bytes(page, "a\n")
    remove(HTML, page, ["a", 5])
    assert page.read_bytes() == b""


@pytest.mark.parametrize("function", [HTML, JS])
def test_a_failing_replace_is_raised_and_leaves_the_original(tmp_path, page, monkeypatch, function):
    write_text_bytes(page, "m {\n</div>}\nrest\n", "\r\n")
    before = page.read_bytes()
    monkeypatch.setattr(installer, "os", FailingOs("replace"))
    caught = raised(function, page, ["m"])
    assert isinstance(caught, OSError) and caught.errno == 28
    assert page.read_bytes() == before
    assert folder_listing(tmp_path) == ["page.txt"]


def test_documentation_texts():
    assert installer.delete_blocks_from_html_file.__doc__ == (
        "\n"
        "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
        "    until the corresponding closing tag.\n"
        "    \n"
        "    :param file_path: Path to the HTML file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    "
    )
    assert installer.delete_blocks_from_js_file.__doc__ == (
        "\n"
        "    Removes all blocks of code in a file starting with any marker in start_markers until the next closing brace.\n"
        "    \n"
        "    :param file_path: Path to the JavaScript file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    "
    )


# Markers whose iteration reaches the list of the file's lines (any object
# is reachable through gc.get_objects()) and empties it or replaces its
# lines while the walk holds one of them. Run in a child interpreter, since
# a walk that trusted the list would crash it.
CHANGING_MARKERS = """
import gc, sys
import Add_strategy_Trevalle as m

class Markers:
    def __iter__(self):
        for o in gc.get_objects():
            if type(o) is list and o and o[0] == "line 0\\n":
                if sys.argv[2] == "clear":
                    o.clear()
                else:
                    o[:] = ["other " + str(i) for i in range(len(o))]
        return iter(["line 7"])

m.FUNCTION(sys.argv[1], Markers())
print(repr(open(sys.argv[1]).read()))
"""


@pytest.mark.parametrize("change", ["clear", "replace"])
@pytest.mark.parametrize("function", [HTML, JS])
def test_markers_that_change_the_read_lines_do_not_change_the_walk(page, subprocess_env, change,
                                                                   function):
    lines = [f"line {i}\n" for i in range(50)]
    write_text_bytes(page, "".join(lines))
    child = subprocess.run(
        [sys.executable, "-c", CHANGING_MARKERS.replace("FUNCTION", function), str(page), change],
        env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    # The lines as read, line 7 (a block of one line) removed.
    assert child.stdout.splitlines()[-1] == repr("".join(lines[:7] + lines[8:]))
