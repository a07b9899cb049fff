"""Progress of a long command on the terminal: one bar per stage, drawn by
tqdm on standard error, with its count, rate and elapsed time.

Shown only when standard error is a terminal (not TERM=dumb) and tqdm is
installed (the `cli` extra); otherwise every call here does nothing, so a
pipe, a file or a script sees only the command's own output. The bars are
never coloured, so NO_COLOR holds as it is.

Nothing else is written into a bar: while `printing()` is active, what the
command or the strategy module prints to standard output goes out as whole
lines above the bar. A stage whose steps take long (one exact solve can
take half a minute) is kept `ticking()`, so its clock moves between steps.
"""
from __future__ import annotations

import contextlib
import io
import os
import sys
import threading
from collections.abc import Iterator
from typing import Any, TextIO

TICK_SECONDS = 0.5


class _AboveTheBar(io.TextIOBase):
    """A text stream that writes whole lines above the bar: it clears the
    bar, writes the line to the stream it stands for and draws the bar again
    below it. (tqdm's own `write` clears only bars it sees on that stream,
    and the bar is on standard error.)"""

    def __init__(self, bar: Any, target: TextIO) -> None:
        self._bar = bar
        self._target = target
        self._pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            self._above(line)
        return len(text)

    def _above(self, line: str) -> None:
        with self._bar.get_lock():
            self._bar.clear()
            self._target.write(line + "\n")
            self._target.flush()
            self._bar.refresh()

    def flush(self) -> None:
        if self._pending:
            self._above(self._pending)
            self._pending = ""
        self._target.flush()

    def fileno(self) -> int:
        return self._target.fileno()

    def isatty(self) -> bool:
        return self._target.isatty()


class Bar:
    """One bar; `advance(n)` moves it, `describe(text)` names what it is
    doing, `note(text)` prints a line above it."""

    def __init__(self, bar: Any) -> None:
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

    @contextlib.contextmanager
    def printing(self) -> Iterator[None]:
        """While active, standard output is written in whole lines above the bar."""
        if self._bar is None:
            yield
            return
        stream = _AboveTheBar(self._bar, sys.stdout)
        with contextlib.redirect_stdout(stream):
            try:
                yield
            finally:
                stream.flush()

    @contextlib.contextmanager
    def ticking(self) -> Iterator[None]:
        """While active, the bar is drawn again every TICK_SECONDS, so that its
        elapsed time moves while one long step runs."""
        if self._bar is None:
            yield
            return
        stop = threading.Event()

        def tick() -> None:
            while not stop.wait(TICK_SECONDS):
                self._bar.refresh()

        thread = threading.Thread(target=tick, name="progress-tick", daemon=True)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()


def _tqdm() -> Any:
    if not sys.stderr.isatty() or os.environ.get("TERM") == "dumb":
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
        bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, dynamic_ncols=True, leave=False,
                   mininterval=0.2, miniters=1, colour=None)
    try:
        yield Bar(bar)
    finally:
        if bar is not None:
            bar.close()
