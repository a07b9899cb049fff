"""How the installer rewrites a page, for the insertion and the block removal
alike: the page keeps its identity (mode from the first moment, owner and
group, its own file where it cannot be replaced), our temporary files never
pile up, and a page that is not a regular file is refused."""
import errno
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import time
import traceback

import pytest

import Add_strategy_Trevalle as installer
from installer_support import ScriptedOs, folder_listing, platform_bytes, write_text_bytes

CODE = "\nNEW\n"
posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX modes, owners, signals")
as_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                             reason="only root may give a file to another user")


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "page.html"
    write_text_bytes(path, "A\nB\n")
    return path


def insert(page):
    installer.add_code_after_line(str(page), CODE, "A")


INSERTED = platform_bytes("A\nNEW\nB\n")


@posix_only
def test_the_temporary_file_is_never_more_readable_than_the_page(page, monkeypatch):
    page.chmod(0o600)
    seen = []

    def open_and_look(real, *args):
        fd = real(*args)
        seen.append(stat.S_IMODE(os.fstat(fd).st_mode))
        return fd

    monkeypatch.setattr(installer, "os", ScriptedOs(open=[open_and_look]))
    old_umask = os.umask(0)
    try:
        insert(page)
    finally:
        os.umask(old_umask)
    assert seen == [0o600]
    assert stat.S_IMODE(page.stat().st_mode) == 0o600
    assert page.read_bytes() == INSERTED


@posix_only
@as_root
def test_owner_and_group_are_kept(page):
    os.chown(page, 4321, 4322)
    page.chmod(0o2640)  # a change of owner would clear the set-group-id bit
    insert(page)
    status = page.stat()
    assert (status.st_uid, status.st_gid) == (4321, 4322)
    assert stat.S_IMODE(status.st_mode) == 0o2640
    assert page.read_bytes() == INSERTED


@posix_only
def test_a_hard_link_keeps_the_old_content(tmp_path, page):
    # The page is replaced by a new file, as the README says.
    link = tmp_path / "link.html"
    os.link(page, link)
    insert(page)
    assert page.read_bytes() == INSERTED
    assert link.read_bytes() == platform_bytes("A\nB\n")


# Where the temporary file's way is ruled out: the page's own file is
# rewritten, nothing is printed, and no temporary file stays.
IMPOSSIBLE = {
    "read-only folder": dict(open=[PermissionError(errno.EACCES, "Permission denied")]),
    "page mounted on its own": dict(replace=[OSError(errno.EBUSY, "Device or resource busy")]),
    "page in another file system": dict(replace=[OSError(errno.EXDEV, "Invalid cross-device link")]),
}


@pytest.mark.parametrize("case", IMPOSSIBLE)
@pytest.mark.parametrize("function", ["insert", "remove"])
def test_the_page_is_rewritten_in_place_where_it_cannot_be_replaced(
        tmp_path, page, monkeypatch, capsys, case, function):
    write_text_bytes(page, "A\nm {\n}\nB\n")
    identity = page.stat().st_ino
    monkeypatch.setattr(installer, "os", ScriptedOs(**IMPOSSIBLE[case]))
    if function == "insert":
        insert(page)
        expected = platform_bytes("A\nNEW\nm {\n}\nB\n")
    else:
        installer.delete_blocks_from_js_file(str(page), ["m"])
        expected = platform_bytes("A\nB\n")
    assert capsys.readouterr().out == ""
    assert page.read_bytes() == expected
    assert page.stat().st_ino == identity
    assert folder_listing(tmp_path) == ["page.html"]


@posix_only
@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root may write any folder")
def test_a_writable_page_in_a_read_only_folder_is_rewritten_in_place(tmp_path, capsys):
    folder = tmp_path / "ro"
    folder.mkdir()
    page = folder / "page.html"
    write_text_bytes(page, "A\nB\n")
    folder.chmod(0o555)
    try:
        insert(page)
        assert capsys.readouterr().out == ""
        assert page.read_bytes() == INSERTED
        assert folder_listing(folder) == ["page.html"]
    finally:
        folder.chmod(0o755)


def test_a_failed_rewrite_in_place_puts_the_old_content_back_and_says_so(tmp_path, page, monkeypatch,
                                                                        capsys):
    before = page.read_bytes()
    full = OSError(errno.ENOSPC, "No space left on device")
    busy = OSError(errno.EBUSY, "Device or resource busy")
    # The temporary file's fsync, then the in-place one.
    monkeypatch.setattr(installer, "os", ScriptedOs(replace=[busy], fsync=[None, full]))
    insert(page)
    out = capsys.readouterr().out
    assert out.startswith("An error occurred: [Errno 28] No space left on device (")
    assert "Device or resource busy" in out and "rewritten in place" in out
    assert "its old content was written back" in out
    assert page.read_bytes() == before
    assert folder_listing(tmp_path) == ["page.html"]
    # The block removal raises the very error, with the same note.
    monkeypatch.setattr(installer, "os", ScriptedOs(replace=[busy], fsync=[None, full]))
    with pytest.raises(OSError) as caught:
        installer.delete_blocks_from_html_file(str(page), ["A"])
    assert caught.value is full
    assert "rewritten in place" in caught.value.__notes__[0]
    assert page.read_bytes() == before


