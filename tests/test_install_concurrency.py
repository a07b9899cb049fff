"""Several hosts starting at once on one page: the installation at import, and
`trevalle install`, read, decide and write under a lock file beside the page,
so the page lists the strategy once however many processes start together.
Real processes, released together at one moment."""
import errno
import inspect
import os
import subprocess
import sys
import time

import pytest

from installer_support import (copy_built_installer, dead_process_number, folder_listing, lock_line, platform_bytes, process_start,
                               run_child, write_text_bytes)

INDENT = " " * 44
VELMORA = f'{INDENT}<option value="Velmora">Velmora</option> \n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\n'
# A page of some size, so that reading and rewriting it takes a while.
FILLER = "".join(f"    <p>paragraph {i} of the host's page</p>\n" for i in range(20_000))
PAGE = f'<select id="strategy">\n{VELMORA}</select>\n' + FILLER
INSTALLED = f'<select id="strategy">\n{VELMORA}{ENTRY}</select>\n' + FILLER
LOCK = ".index.html.lock"

PROCESSES = 8
ROUNDS = 10

# Tells the parent on standard error that its interpreter is up, reads its
# start moment from standard input once every child has told so, sleeps
# until just before it and spins to it, then does what the child is for.
AT_THE_SIGNAL = ("import sys, time\nsys.stderr.write('.')\nsys.stderr.flush()\nstart = float(sys.stdin.readline())\n"
                 "if start - time.time() > 0.05:\n    time.sleep(start - time.time() - 0.05)\n"
                 "while time.time() < start:\n    pass\n")
# The starts follow each other a few milliseconds apart: processes that all
# read the page before any of them writes it would each write the same page.
STAGGER = 0.004


def started_together(argvs, **popen):
    """Runs the commands at once, each released at its own moment, given once
    every interpreter has started (so a slow start costs no fixed wait).
    Returns the finished processes."""
    children = [subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, **popen) for argv in argvs]
    for child in children:
        up = child.stderr.read(1)  # nothing, and what it printed, when it failed to start
        assert up == ".", up + child.stderr.read()
    start = time.time() + 0.1
    for k, child in enumerate(children):
        child.stdin.write(f"{start + k * STAGGER!r}\n")
        child.stdin.flush()
    for child in children:
        child.out, child.err = child.communicate(timeout=120)
    return children


def entries(page):
    return page.read_bytes().count(ENTRY.strip().encode())


