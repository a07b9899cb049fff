"""The page lock under faults. Whatever is found where the lock goes (a pipe,
a device behind a link, a folder, garbage, the lock of a process that is
gone, is a zombie, or whose number a later process now has), the install at
import neither blocks nor waits for ever: it takes the lock over, or says in
one line why not. And a take-over that races other installs, driven step by
step through the `os` calls the installer looks up, never brings a released
lock back nor replaces the lock of another, and leaves no lock behind where
it may not move it back."""
import os
import pathlib
import random
import subprocess
import sys
import threading
import time

import pytest

from installer_support import (copy_built_installer, dead_process_number, folder_listing, lock_line, platform_bytes, process_start,
                               run_child, write_text_bytes)
from kills_support import AT_THE_SIGNAL, campaign_seed, run_with_kills

INDENT = " " * 44
VELMORA = f'{INDENT}<option value="Velmora">Velmora</option> \n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\n'
PAGE = f'<select id="strategy">\n{VELMORA}</select>\n'
INSTALLED = f'<select id="strategy">\n{VELMORA}{ENTRY}</select>\n'
LOCK = ".index.html.lock"
TESTS = str(pathlib.Path(__file__).parent)
POSIX_ONLY = pytest.mark.skipif(os.name != "posix", reason="needs POSIX")


@pytest.fixture
def app(tmp_path):
    folder = tmp_path / "app"
    copy_built_installer(folder)
    write_text_bytes(folder / "index.html", PAGE)
    return folder


def capped():
    """Caps a child's memory at 1 GB (POSIX): a lock read without bound must
    fail there, not take the machine's memory."""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def import_installer(app, prelude=""):
    """Imports the installer in a child beside the page; what it printed.
    A child that blocks fails the test after 20 s."""
    code = f"import sys\nsys.path.insert(0, {str(app)!r})\n{prelude}import Add_strategy_Trevalle\n"
    child = subprocess.run([sys.executable, "-c", code], cwd=app, capture_output=True, text=True, timeout=20,
                           preexec_fn=capped if os.name == "posix" else None)
    assert child.returncode == 0, child.stderr
    return child.stdout


def leftovers(app):
    return [name for name in folder_listing(app) if name.startswith(".")]


def fifo(lock):
    os.mkfifo(lock)


def link_to(target):
    def make(lock):
        try:
            os.symlink(target, lock)
        except OSError as error:  # Windows without the privilege
            pytest.skip(f"no symbolic link can be made here: {error}")
    return make


def content(make_bytes):
    return lambda lock: lock.write_bytes(make_bytes())


@pytest.fixture
def zombie():
    """The number and start mark of a process that has ended but is not
    reaped yet (Linux: it stays a zombie until its parent waits for it)."""
    if not sys.platform.startswith("linux"):
        pytest.skip("zombies as /proc shows them: Linux")
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.readline()"], stdin=subprocess.PIPE)
    start = process_start(child.pid)
    child.stdin.close()
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)  # ended, still not reaped
    yield child.pid, start
    child.wait()


TAKEN_OVER = {
    "a pipe": pytest.param(fifo, marks=POSIX_ONLY),
    "a link to a device": pytest.param(link_to("/dev/zero"), marks=POSIX_ONLY),
    "a link to nowhere": link_to("nowhere"),
    "an empty folder": lambda lock: lock.mkdir(),
    "the number 0": content(lambda: b"0"),
    "18 digits": content(lambda: b"123456789012345678"),
    "a line longer than a lock's": content(lambda: lock_line(os.getpid()).rstrip() + b" " * 200 + b"\n"),
    # As an earlier version wrote it: a number alone is no lock of ours.
    "the number of a process that runs for ever": content(lambda: b"1"),
    "the number of a process that is gone": content(lambda: lock_line(dead_process_number(), start="-")),
    # Pid 1 runs all along, but did not start at that moment.
    "a number a later process has": content(lambda: lock_line(1, start="0-0:1")),
    "a lock made a minute ago by a process that runs": content(lambda: lock_line(os.getpid(),
                                                                                 created_ns=time.time_ns() - 60 * 10**9)),
    "a released lock of a process that runs": content(lambda: lock_line(os.getpid(), word="done")),
}


