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
