"""The installation at import: each import runs in a new interpreter with the
built installer copied into a temporary folder beside the host's page."""
import json
import os

import pytest

from installer_support import copy_built_installer, folder_listing, platform_bytes, run_child, write_text_bytes

INDENT = " " * 44
VELMORA = f'{INDENT}<option value="Velmora">Velmora</option> \n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\n'
BEFORE = f'<select id="strategy">\n{INDENT}<option value="Vantor">Vantor</option>\n'
AFTER = f'{INDENT}<option value="Quill">Quill</option>\n</select>\n'
PAGE = BEFORE + VELMORA + AFTER
INSTALLED = BEFORE + VELMORA + ENTRY + AFTER

SHOW_ATTRIBUTES = """
import os
import Add_strategy_Trevalle as m
assert m.os is os and m.sys is sys
print(json.dumps({n: getattr(m, n) for n in ("code1", "base_path", "file_path_html", "file_path_js")}))
"""


@pytest.fixture
def app(tmp_path):
    """The host's folder: the installer module and (once written) its page."""
    folder = tmp_path / "app"
    copy_built_installer(folder)
    return folder


def import_installer(app, before=""):
    child = run_child(app, before + "\nimport Add_strategy_Trevalle\n")
    assert child.returncode == 0, child.stderr
    return child.stdout


def test_first_import_puts_the_entry_on_its_own_line_below_the_anchor(app):
    write_text_bytes(app / "index.html", PAGE)
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)


def test_module_attributes(app):
    write_text_bytes(app / "index.html", PAGE)
    child = run_child(app, "import json" + SHOW_ATTRIBUTES)
    assert child.returncode == 0, child.stderr
    attributes = json.loads(child.stdout)
    assert attributes == {
        "code1": "\n" + " " * 44 + '<option value="Trevalle">Trevalle</option>\n',
        "base_path": str(app),
        "file_path_html": os.path.join(str(app), "index.html"),
        "file_path_js": os.path.join(str(app), "scripts.js"),
    }
    assert "scripts.js" not in folder_listing(app)


def test_later_starts_leave_a_page_that_lists_the_strategy_alone(app):
    page = app / "index.html"
    write_text_bytes(page, PAGE)
    import_installer(app)
    installed = page.read_bytes()
    assert import_installer(app) == ""
    assert import_installer(app) == ""
    assert page.read_bytes() == installed == platform_bytes(INSTALLED)


OPTION = ENTRY.strip()
VANTOR, QUILL = BEFORE.splitlines(keepends=True)[1], AFTER.splitlines(keepends=True)[0]
OTHER_LIST = f'<select id="history">\n{ENTRY}</select>\n'


def page_with(before_list="", above_anchor="", below_anchor="", after_list="", opening='<select id="strategy">\n'):
    """The strategy list around the anchor line, with text added around it;
    and the page the insertion makes of it."""
    def page(entry):
        return (before_list + opening + VANTOR + above_anchor + VELMORA + entry
                + below_anchor + QUILL + "</select>\n" + after_list)
    return page(""), page(ENTRY)


@pytest.mark.parametrize("text", [
    pytest.param(page_with(above_anchor=ENTRY)[0], id="in the list above the anchor"),
    pytest.param(page_with(below_anchor=ENTRY)[0], id="in the list below the anchor"),
    pytest.param(page_with(above_anchor=f"{INDENT}<!-- the old one --> {OPTION}\n")[0],
                 id="after a comment closed on its line"),
    pytest.param(page_with(before_list="<!--\n-->\n", above_anchor=ENTRY)[0],
                 id="after a comment closed above the list"),
    pytest.param(ENTRY + VELMORA, id="no list around the anchor"),
])
def test_an_entry_that_the_list_shows_counts_and_the_page_is_not_rewritten(app, text):
    # CR LF endings would become LF here on a rewrite; they stay.
    page = app / "index.html"
    write_text_bytes(page, text, "\r\n")
    before = page.read_bytes()
    assert import_installer(app) == ""
    assert page.read_bytes() == before


@pytest.mark.parametrize("pages", [
    pytest.param(page_with(above_anchor=f"{INDENT}<!-- {OPTION} -->\n"), id="commented out on its line"),
    pytest.param(page_with(above_anchor=f"{INDENT}<!--\n{ENTRY}{INDENT}-->\n"),
                 id="commented out over lines"),
    pytest.param(page_with(opening='<select id="strategy"> <!-- retired:\n', above_anchor=ENTRY + "-->\n"),
                 id="in a comment opened on an earlier line"),
    pytest.param(page_with(before_list=OTHER_LIST), id="in another list above"),
    pytest.param(page_with(after_list=OTHER_LIST), id="in another list below"),
    pytest.param(page_with(before_list=ENTRY), id="above the list"),
])
def test_an_entry_that_the_list_does_not_show_does_not_count(app, pages):
    page, installed = pages
    write_text_bytes(app / "index.html", page)
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(installed)


@pytest.mark.parametrize("entry", [
    f"{INDENT}<option value='Trevalle'>Trevalle</option>\n",
    f"{INDENT}<option value=Trevalle>Trevalle</option>\n",
    f'{INDENT}<option value="Trevalle" selected>Trevalle</option>\n',
    f'{INDENT}<option selected class="new" value = "Trevalle">Trevalle (new)</option>\n',
    f'{INDENT}<OPTION VALUE="Trevalle">Trevalle</OPTION>\n',
    f'{INDENT}<option\n{INDENT}    value="Trevalle">Trevalle</option>\n',
    f'{INDENT}<option value="Trevalle"/>\n',
    f'{INDENT}<option value="Trevalle" value="Other">Trevalle</option>\n',
    f'{INDENT}<!-- was: <option value="Old"> --><option value="Trevalle">Trevalle</option>\n',
], ids=["single quotes", "no quotes", "another attribute after", "attributes around, spaces around =",
        "upper case", "over two lines", "no text", "the first of two values", "after a comment"])
