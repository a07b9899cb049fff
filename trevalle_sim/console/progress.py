"""Progress of a long command on the terminal: a bar with count, rate and
estimated time left, drawn by tqdm on standard error.

Shown only when standard error is a terminal and tqdm is installed (the
`cli` extra); otherwise every call here does nothing, so a pipe, a file or a
script sees only the command's own output.
"""
from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator


class Bar:
    """One bar; `advance(n)` moves it, `note(text)` prints a line above it."""

    def __init__(self, bar) -> None:
        self._bar = bar

    def advance(self, n: int = 1) -> None:
        if self._bar is not None:
            self._bar.update(n)

    def describe(self, text: str) -> None:
        if self._bar is not None:
            self._bar.set_description_str(text, refresh=True)

    def note(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)


def _tqdm():
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


@contextlib.contextmanager
def progress(total: int | None, desc: str, unit: str = "it") -> Iterator[Bar]:
    """A bar for `total` steps (None when unknown), closed on leaving."""
    tqdm = _tqdm()
    bar = None
    if tqdm is not None:
        bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr,
                   dynamic_ncols=True, leave=False)
    try:
        yield Bar(bar)
    finally:
        if bar is not None:
            bar.close()