@pytest.mark.parametrize("make", TAKEN_OVER.values(), ids=TAKEN_OVER.keys())
def test_what_is_no_live_lock_is_taken_over(app, make):
    make(app / LOCK)
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert leftovers(app) == []


@pytest.mark.parametrize("line", [lock_line, lambda pid, start: str(pid).encode()], ids=["its line", "its number"])
def test_the_lock_of_a_zombie_is_taken_over(app, zombie, line):
    pid, start = zombie
    (app / LOCK).write_bytes(line(pid, start=start))
    assert import_installer(app) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert leftovers(app) == []


def test_a_folder_that_holds_files_where_the_lock_goes_fails_the_install_at_once(app):
    (app / LOCK).mkdir()
    (app / LOCK / "kept").write_text("someone's")
    before = (app / "index.html").read_bytes()
    started = time.monotonic()
    out = import_installer(app)
    lock = os.path.join(str(app), LOCK)
    assert out == (f"An error occurred: the page's lock {lock!r} is a folder that holds files, not a lock;"
                   " the page was not edited\n")
    assert time.monotonic() - started < 4  # not after the five seconds' wait
    assert (app / "index.html").read_bytes() == before
    assert (app / LOCK / "kept").read_text() == "someone's"


# The lock cannot be moved: the folder is read-only (which would not stop
# root), or its file system is.
NO_CHANGE = """
import errno, os
real_rename = os.rename
def refusing(source, *args, **kwargs):
    if str(source).endswith(".lock"):
        raise OSError(errno.{code}, os.strerror(errno.{code}), source)
    return real_rename(source, *args, **kwargs)
os.rename = refusing
"""


@pytest.mark.parametrize("code", ["EACCES", "EROFS"])
def test_a_stale_lock_in_a_folder_that_takes_no_change_lets_the_install_go_on_without_a_lock(app, code):
    (app / LOCK).write_bytes(lock_line(dead_process_number(), start="-"))
    assert import_installer(app, NO_CHANGE.format(code=code)) == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)


# -- take-overs and releases at once, step by step ------------------------------
# A child whose installer sees, instead of `os`, a ScriptedOs whose scripted
# calls stop before or after the real call until the test lets them go on.
STEPPED = """
import sys
sys.path[:0] = [{app!r}, {tests!r}]
import os
from installer_support import ScriptedOs
def pausing(before=None, after=None):
    def step(real, *args, **kwargs):
        if before:
            print("paused", before, flush=True)
            sys.stdin.readline()
        try:
            return real(*args, **kwargs)
        finally:
            if after:
                print("paused", after, flush=True)
                sys.stdin.readline()
    return step
def sharing_violation(path=None):
    error = PermissionError(13, "Sharing violation", path)
    error.winerror = 32  # what Windows says of a file that another process keeps open
    return error
def refused_while_held(real, path, *args, **kwargs):
    # As Windows refuses to move or remove a file that another process keeps
    # open: here, a lock whose line says that another process holds it.
    try:
        with open(path, "rb") as file:
            line = file.read()
    except OSError:
        line = b""
    if line.startswith(b"held ") and not line.startswith(f"held {{os.getpid()}} ".encode()):
        raise sharing_violation(path)
    return real(path, *args, **kwargs)
sys.modules["os"] = ScriptedOs({plan})
import Add_strategy_Trevalle
sys.modules["os"] = os
print("imported", flush=True)
sys.stdin.readline()  # a host runs on after its start-up
"""


