"""`trevalle report`: one self-contained HTML page of the advice, the
bankroll, the stored sessions with their luck and the wheel's fairness,
and the assumptions they rest on (figures/report_page.py).

The page's numbers are the commands' own: the report runs `advise`,
`bankroll` (for the advised base unit and the trade-off's), `history`,
`luck` and `fairness` with --json, as a user would, and draws the page from
the documents they print; the documents travel in the page too. A command
that fails leaves its part of the page saying why, and the report is still
written. The page is written whole or not at all.
"""
from __future__ import annotations

import argparse
import contextlib
import datetime
import io
import json
import os
import sys
import tempfile
from collections.abc import Callable
from typing import Any

from ..console.arguments import path, seed, show
from ..console.errors import CommandError, Status, UsageError
from ..console.options import money_options, play_options, storage_options
from ..console.progress import progress

DEFAULT_OUT = "report.html"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--out", type=path, default=DEFAULT_OUT, help="the page to write (default: %(default)s)")
    money_options(parser)
    play_options(parser)
    parser.add_argument("--seed", type=seed, help="seed of the module's estimates in the advice (default: a fresh one)")
    storage_options(parser)


def run_json(argv: list[str]) -> tuple[Any, str | None]:
    """Runs `trevalle ARGV` in this process; its JSON document, or None and
    the last line it said on standard error."""
    from ..cli import main

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(argv)
    text = out.getvalue()
    if text.strip():
        try:
            return json.loads(text), None
        except ValueError:
            pass
    said = [line for line in err.getvalue().splitlines() if line.strip()]
    return None, said[-1] if said else f"`trevalle {argv[0]}` ended with status {status}"


def forwarded(args: argparse.Namespace) -> list[str]:
    """The setting's options, as the user gave them, for advise and bankroll."""
    out = ["--balance", show(args.balance), "--goal", show(args.goal), "--max-loss", show(args.max_loss),
           "--mode", args.mode, "--wheel", args.wheel]
    if args.table_limit is not None:
        out += ["--table-limit", show(args.table_limit)]
    return out


def storage(args: argparse.Namespace) -> list[str]:
    out = ["--db-timeout", f"{args.db_timeout:g}"]
    if args.db is not None:
        out += ["--db", args.db]
    if args.data_dir is not None:
        out += ["--data-dir", args.data_dir]
    return out


def run(args: argparse.Namespace) -> int:
    if not args.out.strip():
        raise UsageError("--out is empty")
    if os.path.isdir(args.out):
        raise UsageError(f"--out {args.out} is a folder; name the page to write")
    setting = forwarded(args)
    documents: dict[str, Any] = {}
    failures: dict[str, str] = {}

    def advised_units() -> list[str]:
        advice = (documents.get("advise") or {}).get("advice") or {}
        units = [advice.get("base_unit"), (advice.get("alternative") or {}).get("base_unit")]
        chosen = [show(u) for u in units if u is not None]
        return ["--units", ",".join(chosen)] if chosen else []

    steps: list[tuple[str, Callable[[], list[str]]]] = [
        ("advise", lambda: ["advise", *setting, "--json"] + (["--seed", str(args.seed)] if args.seed is not None else [])),
        ("bankroll", lambda: ["bankroll", *setting, *advised_units(), "--json"]),
        ("history", lambda: ["history", *storage(args), "--json"]),
        ("luck", lambda: ["luck", *storage(args), "--json"]),
        ("fairness", lambda: ["fairness", *storage(args), "--json"]),
    ]
    with progress(len(steps), "report", unit="part") as bar:
        for name, argv in steps:
            bar.describe(f"report: {name}")
            document, why = run_json(argv())
            if document is not None:
                documents[name] = document
            else:
                failures[name] = why or ""
            bar.advance()
    from ..figures.report_page import render

    page = render(documents, failures, datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
    try:
        write_whole(args.out, page)
    except OSError as error:
        raise CommandError(f"cannot write the report {args.out}: {error.strerror or error}") from None
    for name, why in failures.items():
        print(f"note: the report's {name} part is missing: {why}", file=sys.stderr)
    print(f"report: {os.path.abspath(args.out)}")
    return Status.OK


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_whole(target: str, text: str) -> None:
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(scratch, 0o666 & ~current_umask())  # as an ordinary new file, not the scratch file's 0600
        os.replace(scratch, target)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(scratch)
