"""`trevalle install` and `trevalle remove` end to end, in child interpreters
as in test_cli.py: the installer module's edits on a page the user names,
the preview of a removal, and the removals the command refuses."""
import importlib.util
import os
import random

import pytest

from test_installer_against_plain_python import PIECES
from trevalle_sim.commands.page import blocks_to_remove, kept_lines, page_lines

pytestmark = pytest.mark.skipif(importlib.util.find_spec("Add_strategy_Trevalle") is None,
                                reason="the installer module is not built")

ANCHOR_LINE = '            <option value="Velmora">Velmora</option> \n'
ENTRY = " " * 44 + '<option value="Trevalle">Trevalle</option>'
# Line endings other than the ones a rewrite writes on this platform.
FOREIGN, FOREIGN_NAME = (b"\n", "LF") if os.linesep == "\r\n" else (b"\r\n", "CRLF")
NATIVE_NAME = "CRLF" if os.linesep == "\r\n" else "LF"


def quiet_about_the_import(done):
    """Nothing of the installer's own installation at import reaches the user."""
    assert "An error occurred" not in done.stdout + done.stderr
    assert "at import" not in done.stdout + done.stderr


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "index.html"
    # LF line endings on every platform: the tests of line endings start from them.
    text = "<select>\n" + ANCHOR_LINE + '            <option value="Other">Other</option>\n</select>\n'
    path.write_bytes(text.encode())
    return path


def test_install_adds_the_option_below_the_anchor_and_remove_takes_it_out(cli, page):
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert '+ line 3: ' + ENTRY in done.stdout
    quiet_about_the_import(done)
    lines = page.read_text().splitlines()
    assert lines[1:4] == [ANCHOR_LINE.rstrip("\n"), ENTRY, '            <option value="Other">Other</option>']

    done = cli("remove", "--page", page, "--marker", 'value="Trevalle"')
    assert done.returncode == 0, done.stderr
    assert "removed 1 line(s)" in done.stdout
    quiet_about_the_import(done)
    assert 'Trevalle' not in page.read_text() and len(page.read_text().splitlines()) == 4


@pytest.mark.parametrize("line, said", [
    ('<option value="Velmora">Velmora</option>', "only in trailing space"),
    ('<option value="Velmora">Velmora</option>\t', "only in trailing space"),  # a tab, not the space
    ('<option value="Velmora">Velmora </option> ', "the nearest line is line 2"),
])
def test_install_without_its_anchor_names_the_line_nearest_it(cli, tmp_path, line, said):
    path = tmp_path / "index.html"
    path.write_text(f"<select>\n{line}\n</select>\n")
    before = path.read_bytes()
    done = cli("install", "--page", path)
    assert done.returncode == 1 and "not found in file" in done.stderr
    assert said in done.stderr and path.read_bytes() == before


def test_install_twice_lists_the_strategy_once(cli, page):
    assert cli("install", "--page", page).returncode == 0
    installed = page.read_bytes()
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert "already lists the Trevalle option" in done.stdout
    quiet_about_the_import(done)
    assert page.read_bytes() == installed
    assert page.read_text().count("Trevalle</option>") == 1


# `install` killed while its scratch folder is there, as a user's Ctrl+Break
# or a closed console window ends it.
KILLED_IN_THE_IMPORT = """
import os
import trevalle_sim.commands.page as page
page.import_installer = lambda folder: os._exit(9)
"""


