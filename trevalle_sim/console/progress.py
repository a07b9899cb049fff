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
from collections.abc import Callable, Iterator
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


class _Labelled:
    """What every bar of ours does besides moving: its name, and lines
    printed above it. `bar` is a tqdm bar, or None when no bar is shown
    (then the lines go straight to standard error)."""

    def __init__(self, bar: Any) -> None:
        self._bar = bar

    def describe(self, text: str) -> None:
        if self._bar is not None:
            self._bar.set_description_str(text, refresh=True)

    def note(self, text: str) -> None:
        """A line on standard error, above the bar."""
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            tell(text)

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


class Bar(_Labelled):
    """One bar; `advance(n)` moves it, `describe(text)` names what it is
    doing, `note(text)` prints a line above it."""

    def advance(self, n: int = 1) -> None:
        if self._bar is not None:
            self._bar.update(n)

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


# A run forecast to take longer than this says first what it will take, and
# shows a bar that moves with its work.
LONG_RUN_SECONDS = 2.0


def tell(text: str) -> None:
    """A line about the run itself on standard error (standard output keeps the command's data)."""
    print(text, file=sys.stderr, flush=True)


def duration_text(seconds: float) -> str:
    """A forecast time: "0.8 s", "40 s", "3 min 20 s", "2 h 05 min"."""
    if seconds < 10:
        return f"{seconds:.1f} s"
    if seconds < 60:
        return f"{seconds:.0f} s"
    if seconds < 3600:
        minutes, rest = divmod(round(seconds), 60)
        return f"{minutes} min {rest:02d} s"
    hours, rest = divmod(round(seconds) // 60, 60)
    return f"{hours} h {rest:02d} min"


def forecast_text(seconds: float, size: float, threads: int | None = None) -> str:
    """"about 40 s and 2.10 GB on 15 threads"."""
    on = "" if threads is None else f" on {threads} thread{'s' if threads != 1 else ''}"
    from ..figures.exact import memory_text  # the engine's wrapper tells sizes one way

    return f"about {duration_text(seconds)} and {memory_text(size)}{on}"


class WorkBar(_Labelled):
    """A bar over the forecast seconds of a run's stages: each stage moves
    its share of the bar as its own work (states or mass carried) is done,
    so the bar and its remaining time follow the work, not the count of
    stages finished."""

    def __init__(self, bar: Any) -> None:
        super().__init__(bar)
        self._done = 0.0  # forecast seconds of the stages finished
        self._at = 0.0  # where the bar is drawn

    def _move_to(self, at: float) -> None:
        if self._bar is not None and at > self._at:
            self._bar.update(at - self._at)
            self._at = at

    def advance(self, seconds: float) -> None:
        """Moves the bar by `seconds` of forecast work done outside any stage."""
        self._done += seconds
        self._move_to(self._done)

    def grow(self, seconds: float) -> None:
        """Adds a stage's forecast to the bar's total (a stage known only once an earlier one ended)."""
        if self._bar is not None:
            self._bar.total += seconds
            self._bar.refresh()

    @contextlib.contextmanager
    def stage(self, seconds: float, work: float) -> Iterator[Callable[[float], None]]:
        """A stage forecast at `seconds` and `work` units: yields the callable
        that is told the work done so far (an engine's progress); the stage's
        whole share is counted when it ends."""
        start = self._done

        def told(done: float) -> None:
            self._move_to(start + seconds * min(1.0, done / work if work > 0 else 1.0))

        try:
            yield told
        finally:
            self._done = start + seconds
            self._move_to(self._done)


@contextlib.contextmanager
def work_progress(desc: str, seconds: float, shown: bool = True) -> Iterator[WorkBar]:
    """A WorkBar over `seconds` of forecast work, with its percent, elapsed
    and remaining time; drawn only when `shown` and on a terminal, as
    progress() is."""
    tqdm = _tqdm() if shown else None
    bar = None
    if tqdm is not None:
        bar = tqdm(total=max(seconds, 1e-9), desc=desc, file=sys.stderr, dynamic_ncols=True, leave=False,
                   mininterval=0.2, colour=None,
                   bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed} elapsed, {remaining} left")
    try:
        yield WorkBar(bar)
    finally:
        if bar is not None:
            bar.close()
