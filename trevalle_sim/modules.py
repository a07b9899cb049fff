"""Loading our extension modules for the command, and swapping one of the
strategy's names for the duration of a with block."""
from __future__ import annotations

import contextlib
from collections.abc import Iterator

from . import __version__
from .console.errors import CommandError

# The `version` argument the live session passes on to the host's calls.
HOST_VERSION = f"trevalle-sim {__version__}"


# The commands import the modules by name where they use them, so that type
# checkers see each call against the modules' stubs.
@contextlib.contextmanager
def importing(module: str) -> Iterator[None]:
    """Turns a failed import of one of our extension modules into the command's one-line error."""
    try:
        yield
    except ImportError as error:
        raise CommandError(f"cannot import the {module} module ({error}); install the project first") from None


@contextlib.contextmanager
def rebound(module: object, name: str, value: object) -> Iterator[None]:
    previous = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, previous)
