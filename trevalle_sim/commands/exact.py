"""`trevalle exact`: the exact figures of a session, as text or as one JSON
object (keys exactly the figure names, nothing else on standard output)."""
from __future__ import annotations

import argparse
import json

from ..console.arguments import number, positive, whole_number
from ..console.errors import CommandError, UsageError
from ..modules import MODES, importing
from ..host.wheel import WHEELS


def state_count(text: str) -> int:
    """A number of states the engine can be told: a whole number from 0 to 2**64 - 1."""
    return whole_number(text, 0, 2**64 - 1, "must be")


def register(commands) -> None:
    """Adds the `exact` command to the command parsers of `trevalle`."""
    exact = commands.add_parser("exact", help="the exact chance and expectations of a session, solved, not sampled")
    exact.add_argument("--base-unit", type=number, required=True)
    exact.add_argument("--balance", type=number, required=True, help="initial balance")
    exact.add_argument("--goal", type=number, required=True, help="profit goal")
    exact.add_argument("--max-loss", type=number, required=True, help="loss limit")
    exact.add_argument("--rule", choices=("estimate", *MODES), default="estimate",
                       help="estimate: the simulator's progression; Conservative or Agressive: the live"
                            " session's (default: %(default)s)")
    exact.add_argument("--wheel", choices=tuple(WHEELS), default="european",
                       help="single zero (european) or double zero (american)")
    exact.add_argument("--max-dozen", type=number, default=None,
                       help="the table's largest stake on one dozen, for the live rules (default: none)")
    exact.add_argument("--max-states", type=state_count, default=None,
                       help="refuse settings whose estimate holds more states (default: the engine's)")
    exact.add_argument("--json", action="store_true", help="print one JSON object of the figures")
    exact.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.max_dozen is not None:
        positive(args.max_dozen, "--max-dozen")
        if args.rule == "estimate":  # the simulator has no table limit: it would be ignored
            raise UsageError("--max-dozen is for the live rules (--rule Conservative or Agressive);"
                             " the estimate rule plays without a table limit")
    with importing("trevalle_exact"):
        from ..figures import exact
    setting = dict(base_unit=args.base_unit, initial_balance=args.balance, goal=args.goal,
                   max_loss=args.max_loss, rule=args.rule, wheel=args.wheel, max_dozen=args.max_dozen)
    try:
        figures = exact.solve(**setting, max_states=args.max_states)
    except exact.SettingTooLarge as error:
        raise CommandError(f"{error}; pass a larger --max-states to solve it anyway") from None
    except ValueError as error:
        raise UsageError(str(error)) from None
    if args.json:
        print(json.dumps(figures, allow_nan=False))
    else:
        print(exact.format_text(figures, **setting))
    return 0