def test_the_scratch_folders_killed_runs_leave_are_removed_by_the_next_run(cli, page, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    cli.env["TMPDIR"] = cli.env["TEMP"] = cli.env["TMP"] = str(scratch)
    killed = cli("install", "--page", page, preamble=KILLED_IN_THE_IMPORT)
    assert killed.returncode == 9
    assert [p.name.startswith("trevalle-install-") for p in scratch.iterdir()] == [True]
    # Others' folders stay: a running process's, and names not ours.
    running = scratch / f"trevalle-install-{os.getpid()}-kept"
    others = [running, scratch / "trevalle-install-kept", scratch / "trevalle-remove-12x-kept"]
    for folder in others:
        folder.mkdir()
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert sorted(scratch.iterdir()) == sorted(others)


def test_install_counts_only_the_entry_the_strategy_list_shows(cli, page):
    # Commented out: the browser does not show it, so the install adds one.
    page.write_text(page.read_text().replace("</select>", "<!-- " + ENTRY.strip() + " -->\n</select>"))
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert page.read_text().splitlines()[2] == ENTRY


def test_install_passes_over_an_anchor_line_inside_a_comment(cli, page):
    page.write_text("<!-- the old list:\n" + ANCHOR_LINE + "-->\n" + page.read_text())
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert "+ line 6: " + ENTRY in done.stdout
    assert page.read_text().splitlines()[5] == ENTRY and page.read_text().count("Trevalle") == 2


@pytest.mark.skipif(os.name != "posix", reason="Windows lets only some users make symbolic links")
def test_install_edits_a_page_of_another_name_and_leaves_no_file_behind(cli, page):
    other = page.rename(page.with_name("host.html"))
    done = cli("install", "--page", other)
    assert done.returncode == 0, done.stderr
    assert "+ line 3: " + ENTRY in done.stdout
    assert other.read_text().splitlines()[2] == ENTRY
    assert sorted(p.name for p in other.parent.iterdir()) == ["host.html"]


def test_install_says_when_a_page_of_another_name_cannot_be_reached(cli, page):
    other = page.rename(page.with_name("host.html"))
    before = other.read_bytes()
    done = cli("install", "--page", other, preamble=(
        "import os\ndef refused(*args):\n    raise PermissionError(1, 'A required privilege is not held')\n"
        "os.symlink = refused"))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"trevalle: cannot install into {other}: a page not named index.html is reached"
                           " through a symbolic link, which cannot be made here (A required privilege is not held);"
                           " rename it index.html\n")
    assert other.read_bytes() == before


@pytest.mark.parametrize("command, args", [("install", ()), ("remove", ("--marker", "Other"))])
def test_a_page_rewritten_with_other_line_endings_says_so(cli, page, command, args):
    page.write_bytes(page.read_bytes().replace(b"\n", FOREIGN))
    done = cli(command, "--page", page, *args)
    assert done.returncode == 0, done.stderr
    assert f"note: {page} was rewritten with {NATIVE_NAME} line endings (it had {FOREIGN_NAME})" in done.stdout
    assert FOREIGN not in page.read_bytes().replace(os.linesep.encode(), b"")


def test_a_page_kept_in_its_line_endings_gets_no_note(cli, page):
    page.write_bytes(page.read_bytes().replace(b"\n", os.linesep.encode()))
    done = cli("install", "--page", page)
    assert done.returncode == 0, done.stderr
    assert "line endings" not in done.stdout


@pytest.mark.parametrize("command", ["install", "remove"])
def test_a_page_without_its_line_is_left_alone(cli, tmp_path, command):
    # Named index.html: a page of another name is installed into through a
    # symbolic link, which Windows may refuse to make.
    path = tmp_path / "index.html"
    path.write_bytes(b"<select>\r\n</select>\r\n")
    args = ("--marker", "Trevalle") if command == "remove" else ()
    done = cli(command, "--page", path, *args)
    assert done.returncode == 1 and "unchanged" in done.stderr and done.stderr.count("\n") == 1
    assert path.read_bytes() == b"<select>\r\n</select>\r\n"


