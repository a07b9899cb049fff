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
import sys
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


def print_table(rows: Sequence[Sequence[str]], right: Iterable[int] = (), indent: str = "  ") -> None:
    """Rows of cells as aligned columns (the first row is the heading);
    the columns in `right` are aligned to the right."""
    right = set(right)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [f"{cell:>{w}}" if i in right else f"{cell:<{w}}" for i, (cell, w) in enumerate(zip(row, widths))]
        print((indent + "  ".join(cells)).rstrip())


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