@pytest.mark.parametrize("left_behind", [False, True], ids=["", "a dead process's lock in the way"])
def test_hosts_importing_the_installer_at_once_list_the_strategy_once(tmp_path, left_behind):
    doubled = []
    for round_ in range(ROUNDS // 2 if left_behind else ROUNDS):
        app = tmp_path / f"app{round_}"
        copy_built_installer(app)
        write_text_bytes(app / "index.html", PAGE)
        if left_behind:
            # All of them find it gone and take it over at once.
            (app / LOCK).write_text(str(dead_process_number()))
        code = f"import sys\nsys.path.insert(0, {str(app)!r})\n" + AT_THE_SIGNAL + "import Add_strategy_Trevalle\n"
        children = started_together([[sys.executable, "-c", code]] * PROCESSES, cwd=app)
        for child in children:
            assert child.returncode == 0 and child.out == "", child.out + child.err
        if entries(app / "index.html") != 1:
            doubled.append(round_)
        else:
            assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
        # No lock, and no lock moved aside, is left.
        assert [name for name in folder_listing(app) if name.startswith(".")] == []
    assert doubled == []


def test_trevalle_install_run_at_once_lists_the_strategy_once(tmp_path, cli):
    doubled, failed = [], []
    for round_ in range(ROUNDS):
        folder = tmp_path / f"host{round_}"
        folder.mkdir()
        page = folder / "index.html"
        write_text_bytes(page, PAGE)
        argv = cli.argv(["install", "--page", page], preamble=AT_THE_SIGNAL)
        children = started_together([argv] * PROCESSES, cwd=tmp_path, env=cli.env)
        failed += [child.err for child in children if child.returncode != 0]
        if entries(page) != 1:
            doubled.append(round_)
        assert folder_listing(folder) == ["index.html"]
    assert (doubled, failed) == ([], [])


# -- the lock a process left or holds ---------------------------------------------
@pytest.fixture
def app(tmp_path):
    folder = tmp_path / "app"
    copy_built_installer(folder)
    write_text_bytes(folder / "index.html", PAGE)
    return folder


def import_installer(app):
    child = run_child(app, "import Add_strategy_Trevalle\n")
    assert child.returncode == 0, child.stderr
    return child.stdout


@pytest.mark.parametrize("content", [
    pytest.param(lambda: str(dead_process_number()).encode(), id="of a process that is gone"),
    pytest.param(lambda: b"", id="without a number"),
    pytest.param(lambda: b"12x", id="garbled"),
])
def test_a_lock_left_behind_is_taken_over(app, content):
    (app / LOCK).write_bytes(content())
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert LOCK not in folder_listing(app)


HOLDER = """
import os, sys, time
lock = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL)
os.write(lock, f"held {os.getpid()} {process_start(os.getpid())} {time.time_ns()}\\n".encode())
os.close(lock)
print("holding", flush=True)
time.sleep(float(sys.argv[2]))
os.remove(sys.argv[1])
"""


def test_an_install_waits_for_the_process_that_holds_the_lock(app):
    holder = subprocess.Popen([sys.executable, "-c", inspect.getsource(process_start) + HOLDER, str(app / LOCK), "1"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        assert import_installer(app) == ""
    finally:
        holder.wait(timeout=60)
        holder.stdout.close()
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert LOCK not in folder_listing(app)


def test_a_lock_held_on_by_a_running_process_fails_the_install_with_a_line(app):
    # This test's process runs all along and is not the child.
    (app / LOCK).write_bytes(lock_line(os.getpid()))
    before = (app / "index.html").read_bytes()
    out = import_installer(app)
    lock = os.path.join(str(app), LOCK)
    assert out == (f"An error occurred: the page's lock {lock!r} is held by process {os.getpid()},"
                   " which still runs after 5 s; the page was not edited\n")
    assert (app / "index.html").read_bytes() == before
    assert (app / LOCK).read_bytes().startswith(f"held {os.getpid()} ".encode())


def test_without_a_page_no_lock_is_made(app):
    (app / "index.html").unlink()
    assert import_installer(app).startswith("An error occurred: [Errno 2] No such file or directory")
    assert LOCK not in folder_listing(app)


def test_an_install_that_finds_no_lock_in_the_way_does_not_consult_the_clock(app):
    # As a host that gives its modules a clock of its own does: nothing
    # waits, so `time` is not asked.
    child = run_child(app, "import types\nclock = types.ModuleType('time')\nclock.sleep = lambda seconds: None\n"
                           "sys.modules['time'] = clock\nimport Add_strategy_Trevalle\n")
    assert child.returncode == 0 and child.stdout == "", child.stdout + child.stderr
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert LOCK not in folder_listing(app)


NO_NEW_LOCK = """
import errno, os
real_open = os.open
def refusing_locks(path, *args, **kwargs):
    if str(path).endswith(".lock"):
        raise OSError(errno.{code}, os.strerror(errno.{code}), path)
    return real_open(path, *args, **kwargs)
os.open = refusing_locks
import Add_strategy_Trevalle
"""


# A read-only folder refuses the lock with EACCES, a read-only file system
# (a read-only mount, write-protected media) with EROFS.
NO_NEW_FILE = pytest.mark.parametrize("code", ["EACCES", "EROFS"], ids=["a read-only folder", "a read-only file system"])


@NO_NEW_FILE
def test_in_a_folder_that_takes_no_new_file_the_install_goes_on_without_the_lock(app, code):
    # (A real read-only folder would not stop root.)
    child = run_child(app, NO_NEW_LOCK.format(code=code))
    assert child.returncode == 0 and child.stdout == "", child.stdout + child.stderr
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)


@NO_NEW_FILE
def test_a_page_that_lists_the_strategy_where_no_lock_can_be_made_is_left_alone_in_silence(app, code):
    # The host starts there again and again: no line at any start.
    page = app / "index.html"
    write_text_bytes(page, INSTALLED, "\r\n")
    before = page.read_bytes()
    child = run_child(app, NO_NEW_LOCK.format(code=code))
    assert child.returncode == 0 and child.stdout == "", child.stdout + child.stderr
    assert page.read_bytes() == before


@pytest.mark.parametrize("target", [os.path.join("gone", "real.html"), "real.html"],
                         ids=["in a folder that is not there", "in the page's folder"])
def test_a_page_that_links_to_no_file_is_reported_as_missing_and_no_lock_is_made(tmp_path, target):
    app = tmp_path / "app"
    copy_built_installer(app)
    try:
        (app / "index.html").symlink_to(target)
    except OSError as error:  # Windows without the privilege
        pytest.skip(f"no symbolic link can be made here: {error}")
    if not (app / "index.html").is_symlink():  # Wine keeps no link to a file that is not there
        pytest.skip("a link to no file is not kept here")
    missing = os.path.join(str(app), "index.html")
    assert import_installer(app) == f"An error occurred: [Errno 2] No such file or directory: {missing!r}\n"
    assert (app / "index.html").is_symlink()
    assert not (app / "gone").exists() and not (app / "real.html").exists()
    assert [name for name in folder_listing(app) if name.startswith(".")] == []


def test_a_lock_that_cannot_be_made_fails_the_install_with_a_line(app):
    before = (app / "index.html").read_bytes()
    child = run_child(app, NO_NEW_LOCK.format(code="ENOSPC"))
    assert child.returncode == 0, child.stderr
    lock = os.path.join(str(app), LOCK)
    assert child.stdout == f"An error occurred: [Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}: {lock!r}\n"
    assert (app / "index.html").read_bytes() == before
