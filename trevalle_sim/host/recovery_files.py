"""A recovery file read back before its session is stored. Each file is
judged on its own: its size, its nesting and every value are checked before
any of it is used, so that no file, however it was damaged or made, can
raise anything but Damaged, which says in a few words why it cannot be
stored."""
from __future__ import annotations

import json
import math
import os
import re
from typing import Any

RECOVERY_KIND = "trevalle unstored session"
MAX_BYTES = 256 * 1024 * 1024  # far more than a session of a million rounds
MAX_DEPTH = 4  # the document, its list of rounds, a round, a value in it (no lists below)
INT_RANGE = (-(2**63), 2**63 - 1)  # what SQLite keeps as an integer
RECORD_ITEMS = 9
# What each item of a round's row is: its number, pocket label, pocket
# number, the stakes on the three dozens, doubles, payout and the rejected
# list (as JSON text).
ROUND_ITEMS = (int, str, int, "number", "number", "number", int, "number", str)

_STRING = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)
_BRACKET = re.compile(r"[\[\]{}]")


class Damaged(Exception):
    """The file cannot be stored; the message says why."""


def read_recovery(path: str) -> dict[str, Any]:
    """The session document in the recovery file `path`, checked whole."""
    try:
        size = os.path.getsize(path)
        if size > MAX_BYTES:
            raise Damaged(f"it holds {size} bytes, more than any session's {MAX_BYTES}")
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except UnicodeDecodeError:
        raise Damaged("it is not UTF-8 text") from None
    except OSError as error:
        raise Damaged(f"it cannot be read: {error.strerror or error}") from None
    deepest = _depth(text)
    if deepest > MAX_DEPTH:
        raise Damaged(f"it nests values more than {MAX_DEPTH} deep, deeper than any session")
    try:
        document = json.loads(text, parse_constant=_no_constant)
    except (ValueError, RecursionError) as error:  # (ints of more digits than the interpreter takes)
        raise Damaged(f"it is not whole JSON: {error}") from None
    return check_document(document)


def check_document(document: object) -> dict[str, Any]:
    """`document`, when it is laid out as a recovery file holds a session;
    Damaged otherwise."""
    if not isinstance(document, dict) or document.get("kind") != RECOVERY_KIND:
        raise Damaged("it is not a session kept by this program")
    _check(isinstance(document.get("saved_at"), str), "its saving time is not text")
    record = _list(document.get("record"), "its session record is not a list")
    _check(len(record) == RECORD_ITEMS, f"its session record does not hold {RECORD_ITEMS} items")
    for item in record:
        _scalar(item, "its session record")
    _check(document.get("table_name") is None or isinstance(document["table_name"], str), "its table name is not text")
    for item in _list(document.get("settings"), "its settings are not a list"):
        _scalar(item, "its settings")
    for points in _list(document.get("series"), "its series are not a list"):
        for point in _list(points, "a series is not a list"):
            _number(point, "a series")
    for row in _list(document.get("rounds"), "its rounds are not a list"):
        row = _list(row, "a round is not a list")
        _check(len(row) == len(ROUND_ITEMS), f"a round does not hold {len(ROUND_ITEMS)} items")
        for item, kind in zip(row, ROUND_ITEMS):
            if kind == "number":
                _number(item, "a round")
            elif kind is int:
                _check(isinstance(item, int) and not isinstance(item, bool), "a round's count is not a whole number")
                _in_range(item, "a round")
            else:
                _check(isinstance(item, str), "a round's label is not text")
    for key in ("report_path", "chart_path", "identity"):
        _check(document.get(key) is None or isinstance(document[key], str), f"its {key.replace('_', ' ')} is not text")
    return document


def _list(value: object, why: str) -> list[Any]:
    if not isinstance(value, list):
        raise Damaged(why)
    return value


def _depth(text: str) -> int:
    """How deep the JSON text's lists and objects nest (at least up to one
    level past MAX_DEPTH), counted without parsing it."""
    depth = deepest = 0
    for bracket in _BRACKET.finditer(_STRING.sub('""', text)):
        if bracket.group() in "[{":
            depth += 1
            if depth > deepest:
                deepest = depth
                if deepest > MAX_DEPTH:
                    break
        else:
            depth -= 1
    return deepest


def _no_constant(name: str) -> None:
    raise ValueError(f"{name} is no amount")


def _check(condition: bool, why: str) -> None:
    if not condition:
        raise Damaged(why)


def _in_range(value: int, where: str) -> None:
    _check(INT_RANGE[0] <= value <= INT_RANGE[1], f"{where} holds a number beyond 64 bits")


def _number(value: object, where: str) -> None:
    _check(isinstance(value, (int, float)) and not isinstance(value, bool), f"{where} holds something not a number")
    if isinstance(value, int):
        _in_range(value, where)
    else:
        _check(math.isfinite(value), f"{where} holds a number that is not finite")  # type: ignore[arg-type]


def _scalar(value: object, where: str) -> None:
    if value is None or isinstance(value, (str, bool)):
        return
    _number(value, where)