@pytest.mark.parametrize("command", ["install", "remove"])
@pytest.mark.parametrize("kind, cause", [
    ("folder", "it is a folder, not a page"),
    pytest.param("fifo", "not a regular file",
                 marks=pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")),
])
def test_a_page_that_is_not_a_file_is_named_with_its_cause(cli, tmp_path, command, kind, cause):
    path = tmp_path / "index.html"
    path.mkdir() if kind == "folder" else os.mkfifo(path)
    args = ("--marker", "Trevalle") if command == "remove" else ()
    done = cli(command, "--page", path, *args)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == f"trevalle: cannot read {path}: {cause}\n"


@pytest.mark.parametrize("marker", ["", "   ", "\n", " \t\r\n"])
def test_a_marker_without_visible_text_is_refused(cli, page, marker):
    before = page.read_bytes()
    done = cli("remove", "--page", page, "--marker", "Other", "--marker", marker)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "holds no visible text" in done.stderr, done.stderr
    assert page.read_bytes() == before


SCRIPT = (
    "function keep() {\n"         # 1
    "  return 1;\n"               # 2
    "}\n"                         # 3
    "function banner() {\n"       # 4  marker
    "  return '{' + text;\n"      # 5  the brace in the string keeps the count open
    "}\n"                         # 6
    "function other() {\n"        # 7
    "  return 2;\n"               # 8
    "}\n"                         # 9
)

# A marker line inside an open block starts the count again there, so the
# outer panel's closing tag stays behind.
PANELS = (
    '<div id="main">\n'           # 1
    '  <div class="ad">\n'        # 2  marker
    '    <div class="ad">x</div>\n'  # 3  marker again: 0 from here
    '  </div>\n'                  # 4  stays
    '</div>\n'                    # 5
)


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "scripts.js"
    path.write_text(SCRIPT)
    return path


def test_a_dry_run_lists_the_lines_and_changes_nothing(cli, script):
    before = script.read_bytes()
    done = cli("remove", "--page", script, "--marker", "function keep", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:4] == [
        f"would remove 3 line(s) from {script} (js blocks):",
        "  - line 1: function keep() {", "  - line 2:   return 1;", "  - line 3: }"]
    quiet_about_the_import(done)
    assert script.read_bytes() == before


def test_a_dry_run_says_when_the_removal_would_be_refused(cli, script):
    done = cli("remove", "--page", script, "--marker", "function banner", "--dry-run")
    assert done.returncode == 0, done.stderr
    assert "would remove 6 line(s)" in done.stdout
    assert "note: without --force the removal is refused: the block at line 4 never closes" in done.stdout


def test_a_block_running_to_the_end_is_refused_and_removed_with_force(cli, script):
    before = script.read_bytes()
    done = cli("remove", "--page", script, "--marker", "function banner")
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "unchanged: the block at line 4 never closes" in done.stderr
    assert "--force" in done.stderr
    assert [line for line in done.stdout.splitlines() if line.startswith("  - ")] == [
        f"  - line {n}: {text}" for n, text in enumerate(SCRIPT.splitlines(), 1) if n >= 4]
    assert script.read_bytes() == before

    done = cli("remove", "--page", script, "--marker", "function banner", "--force")
    assert done.returncode == 0, done.stderr
    assert "removed 6 line(s)" in done.stdout and "note: removed with --force" in done.stdout
    assert script.read_text() == "function keep() {\n  return 1;\n}\n"


def test_a_removal_that_unbalances_the_page_is_refused(cli, tmp_path):
    path = tmp_path / "panels.html"
    path.write_text(PANELS)
    before = path.read_bytes()
    done = cli("remove", "--page", path, "--marker", 'class="ad"')
    assert done.returncode == 1
    assert "would no longer have balanced <div...</div> (it had them)" in done.stderr
    assert "  - line 2:   <div class=\"ad\">" in done.stdout
    assert path.read_bytes() == before

    done = cli("remove", "--page", path, "--marker", 'class="ad"', "--force")
    assert done.returncode == 0, done.stderr
    assert path.read_text() == '<div id="main">\n  </div>\n</div>\n'


def test_a_brace_in_a_string_that_ends_a_block_early_is_refused(cli, tmp_path):
    path = tmp_path / "quoted.js"
    path.write_text('function a() {\n  var s = "}";\n  return s;\n}\nfunction b() { return 1; }\n')
    before = path.read_bytes()
    done = cli("remove", "--page", path, "--marker", "function a")
    assert done.returncode == 1
    assert ("would no longer have balanced braces (it had them): the block at lines 1 to 2 ends early:"
            " the removal counts a brace inside a string or a comment as code") in done.stderr
    assert path.read_bytes() == before


def test_a_balanced_removal_goes_through(cli, script):
    done = cli("remove", "--page", script, "--marker", "function other")
    assert done.returncode == 0, done.stderr
    assert "removed 3 line(s)" in done.stdout and "note:" not in done.stdout
    assert script.read_text() == SCRIPT.replace("function other() {\n  return 2;\n}\n", "")


@pytest.mark.parametrize("trial", range(200))
def test_the_preview_keeps_the_lines_the_module_keeps(tmp_path, trial):
    import Add_strategy_Trevalle as installer

    rng = random.Random(trial)
    text = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 40)))
    kind = rng.choice(["html", "js"])
    markers = rng.choice([["mark"], ["A", "B"], ["<div class"], ["xx", "{"]])
    path = tmp_path / "page"
    path.write_bytes(text.encode())
    lines = page_lines(str(path), path.read_bytes())
    remove = installer.delete_blocks_from_js_file if kind == "js" else installer.delete_blocks_from_html_file
    remove(str(path), markers)
    assert page_lines(str(path), path.read_bytes()) == kept_lines(lines, blocks_to_remove(lines, markers, kind))