@posix_only
@pytest.mark.parametrize("function", ["add_code_after_line", "delete_blocks_from_html_file"])
def test_a_fifo_is_refused_instead_of_waited_on(tmp_path, subprocess_env, function):
    fifo = tmp_path / "page.html"
    os.mkfifo(fifo)
    args = (str(fifo), CODE, "A") if function.startswith("add") else (str(fifo), ["A"])
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import Add_strategy_Trevalle as m
        try:
            m.{function}(*{args!r})
        except OSError as e:
            print("raised", e)
    """)], env=subprocess_env, capture_output=True, text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    assert "is not a regular file" in child.stdout
    assert stat.S_ISFIFO(fifo.stat().st_mode)


def dead_process_number():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@posix_only
def test_temporary_files_of_processes_that_are_gone_are_removed_by_the_next_edit(tmp_path, page):
    dead = dead_process_number()
    stray = [f".page.html.{dead}.1.tmp", f".page.html.{dead}.27.tmp"]
    kept = [
        f".page.html.{os.getppid()}.1.tmp",  # a process that runs
        f".page.html.{os.getpid()}.9999.tmp",  # this process's own
        f".other.html.{dead}.1.tmp",  # another page's
        ".page.html.x1.1.tmp", f".page.html.{dead}.tmp", f"page.html.{dead}.1.tmp",  # not ours
    ]
    for name in stray + kept:
        (tmp_path / name).write_text("left over")
    insert(page)
    assert page.read_bytes() == INSERTED
    assert folder_listing(tmp_path) == sorted(["page.html", *kept])


KILLED_EDITOR = """
import sys
import Add_strategy_Trevalle as m
print("ready", flush=True)
while True:
    m.add_code_after_line(sys.argv[1], "\\nX\\n", "ANCHOR")
"""


@posix_only
def test_killed_edits_leave_the_page_whole_and_the_next_edit_removes_their_files(
        tmp_path, subprocess_env):
    page = tmp_path / "index.html"
    body = "".join(f"<p>line {i} of a large page</p>\n" for i in range(60_000))
    write_text_bytes(page, "ANCHOR\n" + body)
    original = platform_bytes("ANCHOR\n" + body)
    inserted = platform_bytes("X\n")
    head = platform_bytes("ANCHOR\n")
    rng = random.Random(14)
    for _ in range(12):
        editor = subprocess.Popen([sys.executable, "-c", KILLED_EDITOR, str(page)], env=subprocess_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            # (The import's own installation may print a line first.)
            while (line := editor.stdout.readline()) not in (b"ready\n", b""):
                pass
            assert line == b"ready\n"
            time.sleep(rng.uniform(0.01, 0.15))
        finally:
            editor.send_signal(signal.SIGKILL)
            editor.wait()
            editor.stdout.close()
        content = page.read_bytes()
        # Whole: the original with some number of entries below the anchor.
        rest = content[len(head):]
        while rest.startswith(inserted):
            rest = rest[len(inserted):]
        assert content.startswith(head) and head + rest == original
    insert_next = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import Add_strategy_Trevalle as m
        m.add_code_after_line({str(page)!r}, "\\nX\\n", "ANCHOR")
    """)], env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert insert_next.returncode == 0, insert_next.stderr
    assert folder_listing(tmp_path) == ["index.html"]


def entry_file(exc, function):
    (entry,) = [e for e in traceback.extract_tb(exc.__traceback__)
                if e.name == f"Add_strategy_Trevalle.{function}"]
    return entry.filename


@pytest.mark.parametrize("markers, setup, where", [
    # Each failure's entry names the file that holds the failing statement.
    (5, None, "installer/block_removal.cpp"),
    (["A"], "missing", "installer/text_file.cpp"),
    (["A"], "replace", "installer/page_rewrite.cpp"),
])
def test_traceback_entries_name_the_failing_statement(tmp_path, page, monkeypatch, markers, setup, where):
    if setup == "missing":
        page = tmp_path / "absent.html"
    elif setup == "replace":
        monkeypatch.setattr(installer, "os", ScriptedOs(replace=[OSError(errno.ENOSPC, "full")]))
    with pytest.raises(Exception) as caught:
        installer.delete_blocks_from_html_file(str(page), markers)
    assert entry_file(caught.value, "delete_blocks_from_html_file") == where


def can_bind_mount():
    import shutil
    if os.name != "posix" or os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not can_bind_mount(), reason="needs root and mount namespaces")
def test_a_page_mounted_on_its_own_is_edited_in_place(tmp_path, subprocess_env):
    # A real bind mount, in a mount namespace of the child's own: os.replace
    # meets EBUSY there.
    source = tmp_path / "source.html"
    page = tmp_path / "page.html"
    write_text_bytes(source, "A\nB\n")
    page.write_text("")
    child = subprocess.run(["unshare", "-m", sys.executable, "-c", textwrap.dedent(f"""
        import subprocess
        subprocess.run(["mount", "--bind", {str(source)!r}, {str(page)!r}], check=True)
        import Add_strategy_Trevalle as m
        m.add_code_after_line({str(page)!r}, {CODE!r}, "A")
        print(repr(open({str(page)!r}, "rb").read()))
    """)], env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == repr(INSERTED)
    assert source.read_bytes() == INSERTED
    assert folder_listing(tmp_path) == ["page.html", "source.html"]
