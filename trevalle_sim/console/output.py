"""What the `trevalle` command writes: aligned text tables, JSON and CSV on
standard output, displayed text made safe, and a quiet end when the reader
of standard output goes away.

In the data forms (`--json`, `--csv`) standard output holds only the data;
anything else the command or the strategy module prints goes to standard
error (`messages_to_stderr`).
"""
from __future__ import annotations

import contextlib
import csv
import errno
import io
import json
import math
import os
import shutil
import sys
import textwrap
import unicodedata
from collections.abc import Iterable, Iterator, Sequence
from typing import IO, Any, cast

class OutputFailed(BaseException):
    """Standard output could not be written (a full disk, `> /dev/full`): the
    command stops there, as on a closed pipe. A BaseException, so that no
    handler of one step's failures (`except Exception`) takes it for that
    step's own."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


class _GuardedOutput:
    """Standard output whose write and flush failures are OutputFailed; a
    closed pipe stays BrokenPipeError, which ends a command quietly."""

    def __init__(self, stream: IO[str]):
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputFailed(error) from None

    def flush(self) -> None:
        try:
            self._stream.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputFailed(error) from None

    def __getattr__(self, name: str) -> Any:  # the rest of the stream's interface, as it is
        return getattr(self._stream, name)


class _ClosedOutput(io.TextIOBase):
    """Standard output when the command was started without one (`>&-`):
    the interpreter has none (None), and writing to it fails as writing to
    a closed descriptor does."""

    def write(self, text: str) -> int:
        raise OSError(errno.EBADF, "it is closed")

    def fileno(self) -> int:
        raise OSError(errno.EBADF, "it is closed")


# What the command has done for good before its output failed (a session
# stored), said in the line that reports the failure.
_done: list[str] = []


def tell_if_output_fails(done: str) -> None:
    """`done` (what stays done, such as a stored session) is said should
    standard output fail from now on."""
    _done.append(done)


def output_failure(error: OSError) -> str:
    """The line that ends a command whose standard output failed."""
    return "".join([f"cannot write to standard output: {error.strerror or error}", *(f"; {d}" for d in _done)])


@contextlib.contextmanager
def guarded_stdout() -> Iterator[None]:
    """While active, a failing standard output raises OutputFailed."""
    stream = sys.stdout
    sys.stdout = _GuardedOutput(cast(IO[str], _ClosedOutput()) if stream is None else stream)
    try:
        yield
    finally:
        sys.stdout = stream


def silence_stdout() -> None:
    """Points standard output at the null device, so that what is still
    buffered for it goes nowhere at exit instead of failing again there."""
    if sys.stdout is None:  # started without one: nothing is buffered
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def is_control(char: str) -> bool:
    """Control characters and line or paragraph separators: what can move
    the cursor, break a line or a header, or change the terminal."""
    return unicodedata.category(char) in ("Cc", "Zl", "Zp")


def first_control(text: str) -> str | None:
    return next((c for c in text if is_control(c)), None)


def escaped(value: object) -> str:
    """`value` as text with every control character written as an escape
    (\\n, \\x1b, \\u2028), so stored text cannot reshape the display."""
    text = "" if value is None else str(value)
    if first_control(text) is None:
        return text
    return "".join(c.encode("unicode_escape").decode("ascii") if is_control(c) else c for c in text)


def clipped(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


# Prose is wrapped to the terminal, but no wider than this: longer lines are
# hard to follow from one to the next.
PROSE_WIDTH = 100
NARROWEST = 40  # a terminal narrower than this is taken as this wide


def terminal_columns() -> int | None:
    """The terminal's width in columns: COLUMNS when set, else that of the
    terminal standard output is on; None for a file or a pipe."""
    columns = shutil.get_terminal_size((0, 0)).columns
    return max(columns, NARROWEST) if columns > 0 else None


def terminal_width() -> int:
    """The width to fit text to: the terminal's, or 80 for a file or a pipe."""
    return terminal_columns() or 80


def wrapped(text: str, indent: str = "", hanging: str = "  ", width: int | None = None) -> str:
    """`text` wrapped to the terminal (at most PROSE_WIDTH columns), between
    words only: a word, a path or an option name longer than a line stays
    whole on its own line."""
    width = min(terminal_width() - 1, PROSE_WIDTH) if width is None else width
    return textwrap.fill(text, width, initial_indent=indent, subsequent_indent=indent + hanging,
                         break_long_words=False, break_on_hyphens=False)


