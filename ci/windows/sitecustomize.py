"""The Windows lane's interpreter: two gaps of Wine 8 filled, PYTHONPATH read.

Wine lacks kernel32's CopyFile2 and propsys's VariantToString; a program that
calls one is ended on the spot. CPython 3.12 calls the first in shutil.copy2
and the second in platform's WMI queries, and falls back to portable code
when the module or function is absent, as on older Windows. Only this lane's
copy of the interpreter loads this file.
"""
import sys

import _winapi

if hasattr(_winapi, "CopyFile2"):
    del _winapi.CopyFile2
sys.modules["_wmi"] = None  # platform then reads sys.getwindowsversion()

# The embeddable build's python312._pth ignores PYTHONPATH; the tests start
# child interpreters with their paths in it, as on an installed Windows
# Python, which puts them ahead of the standard library.
import os

for entry in reversed(os.environ.get("PYTHONPATH", "").split(os.pathsep)):
    if entry:
        sys.path.insert(0, os.path.abspath(entry))