def test_an_entry_written_another_way_counts(app, entry):
    page = app / "index.html"
    write_text_bytes(page, page_with(below_anchor=entry)[0])
    before = page.read_bytes()
    assert import_installer(app) == ""
    assert page.read_bytes() == before


@pytest.mark.parametrize("entry", [
    f'{INDENT}<option value="Trevalle2">Trevalle</option>\n',
    f'{INDENT}<option value=" Trevalle">Trevalle</option>\n',
    f'{INDENT}<option value="trevalle">Trevalle</option>\n',
    f'{INDENT}<option data-value="Trevalle">Trevalle</option>\n',
    f'{INDENT}<option value="Other" value="Trevalle">Trevalle</option>\n',
    f"{INDENT}<option title='value=\"Trevalle\"'>Other</option>\n",
    f'{INDENT}<optionx value="Trevalle">Trevalle</optionx>\n',
    f"{INDENT}<!-- <option value='Trevalle'>Trevalle</option> -->\n",
    f'{INDENT}<option <!-- -->value="Other">Trevalle</option>\n',
], ids=["another value", "a space in the value", "another case", "another attribute", "the second of two values",
        "inside another attribute's value", "another tag", "commented out", "a comment in the tag"])
def test_an_option_of_another_value_does_not_count(app, entry):
    page, installed = page_with(below_anchor=entry)
    write_text_bytes(app / "index.html", page)
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(installed)


ANCHOR_TEXT = VELMORA.rstrip("\n")


@pytest.mark.parametrize("above", [
    f"<!-- {ANCHOR_TEXT} -->\n",
    f"<!--\n{VELMORA}-->\n",
    f"<p>the old list</p> <!-- retired:\n{VELMORA}{INDENT}-->\n",
    f"<!-- one --><p>x</p><!-- two:\n<select>\n{VELMORA}</select> -->\n",
], ids=["on its line", "over lines", "opened on an earlier line", "the second comment of a line"])
def test_an_anchor_line_inside_a_comment_is_passed_over(app, above):
    # Inside the comment the entry would never count, and would be added
    # again at every start.
    page = app / "index.html"
    write_text_bytes(page, above + PAGE)
    for _ in range(2):
        assert import_installer(app) == ""
        assert page.read_bytes() == platform_bytes(above + INSTALLED)


@pytest.mark.parametrize("line", [
    f"{INDENT}<!-- the list --> {ANCHOR_TEXT}\n",
    f"{ANCHOR_TEXT}<!-- the list -->\n",
], ids=["after a comment closed on its line", "before a comment"])
def test_an_anchor_beside_a_comment_is_outside_it(app, line):
    page = app / "index.html"
    write_text_bytes(page, f"<!--\n{VELMORA}-->\n<select>\n{line}</select>\n")
    assert import_installer(app) == ""
    assert page.read_bytes() == platform_bytes(f"<!--\n{VELMORA}-->\n<select>\n{line}{ENTRY}</select>\n")


def test_when_every_anchor_line_is_inside_a_comment_the_first_gets_the_entry(app):
    page = app / "index.html"
    write_text_bytes(page, f"<!--\n{VELMORA}-->\n<!-- {ANCHOR_TEXT}\n-->\n")
    assert import_installer(app) == ""
    assert page.read_bytes() == platform_bytes(f"<!--\n{VELMORA}{ENTRY}-->\n<!-- {ANCHOR_TEXT}\n-->\n")


def test_only_the_first_anchor_line_gets_the_entry(app):
    write_text_bytes(app / "index.html", VELMORA + "middle\n" + VELMORA)
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(VELMORA + ENTRY + "middle\n" + VELMORA)


def test_a_frozen_bundle_s_folder_wins_over_the_module_s(app, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    write_text_bytes(bundle / "index.html", PAGE)
    write_text_bytes(app / "index.html", PAGE)
    written = (app / "index.html").read_bytes()
    child = run_child(app, f"import json\nsys._MEIPASS = {str(bundle)!r}" + SHOW_ATTRIBUTES)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout)["file_path_html"] == os.path.join(str(bundle), "index.html")
    assert (bundle / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert (app / "index.html").read_bytes() == written


def test_without_a_page_the_import_reports_it_and_creates_none(app):
    out = import_installer(app)
    missing = os.path.join(str(app), "index.html")
    assert out == f"An error occurred: [Errno 2] No such file or directory: {missing!r}\n"
    assert not os.path.exists(missing)


@pytest.mark.parametrize("text", [PAGE, ENTRY + PAGE], ids=["without the entry", "with the entry"])
def test_an_anchor_line_without_its_trailing_space_is_not_found(app, text):
    page = app / "index.html"
    write_text_bytes(page, text.replace("</option> \n", "</option>\n"), "\r\n")
    before = page.read_bytes()
    assert import_installer(app) == (
        "Target line '<option value=\"Velmora\">Velmora</option> ' not found in file. Code not added.\n"
    )
    assert page.read_bytes() == before
