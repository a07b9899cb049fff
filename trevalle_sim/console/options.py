"""The options the commands share, with one name, one default and one help
text each, and the typed `Setting` built from them once.

Choices are read case-insensitively ("conservative", "AGGRESSIVE"), with the
common spelling "Aggressive" taken for the strategy's "Agressive", which is
the spelling shown; a value that is none of them is answered with the
nearest ("did you mean ...").
"""
from __future__ import annotations

import argparse
import difflib
import re
from collections.abc import Callable, Iterable, Mapping

from ..host.money import to_cents
from ..host.storage import DEFAULT_BUSY_TIMEOUT
from ..host.wheel import WHEELS
from ..setting import (ANALYSED_MODES, DEFAULT_BALANCE, DEFAULT_GOAL, DEFAULT_MAX_LOSS, DEFAULT_MODE,
                       DEFAULT_ROUND_SECONDS, DEFAULT_TABLE_LIMIT, DEFAULT_WHEEL, MODE_ALIASES, MODES,
                       SIMULATOR, Setting)
from .arguments import name, number, number_list, path, seconds, seed, show
from .errors import UsageError


def nearest(word: str, known: Iterable[str]) -> str | None:
    """The known word nearest `word`, when one is near enough to be a typo of it."""
    near = difflib.get_close_matches(word, list(known), n=1, cutoff=0.6)
    return near[0] if near else None


def did_you_mean(word: str | None) -> str:
    return f"; did you mean {word!r}?" if word else ""


def choice(values: Iterable[str], aliases: Mapping[str, str] | None = None) -> Callable[[str], str]:
    """An argument type taking one of `values` in any case (and any of
    `aliases`), giving the value as it is spelled in `values`."""
    spelled = {v.casefold(): v for v in values}
    for alias, value in (aliases or {}).items():
        spelled.setdefault(alias.casefold(), value)
    listed = ", ".join(dict.fromkeys(spelled.values()))

    def parse(text: str) -> str:
        key = text.strip().casefold()
        if key in spelled:
            return spelled[key]
        near = nearest(key, spelled)
        raise argparse.ArgumentTypeError(f"invalid choice: {text!r} (choose from {listed})"
                                         + did_you_mean(None if near is None else spelled[near]))

    parse.__name__ = "choice"  # argparse names the type in its messages
    return parse


def prefer_option(parser: argparse.ArgumentParser) -> None:
    """--prefer, the rule by which a command calls one base unit the best."""
    from ..figures.advice import PREFERENCES, TRADE_POINTS

    parser.add_argument("--prefer", type=choice(PREFERENCES), default=PREFERENCES[0],
                        help="chance: the best chance of reaching the goal; loss: the smallest expected loss"
                             f" among the units within {TRADE_POINTS} points of the best chance"
                             " (default: %(default)s)")


mode_choice = choice(ANALYSED_MODES, MODE_ALIASES)
live_mode_choice = choice(MODES, MODE_ALIASES)
wheel_choice = choice(WHEELS)


def money_options(parser: argparse.ArgumentParser) -> None:
    """--balance, --goal and --max-loss, with the defaults every command has."""
    parser.add_argument("--balance", type=number, default=DEFAULT_BALANCE,
                        help="initial balance (default: %(default)s)")
    parser.add_argument("--goal", type=number, default=DEFAULT_GOAL,
                        help="profit goal: the session stops once the balance is this much above the"
                             " initial balance (default: %(default)s)")
    parser.add_argument("--max-loss", type=number, default=DEFAULT_MAX_LOSS,
                        help="loss limit: the session stops before a stake would take the balance more than"
                             " this below the initial balance (default: %(default)s)")


def play_options(parser: argparse.ArgumentParser, *, simulator: bool = False, mode: bool = True) -> None:
    """--mode, --table-limit and --wheel; with `simulator`, the simulator's
    progression is one of the modes."""
    if mode:
        modes = ANALYSED_MODES if simulator else MODES
        parser.add_argument("--mode", type=mode_choice if simulator else live_mode_choice, default=DEFAULT_MODE,
                            help=f"progression mode: {', '.join(modes)} (default: %(default)s)")
    parser.add_argument("--table-limit", type=number, default=None,
                        help=f"the table's largest stake on one dozen (default: {show(DEFAULT_TABLE_LIMIT)}"
                             + ("; the simulator mode plays without one)" if simulator else ")"))
    parser.add_argument("--wheel", type=wheel_choice, default=DEFAULT_WHEEL,
                        help=f"{', '.join(f'{k} ({v.meaning})' for k, v in WHEELS.items())}"
                             " (default: %(default)s)")


def round_seconds_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--round-seconds", type=number, default=DEFAULT_ROUND_SECONDS,
                        help="seconds one round takes at the table, for the time and the loss per hour"
                             " (default: %(default)s)")


def positive(value: float, option: str) -> float:
    if value <= 0:
        raise UsageError(f"{option} must be above 0, got {show(value)}")
    return value