class Stepped:
    """An installing host, stopped at its scripted `os` calls."""

    def __init__(self, app, plan=""):
        code = STEPPED.format(app=str(app), tests=TESTS, plan=plan)
        self.child = subprocess.Popen([sys.executable, "-c", code], cwd=app, text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.said = []  # what its installation printed
        # A child that never reaches a stop it should is ended, and the test fails.
        self.watchdog = threading.Timer(30, self.child.kill)
        self.watchdog.daemon = True
        self.watchdog.start()

    def reach(self, event):
        """Waits until the child stops at `event` ("imported": its import done)."""
        for line in self.child.stdout:
            if line.rstrip("\n") in (f"paused {event}", event):
                return
            if not line.startswith("paused "):
                self.said.append(line)
        raise AssertionError(f"ended before {event}: {self.child.wait()} {self.child.stderr.read()}")

    def go(self):
        self.child.stdin.write("\n")
        self.child.stdin.flush()

    def finish(self):
        """Lets it run to its end, past any further stop; what it printed."""
        out, err = self.child.communicate("\n" * 50, timeout=60)
        self.watchdog.cancel()
        assert self.child.returncode == 0, err
        return "".join(self.said + [line + "\n" for line in out.splitlines()
                                    if not line.startswith("paused ") and line != "imported"])


@pytest.fixture
def hosts():
    started = []
    yield lambda *args: started.append(Stepped(*args)) or started[-1]
    for host in started:
        if host.child.poll() is None:
            host.child.kill()
            host.child.communicate()


def moved_while_held(app, hosts, c_renames):
    """C judges a dead process's lock stale and stops before moving it; B
    takes the same lock over and stops while it holds its own; C then moves
    B's lock aside and stops. `c_renames` scripts C's `os` calls, beginning
    with the pause at 'judged' and 'moved'. Returns B and C."""
    (app / LOCK).write_bytes(lock_line(dead_process_number(), start="-"))
    c = hosts(app, c_renames)
    c.reach("judged")
    b = hosts(app, "replace=[pausing('replacing')]")
    b.reach("replacing")
    c.go()
    c.reach("moved")
    return b, c


def test_a_take_over_that_moved_a_lock_made_meanwhile_does_not_bring_it_back_after_its_release(app, hosts):
    b, c = moved_while_held(app, hosts, "rename=[pausing('judged', 'moved')]")
    # B finishes and releases; C goes on.
    b.go()
    b.reach("imported")  # B's host runs on
    assert c.finish() == ""
    # A host starting now finds no lock in its way.
    assert hosts(app).finish() == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert b.finish() == ""
    assert leftovers(app) == []


def test_a_take_over_never_replaces_the_lock_a_third_process_has_made(app, hosts):
    b, c = moved_while_held(app, hosts,
                            "rename=[pausing('judged', 'moved'), pausing(after='put back')], link=[pausing(after='put back')]")
    if os.name == "nt":
        # B keeps its lock open, and Windows moves no file that another
        # process has open: a live lock is never moved there.
        assert (app / LOCK).read_bytes().startswith(f"held {b.child.pid} ".encode())
        b.go()
        assert c.finish() == "" and b.finish() == ""
        assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
        assert leftovers(app) == []
        return
    b.go()
    b.reach("imported")  # B's lock is aside
    # D finds no lock, makes its own, and stops as it begins to release it.
    d = hosts(app, "lseek=[pausing('releasing')]")
    d.reach("releasing")
    held = (app / LOCK).read_bytes()
    assert held.startswith(f"held {d.child.pid} ".encode())
    # C, putting back what it moved, does not replace D's lock.
    c.go()
    c.reach("put back")
    assert (app / LOCK).read_bytes() == held
    assert d.finish() == ""
    assert c.finish() == ""
    assert b.finish() == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert leftovers(app) == []


# C's put-back and removal of what it moved, refused as Windows refuses them
# while another process has the file open.
REFUSED = {
    # A virus scanner looks at the file: its refusals pass within moments.
    "for a moment": "[sharing_violation()] * 3",
    # B keeps its lock open longer than C tries.
    "while B holds it": "[refused_while_held] * 300",
}


@POSIX_ONLY  # (Windows itself never lets C move the lock B holds open)
@pytest.mark.parametrize("refused", REFUSED.values(), ids=REFUSED.keys())
def test_a_held_lock_moved_aside_and_refused_its_way_back_is_removed_all_the_same(app, hosts, refused):
    # C has moved B's held lock aside (on Windows, racing another rename).
    b, c = moved_while_held(app, hosts, f"rename=[pausing('judged', 'moved')], link={refused}, remove={refused}")
    c.go()
    if refused == REFUSED["for a moment"]:
        b.go()  # C puts B's lock back, and waits for it
        assert c.finish() == "" and b.finish() == ""
    else:
        assert c.finish() == ""  # C gives up on it, takes the lock and installs
        assert b.finish() == ""
    assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
    assert leftovers(app) == []


# At its release the lock is gone from its path, moved aside by a take-over
# (by hand here), and the host's lstat gives a device number whose
# comparison is interrupted (Ctrl+C).
INTERRUPTED_LOOK_ASIDE = """
import os
sys.path.insert(0, {tests!r})
from installer_support import ScriptedOs
class Interrupting(int):
    __hash__ = int.__hash__
    def __eq__(self, other):
        raise KeyboardInterrupt
def taken_over(real, source, target, *args, **kwargs):
    if os.fsdecode(source).endswith(".lock"):
        real(source, os.path.join(os.path.dirname(source), ".index.html.999999.1.tmp"))
    return real(source, target, *args, **kwargs)
def interrupting(real, path, *args, **kwargs):
    found = real(path, *args, **kwargs)
    if not os.fsdecode(path).endswith(".tmp"):
        return found
    class Status:
        def __getattr__(self, name):
            return Interrupting(found.st_dev) if name == "st_dev" else getattr(found, name)
    return Status()
sys.modules["os"] = ScriptedOs(rename=[taken_over] * 9, lstat=[interrupting] * 99)
try:
    import Add_strategy_Trevalle
except KeyboardInterrupt:
    print("interrupted")
"""


def test_an_interrupt_while_a_release_looks_for_its_moved_lock_is_not_dropped(app):
    child = run_child(app, INTERRUPTED_LOOK_ASIDE.format(tests=TESTS))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1:] == ["interrupted"], child.stdout


