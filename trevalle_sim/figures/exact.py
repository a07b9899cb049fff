"""Exact figures of a session, solved from its Markov chain by the
`trevalle_exact` engine, and their text form.

`solve(...)` returns a dict whose keys are FIGURES; see its docstring for
the arguments. `estimate_size(...)` tells the memory a solve would need,
without solving; `SettingTooLarge` (a ValueError) is what solve raises when
that passes its `max_states`. `distribution(...)` (the same arguments) gives
the chance of each net result of a session, `flat(...)` the figures of the
same session played with flat stakes.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from trevalle_exact import DEFAULT_MAX_STATES as DEFAULT_MAX_STATES
from trevalle_exact import FIGURES as _ENGINE_FIGURES
from trevalle_exact import LENGTH_STATES_LIMIT as LENGTH_STATES_LIMIT
from trevalle_exact import SettingTooLarge as SettingTooLarge
from trevalle_exact import best as best
from trevalle_exact import __version__ as _engine_version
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
