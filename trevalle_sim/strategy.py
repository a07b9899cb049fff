"""Loading the strategy module for the command, and swapping one of its
names for the duration of a with block."""
from __future__ import annotations

import contextlib
import importlib

from . import __version__
from .errors import CommandError

# The `version` argument the live session passes on to the host's calls.
HOST_VERSION = f"trevalle-sim {__version__}"


def import_strategy(needs: tuple[str, ...]):
    try:
        strategy = importlib.import_module("Trevalle")
    except ImportError as error:
        raise CommandError(f"cannot import the Trevalle module ({error}); install the project first") from None
    missing = [name for name in needs if not hasattr(strategy, name)]
    if missing:
        raise CommandError(f"this build of Trevalle has no {', '.join(missing)}")
    return strategy


@contextlib.contextmanager
def rebound(module, name: str, value):
    previous = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, previous)
