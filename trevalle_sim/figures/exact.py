"""Exact figures of a session, solved from its Markov chain by the
`trevalle_exact` engine, and their text form.

`solve(...)` returns a dict whose keys are FIGURES; see its docstring for
the arguments. `estimate_size(...)` tells the memory a solve would need,
without solving; `SettingTooLarge` (a ValueError) is what solve raises when
that passes its `max_memory` (by default a share of the memory available
now), and `refusal(error)` says it in one line for a command. `distribution(...)` (the same arguments) gives
the chance of each net result of a session.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from trevalle_exact import DEFAULT_MEMORY_SHARE as DEFAULT_MEMORY_SHARE
from trevalle_exact import FIGURES as _ENGINE_FIGURES
from trevalle_exact import SettingTooLarge as SettingTooLarge
from trevalle_exact import __version__ as _engine_version
from trevalle_exact import available_memory as available_memory
from trevalle_exact import distribution as distribution
from trevalle_exact import estimate_size as estimate_size
from trevalle_exact import solve as solve

from ..console.arguments import show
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


def format_text(figures: Mapping[str, Any], setting: Setting) -> str:
    """The figures with their meaning, one per line."""
    lines = [
        f"Exact figures of one session: base unit {show(setting.base_unit)}, {setting.money_text()}",
        f"mode {setting.mode} ({MODE_MEANING[setting.mode]}); {setting.table_limit_text()};"
        f" {setting.wheel} wheel ({WHEELS[setting.wheel].meaning})",
        "",
        "Chance that the session:",
    ]
    for key in FIGURES:
        if KIND[key] != "chance":
            continue
        meaning = MEANING[key]
        lines.append(f"  {meaning:<58} {figures[key] * 100:10.6f}%   {key}")
    lines.append("Expected:")
    for key in FIGURES:
        if KIND[key] not in ("expectation", "conditional"):
            continue
        value, meaning = figures[key], MEANING[key]
        shown = "-" if value is None else f"{value:.4f}"
        if value is None:
            meaning += " (never happens)"
        lines.append(f"  {meaning:<58} {shown:>11}   {key}")
    lines.append("Session length in spins:")
    if figures["spins_median"] is None:
        lines.append("  quantiles not computed: the chain has more than 10^6 states"
                     "   spins_median, spins_p90, spins_p99")
    else:
        lines.append(f"  median {figures['spins_median']}, 90% of sessions within {figures['spins_p90']},"
                     f" 99% within {figures['spins_p99']}   spins_median, spins_p90, spins_p99")
    lines.append(f"Solved exactly over {figures['states']} states   states")
    lines.append(f"Self-check: expected_net + {WHEELS[setting.wheel].edge_fraction} x expected_staked ="
                 f" {figures['wald_residual']:.3g} (0 up to rounding for amounts in whole cents)"
                 "   wald_residual")
    return "\n".join(lines)


def memory_text(size: int | float) -> str:
    """A size of memory as it is told: "740 MB", "26.19 GB"."""
    if size > 1e12:  # beyond a machine's: a figure of the model's own range
        return "more than 1000 GB"
    if size < 1e6:
        return f"{size / 1e3:.0f} kB"
    return f"{size / 1e6:.0f} MB" if size < 1e9 else f"{size / 1e9:.2f} GB"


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
    if max_memory is not None:
        return f"{what} needs about {memory_text(needs)} of memory, above {option} {memory_text(max_memory)}"
    return (f"{what} needs about {memory_text(needs)} of memory, and {memory_text(available_memory())} is"
            f" available now (a run takes at most {DEFAULT_MEMORY_SHARE:.0%} of it unless {option} allows more)")


def refusal(error: SettingTooLarge, option: str = "--max-memory") -> str:
    """What a command says of a setting the engine refused, in one line: the
    memory it needs, the memory available or allowed, and the option that
    changes it."""
    needs = f"the setting needs about {memory_text(error.bytes)} of memory"
    if error.out_of_memory:
        return f"the solve ran out of memory; {needs}"
    if error.available is not None:
        return (f"{needs}, and {memory_text(error.available)} is available now (a solve takes at most"
                f" {DEFAULT_MEMORY_SHARE:.0%} of it unless {option} allows more)")
    if error.budget is not None and error.bytes > error.budget:
        return f"{needs}, above {option} {memory_text(error.budget)}; a larger {option} allows it"
    return str(error)
