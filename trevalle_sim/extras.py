"""One clear message when a command needs a library that one of the
project's optional extras brings, and the library is not installed.

The base install, the two extension modules and this package, needs nothing
else, so that the strategy runs in the host's own environment; the
simulated table's heavier libraries come with the extras named in the
project's metadata (`pyproject.toml`).
"""
from __future__ import annotations

import importlib
from types import ModuleType


class MissingExtra(ImportError):
    """A library of one of the project's extras is not installed."""

    def __init__(self, module: str, extra: str, purpose: str) -> None:
        super().__init__(
            f"{purpose} needs {module}, which is not installed; install the project with its"
            f" '{extra}' extra (python -m pip install \".[{extra}]\" in the project's folder)"
            f" or install {module} alone",
            name=module,
        )
        self.extra = extra


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """`module` imported, or MissingExtra naming `extra` when its library
    (the top package) is not installed. An import failure inside an
    installed library passes on as it is: that is not a missing extra."""
    library = module.partition(".")[0]
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        if error.name != library:
            raise
        raise MissingExtra(library, extra, purpose) from error