def test_a_release_takes_away_only_its_own_lock(app, hosts):
    # B holds the lock and stops just before its release moves it away; its
    # lock is replaced meanwhile (by a take-over that judged it stale).
    b = hosts(app, "rename=[pausing('releasing')]")
    b.reach("releasing")
    other = lock_line(os.getpid())
    os.replace(app / LOCK, app / "old")
    (app / LOCK).write_bytes(other)
    b.go()
    b.reach("imported")
    assert (app / LOCK).read_bytes() == other
    assert b.finish() == ""


# -- many hosts at once, some killed at random points ----------------------------
IMPORTERS = 32
KILLED_IMPORTERS = 12
FILLER = "".join(f"    <p>paragraph {i} of the host's page</p>\n" for i in range(5_000))


@pytest.mark.slow
def test_hosts_killed_at_random_points_never_list_the_strategy_twice_nor_lose_the_page(tmp_path):
    rng = random.Random(campaign_seed())
    page_text, installed_text = PAGE + FILLER, INSTALLED + FILLER
    killed_count = 0
    for round_ in range(3):
        app = tmp_path / f"app{round_}"
        copy_built_installer(app)
        write_text_bytes(app / "index.html", page_text)
        code = f"import sys\nsys.path.insert(0, {str(app)!r})\n" + AT_THE_SIGNAL + "import Add_strategy_Trevalle\n"
        children, killed = run_with_kills([[sys.executable, "-c", code]] * IMPORTERS, rng, KILLED_IMPORTERS,
                                          within=0.08, cwd=app)
        killed_count += len(killed)
        for k, child in enumerate(children):
            if k not in killed:
                assert child.returncode == 0 and child.out == "", child.out + child.err
        # The page is whole, listing the strategy at most once; the next host
        # finds nothing in its way and leaves nothing behind.
        assert (app / "index.html").read_bytes() in (platform_bytes(page_text), platform_bytes(installed_text))
        assert import_installer(app) == ""
        assert (app / "index.html").read_bytes() == platform_bytes(installed_text)
        assert leftovers(app) == []
    print(f"{killed_count} of {3 * IMPORTERS} importers killed")
    assert killed_count > 0
