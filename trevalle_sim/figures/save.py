"""Writing a drawn figure whole or not at all: into a scratch file beside
the target, then renamed over it."""
from __future__ import annotations

import contextlib
import os
import tempfile
from typing import Any


def save_png(figure: Any, path: str) -> str:
    """Saves the matplotlib `figure` as a PNG at `path`; returns `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        figure.savefig(scratch, format="png")
        os.replace(scratch, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(scratch)
    return path
