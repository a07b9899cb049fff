"""`trevalle best`: the best any betting can do at this table.

For the setting (balance, goal, loss limit, table limit, wheel), the
highest chance of reaching the goal before the loss limit over every way of
betting one bet per spin on the table's bets (--bets to allow fewer), any
stake on the amounts' grid (--grid, the simulated table's smallest chip by
default), solved exactly by the engine (figures/best.py): the chance, the
expected net and spins of the optimal policy, and its first stakes in
words (--json: with the move at each net result; --csv: those moves). The
yardstick for the progression's own figures in advise.
"""
from __future__ import annotations

import argparse
from typing import Any

from ..console.arguments import number, show
from ..console.errors import CommandError, Status, UsageError
from ..console.options import data_forms, max_memory_option, money_options, play_options, positive, setting_from
from ..console.output import SCHEMA, print_csv, print_json, say
from ..console.progress import LONG_RUN_SECONDS, forecast_text, tell, work_progress
from ..host.money import format_money
from ..host.wheel import WHEELS
from ..modules import importing
from ..setting import Setting


def bet_list(text: str) -> list[str]:
    from ..figures.best import BETS

    names = [t.strip().lower().replace("-", "_") for t in text.split(",") if t.strip()]
    unknown = [n for n in names if n not in BETS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"expected bets among {', '.join(BETS)}, got {text!r}")
    return list(dict.fromkeys(names))


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from ..figures.best import BETS, DEFAULT_GRID

    money_options(parser)
    play_options(parser, simulator=True)
    parser.add_argument("--grid", type=number, default=DEFAULT_GRID,
                        help="the stakes' grid: every stake a whole number of it (default: %(default)s, the"
                        " simulated table's smallest chip)")
    parser.add_argument("--bets", type=bet_list, default=None,
                        help=f"the bets allowed, comma-separated, of {', '.join(BETS)} (default: all)")
    max_memory_option(parser)
    data_forms(parser)


def run(args: argparse.Namespace) -> int:
    setting = setting_from(args)
    positive(args.grid, "--grid")
    with importing("trevalle_exact"):
        from ..figures import exact
        from ..figures.best import best_arguments, best_possible
    try:
        forecast = exact.best_size(**best_arguments(setting, args.grid, args.bets))
    except ValueError as error:
        raise UsageError(str(error)) from None
    long = forecast["seconds"] > LONG_RUN_SECONDS
    budget = exact.memory_budget(args.max_memory)
    if budget is not None and forecast["bytes"] > budget:
        raise CommandError(exact.over_budget("the best play's solve", forecast["bytes"], args.max_memory))
    if long:
        tell(f"best: {forecast_text(forecast['seconds'], forecast['bytes'], 1)}")
    try:
        with work_progress("best", forecast["seconds"], shown=long) as bar, \
                bar.stage(forecast["seconds"], forecast["work"]) as told:
            play = best_possible(setting, args.grid, args.bets, args.max_memory, told if long else None)
    except exact.SettingTooLarge as error:
        raise CommandError(f"cannot solve it: {exact.refusal(error)}") from None
    except ValueError as error:
        raise UsageError(str(error)) from None
    assert play is not None  # the engine imported above
    if args.json:
        print_json(as_json(setting, args, play))
    elif args.csv:
        # The optimal policy's move at each net result where a bet is placed.
        print_csv(("net", "bet", "stake"), play["moves"])
    else:
        print_text(setting, args, play)
    return Status.OK


def as_json(setting: Setting, args: argparse.Namespace, play: dict[str, Any]) -> dict[str, object]:
    from ..figures.best import BETS

    moves = play["moves"]
    return {"schema": SCHEMA,
            "setting": {"balance": setting.balance, "goal": setting.goal, "max_loss": setting.max_loss,
                        "mode": setting.mode, "table_limit": setting.table_limit, "wheel": setting.wheel,
                        "grid": args.grid, "bets": args.bets or list(BETS)},
            "best": {"p_goal": play["p_goal"], "expected_net": play["expected_net"],
                     "expected_spins": play["expected_spins"], "expected_staked": play["expected_staked"],
                     "policy": play["policy"],
                     "moves": [{"net": net, "bet": bet, "stake": stake} for net, bet, stake in moves]}}


def print_text(setting: Setting, args: argparse.Namespace, play: dict[str, Any]) -> None:
    from ..figures.best import BET_MEANING, BETS

    bets = args.bets or list(BETS)
    limit = setting.table_limit_text().replace("on a dozen", "on any bet")
    say(f"The best any betting can do: {setting.money_text()}; {limit}; {setting.wheel} wheel"
          f" ({WHEELS[setting.wheel].meaning})")
    say(f"One bet a spin, of {'; '.join(BET_MEANING[b] for b in bets)}; any stake a whole number of"
          f" {show(args.grid)} that cannot break the loss limit.")
    print()
    print(f"  chance of reaching the goal        {100 * float(play['p_goal']):10.4f}%")
    print(f"  expected net result per session    {format_money(play['expected_net']):>11}")
    print(f"  expected spins                     {float(play['expected_spins']):11.1f}")
    print()
    say(f"The optimal policy: {play['policy']}.")
    say("Of the policies with this chance, the one that stakes least in all (so loses least); solved exactly by"
          f" policy iteration over every net result on the grid ({len(play['moves'])} where a bet is placed);"
          " --json lists the move at each.")
