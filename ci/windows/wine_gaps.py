"""Gaps of Wine 8 that CPython 3.12 for Windows falls into, filled for the
Windows lane's interpreters (through sitecustomize.py) and for the hosts it
freezes (installed_checks.py puts this text at the top of the host's script,
since a bundle reads no sitecustomize). Real Windows has none of them.

- kernel32's CopyFile2 and propsys's VariantToString are missing: a program
  that calls one is ended on the spot. CPython calls the first in
  shutil.copy2 and the second in platform's WMI queries, and falls back to
  portable code when the function or module is absent, as on older Windows.
- A zero-length message on a named pipe is seen by PeekNamedPipe and never
  delivered by ReadFile: concurrent.futures' process pool wakes its manager
  thread with one, and hangs reading it. The wake-up sends one byte instead,
  once the module is imported (it is not imported here, to keep every start
  of an interpreter as quick as without).
"""
import importlib.util
import sys

import _winapi

if hasattr(_winapi, "CopyFile2"):
    del _winapi.CopyFile2
sys.modules["_wmi"] = None  # platform then reads sys.getwindowsversion()


def _wake_with_a_byte(process):
    def wakeup(self):
        with self._lock:
            if not self._closed:
                self._writer.send_bytes(b"\0")  # clear() reads and drops whatever was sent

    process._ThreadWakeup.wakeup = wakeup


class _AfterImport:
    """Runs `patch(module)` right after `name` is first imported."""

    def __init__(self, name, patch):
        self.name, self.patch = name, patch

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(fullname)
        if spec is None or spec.loader is None:
            return spec
        loader, patch = spec.loader, self.patch

        class Patching:
            @staticmethod
            def create_module(spec):
                return loader.create_module(spec)

            @staticmethod
            def exec_module(module):
                loader.exec_module(module)
                patch(module)

        spec.loader = Patching
        return spec


if "concurrent.futures.process" in sys.modules:
    _wake_with_a_byte(sys.modules["concurrent.futures.process"])
else:
    sys.meta_path.insert(0, _AfterImport("concurrent.futures.process", _wake_with_a_byte))
