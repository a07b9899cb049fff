"""Exact figures of a session, solved from its Markov chain by the
`trevalle_exact` engine, and their text form.

`solve(...)` returns a dict whose keys are FIGURES; see its docstring for
the arguments. `estimate_size(...)` tells the memory a solve would need,
without solving; `SettingTooLarge` (a ValueError) is what solve raises when
that passes its `max_states`. `distribution(...)` (the same arguments) gives
the chance of each net result of a session.
"""
from __future__ import annotations

from trevalle_exact import DEFAULT_MAX_STATES, SettingTooLarge, distribution, estimate_size, solve  # noqa: F401
from trevalle_exact import __version__ as ENGINE_VERSION  # noqa: F401

from ..console.arguments import show
from ..host.wheel import WHEELS
from ..setting import MODE_MEANING, Setting

# Every figure solve() returns, in the order the text form shows them.
FIGURES = (
    "p_goal", "p_loss_limit", "p_table_limit",
    "expected_final_balance", "expected_net", "expected_staked", "expected_spins",
    "expected_final_balance_given_goal", "expected_final_balance_given_failure",
    "spins_median", "spins_p90", "spins_p99",
    "states", "wald_residual",
)

_CHANCES = (
    ("p_goal", "reaches the goal"),
    ("p_loss_limit", "stops at the loss limit (the next stake could break it)"),
    ("p_table_limit", "stops at the table limit (half the stake above it)"),
)
_AMOUNTS = (
    ("expected_final_balance", "final balance"),
    ("expected_net", "net result (final minus initial balance)"),
    ("expected_staked", "sum of all stakes"),
    ("expected_spins", "spins"),
    ("expected_final_balance_given_goal", "final balance of a session that reaches the goal"),
    ("expected_final_balance_given_failure", "final balance of a session that misses it"),
)


def format_text(figures: dict, setting: Setting) -> str:
    """The figures with their meaning, one per line."""
    lines = [
        f"Exact figures of one session: base unit {show(setting.base_unit)}, {setting.money_text()}",
        f"mode {setting.mode} ({MODE_MEANING[setting.mode]}); {setting.table_limit_text()};"
        f" {setting.wheel} wheel ({WHEELS[setting.wheel].meaning})",
        "",
        "Chance that the session:",
    ]
    for key, meaning in _CHANCES:
        lines.append(f"  {meaning:<58} {figures[key] * 100:10.6f}%   {key}")
    lines.append("Expected:")
    for key, meaning in _AMOUNTS:
        value = figures[key]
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
