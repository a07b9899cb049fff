"""Whether a process of a given number runs on this machine: what proves a
file named after its process (a claimed recovery file, a scratch folder) a
leftover of a process that was killed."""
from __future__ import annotations

import os
import sys


def process_runs(pid: int) -> bool:
    """False only when no process `pid` runs; True when one does or this
    cannot be told."""
    if pid <= 0:
        return False
    if sys.platform == "win32":
        import _winapi
        still_active = 259
        try:
            handle = _winapi.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        except OSError as error:
            return getattr(error, "winerror", None) != 87  # ERROR_INVALID_PARAMETER: no such process
        try:
            return bool(_winapi.GetExitCodeProcess(handle) == still_active)
        finally:
            _winapi.CloseHandle(handle)
    try:
        os.kill(pid, 0)  # signal 0 only asks whether it exists
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True  # another user's process; a number the system does not take
    return True
