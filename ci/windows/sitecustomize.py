"""The Windows lane's interpreters: Wine's gaps filled (wine_gaps.py, beside
this file), PYTHONPATH read.

Only the lane's copies of the interpreter load this file.
"""
import os
import sys

import wine_gaps  # noqa: F401

# The embeddable build's python312._pth ignores PYTHONPATH; the tests start
# child interpreters with their paths in it, as on an installed Windows
# Python, which puts them ahead of the standard library.
for entry in reversed(os.environ.get("PYTHONPATH", "").split(os.pathsep)):
    if entry:
        sys.path.insert(0, os.path.abspath(entry))
