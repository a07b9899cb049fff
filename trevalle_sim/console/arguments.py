"""Argument types and checks of the `trevalle` command."""
from __future__ import annotations

import argparse
import email.utils
import math
import random

from .errors import quoted, shortened
from .output import first_control


# The largest amount an option takes, far below where doubles overflow
# (about 1.8e308): the sums and the cents of the amounts stay finite. A
# larger one (1e308, 4,300 nines) would overflow the table's arithmetic.
AMOUNT_LIMIT = 1e300


def number(text: str) -> int | float:
    """A finite number of at most AMOUNT_LIMIT in size; an int when the text
    is a whole number, else a float."""
    try:
        value: int | float = int(text)
    except ValueError:  # also for more digits than int() converts
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {quoted(text)}") from None
    if isinstance(value, float) and not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {quoted(text)}")
    if abs(value) > AMOUNT_LIMIT:
        raise argparse.ArgumentTypeError(f"must be at most 1e300 in size, got {quoted(text)}")
    return value


def number_list(text: str) -> list[int | float]:
    items = [item.strip() for item in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"expected numbers separated by commas, got {quoted(text)}")
    values = [number(item) for item in items]
    if len(set(values)) != len(values):  # 1 and 1.0 too: the same candidate twice
        raise argparse.ArgumentTypeError(f"a value appears twice: {quoted(text)}")
    return values


def whole_number(text: str, low: int, high: int, what: str) -> int:
    """A whole number from `low` to `high`; `what` starts the message of one outside them."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {quoted(text)}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{what} from {low} to {high}, got {shortened(str(value))}")
    return value


def seconds(text: str) -> float:
    """A time in seconds: a finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {quoted(text)}") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, got {quoted(text)}")
    return value


def seed(text: str) -> int:
    """A seed as the session database can keep it: 0 to 2**63 - 1."""
    return whole_number(text, 0, 2**63 - 1, "a seed is")


def name(text: str) -> str:
    """A name that is shown in reports, charts and the history: no control
    characters or line breaks."""
    char = first_control(text)
    if char is not None:
        raise argparse.ArgumentTypeError(f"holds the control character {char!r}: {quoted(text)}")
    if not text.strip():
        raise argparse.ArgumentTypeError("is empty")
    return text


def path(text: str) -> str:
    """A file or folder the user names: an empty one (an unset shell variable)
    would otherwise mean the default folder."""
    if not text.strip():
        raise argparse.ArgumentTypeError("is empty")
    return text


def address(text: str) -> str:
    """One e-mail address, as a report's To header can carry it."""
    name(text)
    found = email.utils.getaddresses([text])
    if len(found) != 1 or "@" not in found[0][1] or found[0][1].startswith("@") or found[0][1].endswith("@"):
        raise argparse.ArgumentTypeError(f"not one e-mail address: {quoted(text)}")
    return text


def show(value: object) -> str:
    """A number as the user typed it: 0.5, 1, 2.25."""
    return repr(value) if isinstance(value, float) else str(value)


def chosen_seed(given: int | None) -> int:
    """The seed given, or a fresh one that the output then names."""
    return given if given is not None else random.SystemRandom().randrange(2**32)
