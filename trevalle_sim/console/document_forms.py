"""A command's one document in the form asked for (text, --json, --csv)
with its chart drawn first (--plot), for the commands that print a single
JSON document and draw it: luck and fairness."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import Any

from .errors import CommandError
from .output import print_json

Document = dict[str, Any]


def draw_and_print(args: argparse.Namespace, document: Document, draw: Callable[[str, Document], str] | None,
                   none_drawn: str, as_csv: Callable[[Document], None], as_text: Callable[[Document], None]) -> None:
    """Draws `document` into --plot (when asked and `draw` is not None; else
    says `none_drawn`), then prints it; the chart's path is told on standard
    error in the data forms, which hold only the data."""
    chart = None
    if args.plot is not None and draw is not None:
        try:
            chart = draw(args.plot, document)
        except OSError as error:
            raise CommandError(f"cannot write the chart {args.plot}: {error.strerror or error}") from None
    if args.json:
        print_json(document)
    elif args.csv:
        as_csv(document)
    else:
        as_text(document)
    if args.plot is not None:
        told = f"plot: {chart}" if chart else f"plot: none drawn ({none_drawn})"
        print(told, file=sys.stderr if args.json or args.csv else sys.stdout)
