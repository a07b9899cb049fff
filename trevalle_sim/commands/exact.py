"""`trevalle exact`: the exact figures of one session, as text or as one
JSON object (its setting and the engine's figures, nothing else on
standard output).

The options and their defaults are advise's, so that the numbers of an
advise row give that row's figures; the mode `simulator` solves the
progression the module's own estimate plays.
"""
from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from typing import Any, TextIO

from ..console.arguments import number, path
from ..console.errors import CommandError, Status, UsageError
from ..console.options import max_memory_option, money_options, play_options, setting_from
from ..console.output import SCHEMA, print_json
from ..console.progress import LONG_RUN_SECONDS, forecast_text, tell, work_progress
from ..modules import importing
from ..setting import Setting



def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--base-unit", type=number, required=True, help="the session's base unit")
    money_options(parser)
    play_options(parser, simulator=True)
    max_memory_option(parser)
    parser.add_argument("--json", action="store_true", help="print one JSON object of the setting and figures")
    parser.add_argument("--flat", action="store_true",
                        help="also solve the same session with flat stakes (the first stake on the same two dozens"
                        " every spin), the baseline of the progression")
    parser.add_argument("--plot", type=path, metavar="FILE",
                        help="also draw the distribution of the session's net result into FILE (PNG)")


def run(args: argparse.Namespace) -> int:
    setting = setting_from(args)
    status = solve_and_print(setting, args.max_memory, args.json, args.flat)
    if args.plot is not None:
        draw(args.plot, setting, args.max_memory, sys.stderr if args.json else sys.stdout)
    return status


def draw(file: str, setting: Setting, max_memory: int | None, out: TextIO) -> None:
    """The distribution of the session's net result, drawn into `file`."""
    from ..figures import exact
    from ..figures.distribution_plot import draw_distribution

    try:
        d = exact.distribution(**setting.engine_arguments(), max_memory=max_memory)
    except exact.SettingTooLarge as error:
        raise CommandError(f"the plot needs the session's whole distribution: {exact.refusal(error)}") from None
    mean = sum(x * p for x, p in zip(d["net"], d["probability"]))
    try:
        draw_distribution(file, d, mean, setting)
    except (OSError, ValueError) as error:
        raise CommandError(f"the plot could not be drawn: {error}") from None
    print(f"plot: {file}", file=out)


def as_json(setting: Setting, figures: Mapping[str, Any],
            flat: Mapping[str, Any] | None = None) -> dict[str, object]:
    more = {} if flat is None else {"flat": flat}
    return {"schema": SCHEMA,
            "setting": {"base_unit": setting.base_unit, "balance": setting.balance, "goal": setting.goal,
                        "max_loss": setting.max_loss, "mode": setting.mode, "table_limit": setting.table_limit,
                        "wheel": setting.wheel},
            "figures": figures, **more}


def solve_and_print(setting: Setting, max_memory: int | None, json: bool, flat: bool = False) -> int:
    with importing("trevalle_exact"):
        from ..figures import exact
    arguments = setting.engine_arguments()
    try:
        forecast = exact.estimate_size(**arguments)
    except ValueError as error:
        raise UsageError(str(error)) from None
    long = forecast["seconds"] > LONG_RUN_SECONDS
    budget = exact.memory_budget(max_memory)
    if long and (budget is None or forecast["bytes"] <= budget):
        tell(f"exact: {forecast_text(forecast['seconds'], forecast['bytes'], forecast['threads'])}")
    try:
        with work_progress("exact", forecast["seconds"], shown=long) as bar, \
                bar.stage(forecast["seconds"], forecast["work"]) as told:
            figures = exact.solve(**arguments, max_memory=max_memory, progress=told if long else None)
        flat_figures = exact.flat(**arguments, max_memory=max_memory) if flat else None
    except exact.SettingTooLarge as error:
        raise CommandError(f"cannot solve it: {exact.refusal(error)}") from None
    except ValueError as error:
        raise UsageError(str(error)) from None
    if json:
        print_json(as_json(setting, figures, flat_figures))
    else:
        print(exact.format_text(figures, setting))
        if flat_figures is not None:
            print(exact.format_flat(flat_figures, figures))
    return Status.OK
