"""Anchored insertion: add_code_after_line, add_code_after_two_lines and
add_code_after_three_lines."""
import builtins
import os
import stat
import traceback

import pytest

import Add_strategy_Trevalle as installer
from installer_support import ENCODING, FailingOs, folder_listing, platform_bytes, write_text_bytes

AFTER_LINE = "add_code_after_line"
AFTER_TWO = "add_code_after_two_lines"
AFTER_THREE = "add_code_after_three_lines"
MEMBERS = [AFTER_LINE, AFTER_TWO, AFTER_THREE]
CODE = "\nNEW\n"
SIX_LINES = "L0\nA\nL2\nL3\nL4\nL5\n"


def insert(member, path, code, target):
    return getattr(installer, member)(str(path), code, target)


@pytest.fixture
def page(tmp_path):
    return tmp_path / "page.html"


@pytest.mark.parametrize(
    "member, text, target, code, expected",
    [
        # The three members on the same six lines.
        (AFTER_LINE, SIX_LINES, "A", CODE, "L0\nA\nNEW\nL2\nL3\nL4\nL5\n"),
        (AFTER_TWO, SIX_LINES, "A", CODE, "L0\nA\nL2\n\nNEW\nL3\nL4\nL5\n"),
        (AFTER_THREE, SIX_LINES, "A", CODE, "L0\nA\nL2\nL3\nL4\n\nNEW\nL5\n"),
        # Anchor on the last line, without a line break: the code follows its text.
        (AFTER_LINE, "L0\nA", "A", CODE, "L0\nA\nNEW\n"),
        (AFTER_TWO, "L0\nA", "A", CODE, "L0\nA\nNEW\n"),
        (AFTER_THREE, "L0\nA", "A", CODE, "L0\nA\nNEW\n"),
        # Only the first of several anchor lines gets the code.
        (AFTER_LINE, "A1\nx\nA2\nA3\n", "A", CODE, "A1\nNEW\nx\nA2\nA3\n"),
        (AFTER_TWO, "A1\nA2\nA3\n", "A", CODE, "A1\nA2\n\nNEW\nA3\n"),
        # The first line holding the anchor, also inside an HTML comment.
        (AFTER_LINE, "<!-- A -->\nA\n", "A", CODE, "<!-- A -->\nNEW\nA\n"),
        # The anchor may be any part of a line.
        (AFTER_LINE, "xxabcxx\nnext\n", "abc", CODE, "xxabcxx\nNEW\nnext\n"),
        # The line's own LF is part of the searched text.
        (AFTER_LINE, "ab\ncd\n", "b\n", CODE, "ab\nNEW\ncd\n"),
        # An empty anchor matches the first line.
        (AFTER_LINE, "one\ntwo\n", "", CODE, "one\nNEW\ntwo\n"),
        # Code without a leading line break joins the anchor line's text.
        (AFTER_LINE, "A\nB\n", "A", "+x", "A+xB\n"),
        (AFTER_TWO, "A\nB\nC\n", "A", "+x", "A\nB\n+xC\n"),
        # Too few lines after the anchor: the code goes right after it, and
        # none of the following lines is moved ahead of it.
        (AFTER_TWO, "L0\nA\nL2\n", "A", CODE, "L0\nA\nL2\n\nNEW\n"),
        (AFTER_THREE, "A\nL1\nL2\n", "A", CODE, "A\n\nNEW\nL1\nL2\n"),
        (AFTER_THREE, "A\nL1\nL2\nL3", "A", CODE, "A\nL1\nL2\nL3\nNEW\n"),
        # A copied line holding the anchor again is written once, unchanged.
        (AFTER_THREE, "A\nA\nA\nA\nA\n", "A", CODE, "A\nA\nA\nA\n\nNEW\nA\n"),
    ],
)
def test_code_goes_to_its_place_and_every_line_is_written_once(
    page, capsys, member, text, target, code, expected
):
    write_text_bytes(page, text)
    assert insert(member, page, code, target) is None
    assert page.read_bytes() == platform_bytes(expected)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize(
    "raw, target",
    [
        (b"", "A"),
        (b"one\ntwo\n", "A"),
        # The trailing space of the anchor is not trimmed away.
        (b"<option>Velmora</option>\r\n", "<option>Velmora</option> "),
        # An anchor spanning a line break never lies inside one line.
        (b"ab\ncd\n", "b\nc"),
        # Case matters.
        (b"anchor\r\n", "Anchor"),
    ],
)
def test_missing_anchor_prints_the_message_and_leaves_the_bytes(page, capsys, member, raw, target):
    page.write_bytes(raw)
    assert insert(member, page, CODE, target) is None
    assert capsys.readouterr().out == f"Target line '{target}' not found in file. Code not added.\n"
    assert page.read_bytes() == raw


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"], ids=["LF", "CRLF", "CR"])
def test_any_line_ending_is_read_as_one_break_and_written_as_the_platform_s(page, newline):
    write_text_bytes(page, "first\nA\nlast\n", newline)
    installer.add_code_after_line(str(page), CODE, "A")
    assert page.read_bytes() == platform_bytes("first\nA\nNEW\nlast\n")


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: p], ids=["str", "bytes", "Path"])
def test_any_path_kind_open_accepts_is_rewritten_in_place(tmp_path, page, kind):
    write_text_bytes(page, "A\n")
    installer.add_code_after_line(kind(page), CODE, "A")
    assert page.read_bytes() == platform_bytes("A\nNEW\n")
    assert folder_listing(tmp_path) == ["page.html"]


