"""Exact figures of a session, solved from its Markov chain by the
`trevalle_exact` engine, and their text form.

`solve(...)` returns a dict whose keys are FIGURES; see its docstring for
the arguments. `estimate_size(...)` tells the memory a solve would need,
without solving; `SettingTooLarge` (a ValueError) is what solve raises when
that passes its `max_memory` (by default a share of the memory available
now), and `refusal(error)` says it in one line for a command.
`distribution(...)` (the same arguments) gives the chance of each net result
of a session, `flat(...)` the figures of the same session played with flat
stakes.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from trevalle_exact import DEFAULT_MEMORY_SHARE as DEFAULT_MEMORY_SHARE
from trevalle_exact import FIGURES as _ENGINE_FIGURES
from trevalle_exact import LENGTH_STATES_LIMIT as LENGTH_STATES_LIMIT
from trevalle_exact import SettingTooLarge as SettingTooLarge
from trevalle_exact import best as best
from trevalle_exact import best_size as best_size
from trevalle_exact import __version__ as _engine_version
from trevalle_exact import available_memory as available_memory
from trevalle_exact import distribution as distribution
from trevalle_exact import estimate_size as estimate_size
from trevalle_exact import flat as flat
from trevalle_exact import solve as solve

from ..console.arguments import show
from ..console.output import percent, terminal_columns, terminal_width, wrapped
from ..host.money import format_money
from ..host.wheel import WHEELS
from ..setting import MODE_MEANING, Setting

ENGINE_VERSION: str = _engine_version

# Every figure solve() returns, in the order of its answer and of the text
# form, each with its kind ("chance", "expectation", "conditional", "length",
# "count" or "check") and meaning, as the engine declares them.
FIGURES: tuple[str, ...] = tuple(name for name, _, _ in _ENGINE_FIGURES)
KIND: dict[str, str] = {name: kind for name, kind, _ in _ENGINE_FIGURES}
MEANING: dict[str, str] = {name: meaning for name, _, meaning in _ENGINE_FIGURES}
# The figures that are ints (or None), the others floats (or None).
INT_FIGURES: tuple[str, ...] = tuple(name for name in FIGURES if KIND[name] in ("length", "count"))


def _power_of_ten(n: int) -> str:
    """1000000 as "10^6"; other numbers as they are."""
    digits = str(n)
    return f"10^{len(digits) - 1}" if digits.strip("0") == "1" else digits


def format_text(figures: Mapping[str, Any], setting: Setting, width: int | None = None) -> str:
    """The figures with their meaning, one per line, each with its name in
    the engine's answer; fitted to `width` (by default the terminal's):
    in columns when they fit, else each line wrapped between words."""
    columns = terminal_columns() if width is None else width  # a file or a pipe takes the columns
    width = terminal_width() - 1 if width is None else width
    lines = [
        wrapped(f"Exact figures of one session: base unit {show(setting.base_unit)}, {setting.money_text()};"
                f" mode {setting.mode} ({MODE_MEANING[setting.mode]}); {setting.table_limit_text()};"
                f" {setting.wheel} wheel ({WHEELS[setting.wheel].meaning})", width=width),
        "",
        "Chance that the session:",
    ]
    in_columns = columns is None or 2 + 58 + 1 + 11 + 3 + max(len(key) for key in FIGURES) <= columns

    def figure(meaning: str, shown: str, key: str) -> None:
        if in_columns:
            lines.append(f"  {meaning:<58} {shown:>11}   {key}")
        else:
            lines.append(wrapped(f"{meaning}: {shown} ({key})", indent="  ", hanging="    ", width=width))

    def note(text: str, keys: str) -> None:
        lines.append(wrapped(f"{text}   {keys}" if in_columns and len(text) + len(keys) + 5 <= width else
                             f"{text} ({keys})", indent="  ", hanging="    ", width=width))

    for key in FIGURES:
        if KIND[key] != "chance":
            continue
        figure(MEANING[key], percent(figures[key], 6), key)
    lines.append("Expected:")
    for key in FIGURES:
        if KIND[key] not in ("expectation", "conditional"):
            continue
        value, meaning = figures[key], MEANING[key]
        shown = "-" if value is None else f"{value:.4f}"
        if value is None:
            meaning += " (never happens)"
        figure(meaning, shown, key)
    lines.append("Session length in spins:")
    if figures["spins_median"] is None:
        note(f"quantiles not computed: the chain has more than {_power_of_ten(LENGTH_STATES_LIMIT)} states",
             "spins_median, spins_p90, spins_p99")
    else:
        note(f"median {figures['spins_median']}, 90% of sessions within {figures['spins_p90']},"
             f" 99% within {figures['spins_p99']}", "spins_median, spins_p90, spins_p99")
    lines.append(wrapped("Largest stake of a session (the whole amount of one spin, both dozens):", width=width))
    if figures["largest_stake_max"] is None:
        note("not computed: the chain has more than 2 x 10^5 states",
             "largest_stake_p50, largest_stake_p90, largest_stake_p99, largest_stake_max")
    else:
        note(f"median {format_money(figures['largest_stake_p50'])}, 90% of sessions within"
             f" {format_money(figures['largest_stake_p90'])}, 99% within {format_money(figures['largest_stake_p99'])},"
             f" at most {format_money(figures['largest_stake_max'])}",
             "largest_stake_p50, largest_stake_p90, largest_stake_p99, largest_stake_max")
        note(f"losing spins in a row: 99% of sessions within {figures['losing_run_p99']}", "losing_run_p99")
    lines.append(wrapped(f"Solved exactly over {figures['states']} states (states)", width=width))
    lines.append(wrapped(f"Self-check: expected_net + {WHEELS[setting.wheel].edge_fraction} x expected_staked ="
                         f" {figures['wald_residual']:.3g}, 0 up to rounding for amounts in whole cents"
                         " (wald_residual)", width=width))
    return "\n".join(lines)


def format_flat(flat: Mapping[str, Any], figures: Mapping[str, Any]) -> str:
    """Flat betting's figures beside the progression's."""
    rows = [("chance of reaching the goal", f"{flat['p_goal'] * 100:10.6f}%", f"{figures['p_goal'] * 100:10.6f}%"),
            ("expected net result", f"{flat['expected_net']:11.4f}", f"{figures['expected_net']:11.4f}"),
            ("expected spins", f"{flat['expected_spins']:11.4f}", f"{figures['expected_spins']:11.4f}")]
    lines = ["", wrapped("Flat betting, the first stake on the same two dozens every spin (same limits), exactly:"),
             f"  {'':<30} {'flat':>11} {'progression':>12}"]
    lines += [f"  {name:<30} {a:>11} {b:>12}" for name, a, b in rows]
    return "\n".join(lines)


def memory_text(size: int | float) -> str:
    """A size of memory as it is told: "740 MB", "26.19 GB"."""
    if size > 1e12:  # beyond a machine's: a figure of the model's own range
        return "more than 1000 GB"
    if size < 1e6:
        return f"{size / 1e3:.0f} kB"
    return f"{size / 1e6:.0f} MB" if size < 1e9 else f"{size / 1e9:.2f} GB"


def needed_text(size: int | float) -> str:
    """A forecast size as it is told: "about 740 MB", or "more than 1000 GB"."""
    told = memory_text(size)
    return told if told.startswith("more than") else f"about {told}"


def memory_budget(max_memory: int | None) -> int | None:
    """The bytes a run may take: `max_memory` when given, else the engine's
    default share of the memory available now (None when it cannot be read)."""
    if max_memory is not None:
        return max_memory
    available = available_memory()
    return int(available * DEFAULT_MEMORY_SHARE) if available else None


def over_budget(what: str, needs: int, max_memory: int | None, option: str = "--max-memory") -> str:
    """The one line of a run refused before it starts: what it needs, and the
    memory available or the option's limit."""
    needed = needed_text(needs)
    if max_memory is not None:
        return f"{what} needs {needed} of memory, above {option} {memory_text(max_memory)}"
    return (f"{what} needs {needed} of memory, and {memory_text(available_memory())} is"
            f" available now (a run takes at most {DEFAULT_MEMORY_SHARE:.0%} of it unless {option} allows more)")


def refusal(error: SettingTooLarge, option: str = "--max-memory") -> str:
    """What a command says of a setting the engine refused, in one line: the
    memory it needs, the memory available or allowed, and the option that
    changes it."""
    needs = f"the setting needs {needed_text(error.bytes)} of memory"
    if error.out_of_memory:
        return f"the solve ran out of memory; {needs}"
    if error.available is not None:
        return (f"{needs}, and {memory_text(error.available)} is available now (a solve takes at most"
                f" {DEFAULT_MEMORY_SHARE:.0%} of it unless {option} allows more)")
    if error.budget is not None and error.bytes > error.budget:
        return f"{needs}, above {option} {memory_text(error.budget)}; a larger {option} allows it"
    return str(error)
