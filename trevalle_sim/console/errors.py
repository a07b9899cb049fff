"""How the `trevalle` command ends: its exit statuses, named once, and the
kinds of failure that end it with each. The README lists them too."""
from __future__ import annotations

import enum


class Status(enum.IntEnum):
    OK = 0
    FAILED = 1  # the command could not do its job
    USAGE = 2  # bad arguments
    CHECK_FAILED = 3  # the table and the strategy's books disagree after a session
    INTERRUPTED = 130  # Ctrl+C, as a shell reports SIGINT (128 + 2)
    PIPE_CLOSED = 141  # the reader of standard output went away, as for SIGPIPE (128 + 13)


class UsageError(Exception):
    """Bad arguments: exit status USAGE."""

    status = Status.USAGE


class CommandError(Exception):
    """The command could not do its job: exit status FAILED."""

    status = Status.FAILED


class CheckFailed(Exception):
    """The table and the strategy's books disagree: exit status CHECK_FAILED."""

    status = Status.CHECK_FAILED


QUOTED_WIDTH = 60  # characters of a bad argument that a message repeats


def shortened(text: str, width: int = QUOTED_WIDTH) -> str:
    """`text` as a message repeats it: control characters written as escapes
    (a NUL or an escape sequence cannot reach the terminal) and a long text
    cut in the middle with its length told, so a message stays one line."""
    from .output import escaped
    shown = escaped(text)
    if len(shown) <= width:
        return shown
    half = (width - 5) // 2
    return f"{shown[:half]}...{shown[-half:]} ({len(text)} characters)"


def quoted(text: str, width: int = QUOTED_WIDTH) -> str:
    """`shortened(text)` in quotes."""
    return f"'{shortened(text, width)}'"


def tidied(message: str, width: int = QUOTED_WIDTH) -> str:
    """A message whose text comes partly from the command line (argparse's
    own, which repeats an argument whole): control characters escaped and
    every long run without spaces cut as `shortened` cuts it."""
    import re

    from .output import escaped
    text = escaped(message)
    text = re.sub(r"'([^'\s]{%d,})'" % (width + 1), lambda m: quoted(m.group(1), width), text)
    return re.sub(r"[^'\s]{%d,}" % (width + 1), lambda m: shortened(m.group(0), width), text)
