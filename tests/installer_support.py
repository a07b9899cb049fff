"""Helpers for the installer's tests: files written and expected in the
interpreter's default text encoding, and stand-ins for `os` whose chosen
calls fail or are watched, for rewrites that break off half-way; and a child
interpreter run beside a copy of the built installer."""
import errno
import locale
import os
import pathlib

ENCODING = locale.getpreferredencoding(False)


def write_text_bytes(path, text, newline="\n"):
    """Writes `text` with `newline` for each LF, in the default encoding."""
    path.write_bytes(text.replace("\n", newline).encode(ENCODING))


def platform_bytes(text):
    """The bytes a rewrite produces for `text`: platform line endings."""
    return text.replace("\n", os.linesep).encode(ENCODING)


class ScriptedOs:
    """The real `os`, except for the calls scripted in `plan`: for each name
    a list of what its successive calls do, an exception to raise, a
    callable `(real, *args)` to run instead, or None for the real call.
    Every call of a function is recorded by name in `calls`."""

    def __init__(self, **plan):
        self.plan = {name: list(steps) for name, steps in plan.items()}
        self.calls = []

    def step(self, name):
        steps = self.plan.get(name)
        return steps.pop(0) if steps else None

    def __getattr__(self, name):
        real = getattr(os, name)
        if not callable(real):
            return real

        def call(*args, **kwargs):
            self.calls.append(name)
            step = self.step(name)
            if isinstance(step, BaseException):
                raise step
            if step is not None:
                return step(real, *args, **kwargs)
            return real(*args, **kwargs)

        return call


class FailingOs(ScriptedOs):
    """The real `os`, except that the functions named in `failing` raise
    OSError(ENOSPC) as a full disk would."""

    def __init__(self, *failing):
        super().__init__()
        self.failing = set(failing)

    def step(self, name):
        if name in self.failing:
            return OSError(errno.ENOSPC, "No space left on device")
        return super().step(name)


def folder_listing(folder):
    return sorted(p.name for p in folder.iterdir())


def copy_built_installer(folder):
    """Copies the built installer module into `folder` (without importing it
    here) and returns the copy's path."""
    import importlib.util
    import shutil

    origin = importlib.util.find_spec("Add_strategy_Trevalle").origin
    folder.mkdir(parents=True, exist_ok=True)
    return pathlib.Path(shutil.copy2(origin, folder))


def run_child(folder, code):
    """Runs `code` in a new interpreter whose first search location is
    `folder`, in that folder; returns the finished process."""
    import subprocess
    import sys
    import textwrap

    prelude = f"import sys\nsys.path.insert(0, {str(folder)!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        cwd=folder, capture_output=True, text=True, timeout=120,
    )


def dead_process_number():
    """The number of a process that has finished: no live process holds it
    (until the system hands it out again)."""
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def process_start(pid):
    """The mark of process `pid`'s start that the installer's page lock
    carries: on Linux the boot's id and the start in clock ticks from /proc,
    on Windows the creation time; "-" where the system does not tell it."""
    if os.name == "nt":
        import _winapi
        import ctypes
        handle = _winapi.OpenProcess(0x1000, False, pid)
        try:
            times = (ctypes.c_ulonglong * 4)()
            if not ctypes.windll.kernel32.GetProcessTimes(ctypes.c_void_p(handle),
                                                          *(ctypes.byref(times, 8 * i) for i in range(4))):
                return "-"
            return f"w{times[0]}"
        finally:
            _winapi.CloseHandle(handle)
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            stat = file.read()
        with open("/proc/sys/kernel/random/boot_id", "rb") as file:
            boot = file.read().strip()
    except OSError:
        return "-"
    fields = stat[stat.rindex(b")") + 1:].split()
    return f"{boot.decode()}:{fields[19].decode()}"


def lock_line(pid, start=None, created_ns=None, word="held"):
    """The line of a page lock that process `pid` holds (by default made now,
    with the process's own start mark)."""
    import time
    start = process_start(pid) if start is None else start
    created_ns = time.time_ns() if created_ns is None else created_ns
    return f"{word} {pid} {start} {created_ns}\n".encode()