def say(text: str, indent: str = "", hanging: str = "  ", file: IO[str] | None = None) -> None:
    """A paragraph of prose, wrapped to the terminal."""
    print(wrapped(text, indent, hanging), file=file)


def percent(p: float, digits: int = 2) -> str:
    """A chance in percent with `digits` decimals; a chance that is not 0
    (or not 1) but would show as 0 (or as 100) is told as "below 0.01%"
    (or "above 99.99%"), so that the text never calls it impossible (or
    certain)."""
    shown = f"{100 * p:.{digits}f}"
    step = f"{10.0 ** -digits:.{digits}f}"
    if p > 0 and float(shown) == 0:
        return f"below {step}%"
    if p < 1 and float(shown) == 100:
        return f"above {100 - 10.0 ** -digits:.{digits}f}%"
    return f"{shown}%"


def say_line(text: str) -> None:
    """A line of a summary ("name: value ..."): wrapped to a terminal, whole
    in a file or a pipe, where a reader takes the summary line by line."""
    print(text if terminal_columns() is None else wrapped(text))


def print_table(rows: Sequence[Sequence[str]], right: Iterable[int] = (), indent: str = "  ",
                width: int | None = None, narrow: Sequence[int] | None = None) -> None:
    """Rows of cells as aligned columns (the first row is the heading);
    the columns in `right` are aligned to the right. A table wider than the
    terminal (or `width`; a file or a pipe has no width) keeps only the columns in `narrow` when those fit,
    with a line naming the columns left out; otherwise each row is printed
    stacked: its first cell on a line, then one line per other cell."""
    right = set(right)
    if width is None:
        columns = terminal_columns()
        width = columns - 1 if columns else None  # a file or a pipe takes the whole table
    if width is not None and _table_width(rows, indent) > width:
        if narrow is not None and _table_width([[row[i] for i in narrow] for row in rows], indent) <= width:
            left_out = [rows[0][i] for i in range(len(rows[0])) if i not in narrow]
            _print_columns([[row[i] for i in narrow] for row in rows], {n for n, i in enumerate(narrow) if i in right},
                           indent)
            say(f"(left out for the terminal's width: {', '.join(left_out)}; a wider terminal or --json shows"
                " them)", indent)
            return
        print_stacked(rows, indent)
        return
    _print_columns(rows, right, indent)


def _table_width(rows: Sequence[Sequence[str]], indent: str) -> int:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return len(indent) + sum(widths) + 2 * (len(widths) - 1)


def _print_columns(rows: Sequence[Sequence[str]], right: set[int], indent: str) -> None:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [f"{cell:>{w}}" if i in right else f"{cell:<{w}}" for i, (cell, w) in enumerate(zip(row, widths))]
        print((indent + "  ".join(cells)).rstrip())


def print_stacked(rows: Sequence[Sequence[str]], indent: str = "  ") -> None:
    """The stacked form of a table: per row, "heading value" of its first
    column, then its other cells under it, headings aligned."""
    heading, *body = rows
    name_width = max(len(h) for h in heading[1:])
    for n, row in enumerate(body):
        if n:
            print()
        print(f"{indent}{heading[0]} {row[0]}".rstrip())
        for h, cell in zip(heading[1:], row[1:]):
            print(f"{indent}  {h:<{name_width}}  {cell}".rstrip())


def _plain(value: object) -> object:
    """A value JSON can carry: non-finite floats become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


# The version of the shape of every JSON document the commands write (their
# output and the sweep's sweep.json), its top-level key "schema".
SCHEMA = 1


def print_json(data: object) -> None:
    json.dump(_plain(data), sys.stdout, indent=2, allow_nan=False)
    sys.stdout.write("\n")


def print_csv(header: Sequence[str], rows: Iterable[Sequence[object]]) -> None:
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(["" if cell is None else cell for cell in row] for row in rows)


@contextlib.contextmanager
def messages_to_stderr(active: bool = True) -> Iterator[None]:
    """While active, what is printed to standard output goes to standard
    error instead: the strategy module's own messages in the data forms."""
    if not active:
        yield
        return
    with contextlib.redirect_stdout(sys.stderr):
        yield


def tell_wait(path: str, seconds: float) -> None:
    """The note a command gives when it starts waiting for a file another program holds."""
    print(f"note: {path} is held by another program; waiting up to {seconds:g} s for it (--db-timeout)",
          file=sys.stderr, flush=True)