def test_text_outside_ascii_survives_in_the_default_encoding(page):
    try:
        "é".encode(ENCODING)
    except UnicodeEncodeError:
        pytest.skip(f"default encoding {ENCODING} has no é")
    write_text_bytes(page, "café\nA\n")
    installer.add_code_after_line(page, "\nthé\n", "A")
    assert page.read_bytes() == platform_bytes("café\nA\nthé\n")


def test_a_second_call_adds_a_second_copy_ahead_of_the_first(page):
    write_text_bytes(page, "A\nB\n")
    installer.add_code_after_line(str(page), "\none\n", "A")
    installer.add_code_after_line(str(page), "\ntwo\n", "A")
    assert page.read_bytes() == platform_bytes("A\ntwo\none\nB\n")


def test_arguments_bind_by_keyword_and_a_wrong_count_is_raised(page):
    write_text_bytes(page, "A\n")
    installer.add_code_after_two_lines(target_line="A", code_to_add="+x", file_path=str(page))
    assert page.read_bytes() == platform_bytes("A\n+x")
    with pytest.raises(TypeError, match=r"^add_code_after_line\(\) takes exactly 3 positional arguments \(2 given\)$"):
        installer.add_code_after_line(str(page), "x")


class PathThatRaises:
    """A path-like object whose path lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        raise self.error


def expected_error_text(action):
    try:
        action()
    except Exception as error:
        return f"An error occurred: {error}\n"
    raise AssertionError("the action did not fail")


@pytest.mark.parametrize("member", MEMBERS)
def test_missing_file_is_reported_and_not_created(tmp_path, capsys, member):
    path = tmp_path / "absent.html"
    assert insert(member, path, CODE, "A") is None
    assert capsys.readouterr().out == expected_error_text(lambda: open(path))
    assert not path.exists()


# Values that are no path at all: the message is open's own error text.
NOT_PATHS = [None, 12.5, object(), b"a\0b"]


@pytest.mark.parametrize("path", NOT_PATHS, ids=["None", "float", "object", "bytes with NUL"])
@pytest.mark.parametrize("member", MEMBERS)
def test_a_value_that_is_no_path_is_reported_in_open_s_words(capsys, member, path):
    assert insert_raw(member, path) is None
    assert capsys.readouterr().out == expected_error_text(lambda: open(path))


def test_directory_as_path_is_reported(tmp_path, capsys):
    installer.add_code_after_line(str(tmp_path), CODE, "A")
    assert capsys.readouterr().out == expected_error_text(lambda: open(tmp_path))


@pytest.mark.parametrize(
    "code, target",
    [
        (CODE, 5),  # the anchor test itself fails
        (7, "A"),  # the code cannot be written
        ("x\ud800y", "A"),  # the code cannot be encoded, half-way through the write
    ],
    ids=["anchor not a string", "code not a string", "code not encodable"],
)
def test_ordinary_errors_are_reported_and_leave_the_file_as_it_was(tmp_path, page, capsys, code, target):
    # Enough lines ahead of the anchor that a rewrite in place would already
    # have sent some of them to disk when the bad piece comes.
    text = "".join(f"line {i}\n" for i in range(20000)) + "A\nend\n"
    write_text_bytes(page, text)
    before = page.read_bytes()
    installer.add_code_after_line(str(page), code, target)
    out = capsys.readouterr().out
    assert out.startswith("An error occurred: ") and out.count("\n") == 1
    assert page.read_bytes() == before
    assert folder_listing(tmp_path) == ["page.html"]


def test_the_error_text_is_the_exception_s_own(page, capsys):
    write_text_bytes(page, "A\n")
    installer.add_code_after_line(str(page), CODE, 5)
    assert capsys.readouterr().out == expected_error_text(lambda: 5 in "A\n")


def test_undecodable_text_is_reported_and_left_alone(page, capsys):
    raw = next((c for c in (b"\xff\xfe\xfa\n", b"\x81\x8d\x8f\x90\n", b"\x80\xff\n") if not decodes(c)), None)
    if raw is None:
        pytest.skip(f"every candidate decodes in {ENCODING}")
    page.write_bytes(b"A\n" + raw)
    installer.add_code_after_line(str(page), CODE, "A")
    assert capsys.readouterr().out == expected_error_text(lambda: (b"A\n" + raw).decode(ENCODING))
    assert page.read_bytes() == b"A\n" + raw


def decodes(raw):
    try:
        raw.decode(ENCODING)
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
@pytest.mark.parametrize("member", MEMBERS)
def test_interrupt_and_exit_reach_the_caller(capsys, member, error):
    with pytest.raises(type(error)) as caught:
        insert_raw(member, PathThatRaises(error))
    assert caught.value is error
    assert capsys.readouterr().out == ""
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert f"Add_strategy_Trevalle.{member}" in names


def test_an_ordinary_error_from_the_path_is_reported(capsys):
    # The counterpart of the interrupt: caught like any other error.
    assert insert_raw(AFTER_LINE, PathThatRaises(LookupError("no such page"))) is None
    assert capsys.readouterr().out == "An error occurred: no such page\n"


def test_notes_the_error_already_carries_are_not_part_of_the_message(capsys):
    # Only the page rewrite's own note is shown after the error; a host's
    # notes stay on its exception.
    error = LookupError("no such page")
    error.add_note("a note of the host's")
    assert insert_raw(AFTER_LINE, PathThatRaises(error)) is None
    assert capsys.readouterr().out == "An error occurred: no such page\n"


def insert_raw(member, path):
    return getattr(installer, member)(path, CODE, "A")


@pytest.mark.parametrize("failing", ["replace", "fsync"])
def test_a_failing_rewrite_step_leaves_the_original_and_no_temporary_file(
    tmp_path, page, capsys, monkeypatch, failing
):
    write_text_bytes(page, "A\nB\n", "\r\n")
    before = page.read_bytes()
    monkeypatch.setattr(installer, "os", FailingOs(failing))
    installer.add_code_after_line(str(page), CODE, "A")
    assert capsys.readouterr().out == "An error occurred: [Errno 28] No space left on device\n"
    assert page.read_bytes() == before
    assert folder_listing(tmp_path) == ["page.html"]


def test_the_rewrite_goes_through_the_namespace_s_os(page, monkeypatch):
    write_text_bytes(page, "A\n")
    fake_os = FailingOs()
    monkeypatch.setattr(installer, "os", fake_os)
    installer.add_code_after_line(str(page), CODE, "A")
    assert "replace" in fake_os.calls


def test_open_is_the_builtin_taken_at_start_up(page, monkeypatch):
    write_text_bytes(page, "A\n")

    def no_open(*args, **kwargs):
        raise AssertionError("open looked up again")

    monkeypatch.setattr(builtins, "open", no_open)
    installer.add_code_after_line(str(page), CODE, "A")
    monkeypatch.undo()
    assert page.read_bytes() == platform_bytes("A\nNEW\n")


posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits and links")


@posix_only
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o755])
def test_the_rewritten_file_keeps_its_permission_bits(page, mode):
    write_text_bytes(page, "A\n")
    page.chmod(mode)
    installer.add_code_after_line(str(page), CODE, "A")
    assert stat.S_IMODE(page.stat().st_mode) == mode
    assert page.read_bytes() == platform_bytes("A\nNEW\n")


@posix_only
def test_through_a_symbolic_link_the_linked_file_is_rewritten(tmp_path):
    real = tmp_path / "real.html"
    link = tmp_path / "link.html"
    write_text_bytes(real, "A\n")
    link.symlink_to(real.name)
    installer.add_code_after_line(str(link), CODE, "A")
    assert link.is_symlink()
    assert real.read_bytes() == platform_bytes("A\nNEW\n")
    assert folder_listing(tmp_path) == ["link.html", "real.html"]


@pytest.fixture
def unwritable(tmp_path):
    """A page that not even root may write (the immutable attribute), where
    the file system and the process allow setting it."""
    import shutil
    import subprocess

    page = tmp_path / "locked.html"
    write_text_bytes(page, "A\n")
    chattr = shutil.which("chattr")
    if chattr is None or subprocess.run([chattr, "+i", str(page)], capture_output=True).returncode:
        pytest.skip("cannot make a file immutable here")
    yield page
    subprocess.run([chattr, "-i", str(page)], check=True)


@posix_only
def test_an_unwritable_page_is_reported_under_the_path_given(tmp_path, unwritable, capsys):
    link = tmp_path / "link.html"
    link.symlink_to(unwritable.name)
    installer.add_code_after_line(str(link), CODE, "A")
    assert capsys.readouterr().out == expected_error_text(lambda: open(link, "w"))
    assert unwritable.read_bytes() == platform_bytes("A\n")


@posix_only
@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root may write any file")
def test_a_file_the_user_may_not_write_is_reported_and_kept(tmp_path, page, capsys):
    write_text_bytes(page, "A\n")
    page.chmod(0o444)
    installer.add_code_after_line(str(page), CODE, "A")
    assert capsys.readouterr().out == expected_error_text(lambda: open(page, "a"))
    assert page.read_bytes() == platform_bytes("A\n")
    assert folder_listing(tmp_path) == ["page.html"]
