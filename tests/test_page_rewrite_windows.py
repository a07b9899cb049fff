"""The page rewrite where the host runs, on Windows: a page that another
process holds open, a read-only page, leftovers judged by the system's
process table, CRLF pages, and folders named outside ASCII."""
import errno
import os
import stat
import subprocess
import sys

import pytest

import Add_strategy_Trevalle as installer
from installer_support import ScriptedOs, copy_built_installer, folder_listing, run_child, write_text_bytes

pytestmark = pytest.mark.skipif(os.name != "nt", reason="Windows file sharing, attributes and processes")

# A Windows process that crashed ends with its exception code: a DWORD with
# the top bit set, here an access violation.
ACCESS_VIOLATION = 0xC0000005

HOLDER = """
import sys
page = open(sys.argv[1], "rb")
print("open", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "page.html"
    write_text_bytes(path, "A\nm {\n}\nB\n")
    return path


def edit(page, function):
    if function == "insert":
        installer.add_code_after_line(str(page), "\nNEW\n", "A")
        return b"A\r\nNEW\r\nm {\r\n}\r\nB\r\n"
    installer.delete_blocks_from_js_file(str(page), ["m"])
    return b"A\r\nB\r\n"


@pytest.mark.parametrize("function", ["insert", "remove"])
def test_a_page_another_process_holds_open_is_still_edited(page, capsys, function):
    # Python's open() shares the file for reading and writing, not for
    # deletion: the page cannot be replaced while the holder runs.
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(page)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        expected = edit(page, function)
        assert capsys.readouterr().out == ""
        assert page.read_bytes() == expected
        assert folder_listing(page.parent) == ["page.html"]
    finally:
        holder.communicate("", timeout=30)


@pytest.mark.parametrize("function", ["insert", "remove"])
def test_a_read_only_page_is_edited_whole_or_not_at_all_and_stays_read_only(page, capsys, function):
    # Windows refuses to replace a read-only file or to open it for writing;
    # Wine run by root allows both. Either way: the page whole, old or new,
    # still read-only, and no temporary file left beside it (ours carries the
    # page's read-only attribute, which also refuses deletion).
    before = page.read_bytes()
    page.chmod(stat.S_IREAD)
    try:
        expected = edit(page, function)
        out = capsys.readouterr().out
        if out:
            assert out.startswith("An error occurred: ")
            assert page.read_bytes() == before
        else:
            assert page.read_bytes() == expected
        assert not os.stat(page).st_mode & stat.S_IWRITE
        assert folder_listing(page.parent) == ["page.html"]
    finally:
        page.chmod(stat.S_IREAD | stat.S_IWRITE)


@pytest.mark.parametrize("function", ["insert", "remove"])
def test_a_read_only_page_that_cannot_be_replaced_leaves_no_temporary_file(page, capsys, monkeypatch, function):
    # As Windows answers a replace onto a read-only file: access denied. The
    # temporary file, read-only like the page, must still go, whether the
    # rewrite in place then succeeds (Wine run by root) or not (Windows).
    monkeypatch.setattr(installer, "os", ScriptedOs(replace=[PermissionError(errno.EACCES, "Access is denied")]))
    before = page.read_bytes()
    page.chmod(stat.S_IREAD)
    try:
        expected = edit(page, function)
        out = capsys.readouterr().out
        assert page.read_bytes() == (before if out.startswith("An error occurred: ") else expected), out
        assert folder_listing(page.parent) == ["page.html"]
    finally:
        for entry in page.parent.iterdir():
            entry.chmod(stat.S_IREAD | stat.S_IWRITE)


def released_process_number():
    """The number of a process that ended and that no handle holds any more."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait(timeout=30)
    number = child.pid
    child._handle.Close()
    return number


def test_leftovers_of_processes_that_ended_are_removed_and_those_of_running_ones_kept(page):
    running = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                               stdin=subprocess.PIPE)
    # Ended, its process object still held open here, so the system still
    # knows its number and its exit code.
    crashed = subprocess.Popen([sys.executable, "-c", f"import os; os._exit({ACCESS_VIOLATION - 2**32})"])
    clean = subprocess.Popen([sys.executable, "-c", "pass"])
    # Ended and released: the system knows no process of that number.
    gone = released_process_number()
    try:
        assert crashed.wait(timeout=30) & 0xFFFFFFFF == ACCESS_VIOLATION
        assert clean.wait(timeout=30) == 0
        stray = [f".page.html.{crashed.pid}.1.tmp", f".page.html.{clean.pid}.1.tmp",
                 f".page.html.{gone}.3.tmp"]
        kept = [f".page.html.{running.pid}.1.tmp", f".page.html.{os.getpid()}.9999.tmp"]
        for name in stray + kept:
            (page.parent / name).write_text("left over")
        # One left by a rewrite of a read-only page: read-only itself.
        (page.parent / stray[-1]).chmod(stat.S_IREAD)
        assert edit(page, "insert") == page.read_bytes()
        assert folder_listing(page.parent) == sorted(["page.html", *kept])
    finally:
        running.communicate(b"", timeout=30)


@pytest.mark.parametrize("function", ["insert", "remove"])
def test_a_crlf_page_keeps_its_line_endings(page, capsys, function):
    write_text_bytes(page, "A\nm {\n}\nB\n", "\r\n")
    expected = edit(page, function)
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == expected


FOLDER_NAMES = ["Stratégies", "Стратегии", "戦略 ✓"]


@pytest.mark.parametrize("name", FOLDER_NAMES)
@pytest.mark.parametrize("function", ["insert", "remove"])
def test_a_page_in_a_folder_named_outside_ascii_is_edited(tmp_path, capsys, name, function):
    page = tmp_path / name / "page.html"
    page.parent.mkdir()
    write_text_bytes(page, "A\nm {\n}\nB\n")
    # A leftover of an ended process beside it goes too.
    (page.parent / f".page.html.{released_process_number()}.1.tmp").write_text("left over")
    expected = edit(page, function)
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == expected
    assert folder_listing(page.parent) == ["page.html"]


@pytest.mark.parametrize("name", FOLDER_NAMES)
def test_the_install_at_import_works_from_a_folder_named_outside_ascii(tmp_path, name):
    app = tmp_path / name
    copy_built_installer(app)
    write_text_bytes(app / "index.html", '<option value="Velmora">Velmora</option> \nnext\n')
    child = run_child(app, "import Add_strategy_Trevalle as m\nprint(m.base_path == sys.path[0])\n")
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "True", child.stdout
    assert (app / "index.html").read_bytes() == (
        b'<option value="Velmora">Velmora</option> \r\n'
        + b" " * 44 + b'<option value="Trevalle">Trevalle</option>\r\nnext\r\n')