def table_limit(args: argparse.Namespace, mode: str) -> float | None:
    """The table limit the mode plays with: the default when none is given,
    and none for the simulator (which refuses one that is given)."""
    given = getattr(args, "table_limit", None)
    if mode == SIMULATOR:
        if given is not None:
            raise UsageError("--table-limit is for the live modes (Conservative, Agressive); the simulator"
                             " mode plays without a table limit")
        return None
    return positive(given, "--table-limit") if given is not None else DEFAULT_TABLE_LIMIT


def setting_from(args: argparse.Namespace, *, cents: bool = False) -> Setting:
    """The typed setting of the shared options, checked: every amount above
    0 and a loss limit the balance can cover (the table's bankroll cannot go
    negative); with `cents`, the balance and the table limit whole cents, as
    the live table keeps them."""
    for option in ("balance", "goal", "max_loss"):
        positive(getattr(args, option), "--" + option.replace("_", "-"))
    if args.max_loss > args.balance:
        raise UsageError(f"--max-loss {show(args.max_loss)} is above the balance {show(args.balance)}")
    mode = getattr(args, "mode", DEFAULT_MODE)
    limit = table_limit(args, mode)
    seconds = positive(getattr(args, "round_seconds", DEFAULT_ROUND_SECONDS), "--round-seconds")
    base_unit = getattr(args, "base_unit", None)
    if base_unit is not None:
        positive(base_unit, "--base-unit")
    if cents:
        try:
            to_cents(args.balance, "--balance")
            if limit is not None:
                to_cents(limit, "--table-limit")
        except ValueError as error:
            raise UsageError(str(error)) from None
    return Setting(balance=args.balance, goal=args.goal, max_loss=args.max_loss, mode=mode, table_limit=limit,
                   wheel=args.wheel, round_seconds=seconds, base_unit=base_unit)


def table_options(parser: argparse.ArgumentParser) -> None:
    """The simulated table's names and the seed of its spins."""
    from ..host.host import DEFAULT_CASINO, DEFAULT_CURRENCY

    parser.add_argument("--casino", type=name, default=DEFAULT_CASINO, help="casino name (default: %(default)s)")
    parser.add_argument("--table", type=name, default=None, help="table name (default: after the wheel)")
    parser.add_argument("--currency", type=name, default=DEFAULT_CURRENCY, help="currency (default: %(default)s)")
    parser.add_argument("--seed", type=seed, help="seed of the spins, to repeat a run (default: a fresh one)")


def units_option(parser: argparse._ActionsContainer, what: str) -> None:
    """--units, the base units a command compares, with the candidates' default
    (on a parser, or on a group that excludes --base-unit)."""
    from ..host.host import DEFAULT_BASE_UNITS

    parser.add_argument("--units", type=number_list, default=list(DEFAULT_BASE_UNITS),
                        help=f"{what}, comma-separated (default: %s)" % ",".join(show(u) for u in DEFAULT_BASE_UNITS))


# The units a size of memory may be given in (decimal, as the sizes are told).
MEMORY_UNITS = {"": 1, "b": 1, "k": 10**3, "kb": 10**3, "m": 10**6, "mb": 10**6, "g": 10**9, "gb": 10**9,
                "t": 10**12, "tb": 10**12, "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}


def memory_size(text: str) -> int:
    """A size of memory in bytes: a number with an optional unit ("4GB", "512MB", "1.5G", "2GiB",
    "300000000")."""
    match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?)\s*([a-zA-Z]*)\s*", text)
    unit = MEMORY_UNITS.get(match.group(2).casefold()) if match else None
    if match is None or unit is None:
        raise argparse.ArgumentTypeError(f"not a size of memory such as 4GB or 512MB: {text!r}")
    size = float(match.group(1)) * unit
    if not 1 <= size < 2**64:
        raise argparse.ArgumentTypeError(f"must be from 1 byte to 2**64 bytes, got {text!r}")
    return int(size)


def max_memory_option(parser: argparse._ActionsContainer) -> None:
    parser.add_argument("--max-memory", type=memory_size, default=None, metavar="SIZE",
                        help="the memory one solve may take, such as 4GB or 512MB; a setting whose forecast"
                             " passes it is refused before it starts (default: half of the memory available"
                             " now)")


def data_forms(parser: argparse.ArgumentParser, csv: bool = True) -> None:
    forms = parser.add_mutually_exclusive_group()
    forms.add_argument("--json", action="store_true", help="print the data as JSON (and nothing else)")
    if csv:
        forms.add_argument("--csv", action="store_true", help="print the table as CSV (and nothing else)")


def storage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data-dir", type=path, help="folder for the database, reports and charts"
                        " (default: trevalle in the user's data folder)")
    parser.add_argument("--db", type=path, help="session database file")
    parser.add_argument("--db-timeout", type=seconds, default=DEFAULT_BUSY_TIMEOUT, metavar="SECONDS",
                        help="how long to wait for a database another program holds (default: %(default)g)")
