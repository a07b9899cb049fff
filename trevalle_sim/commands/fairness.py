"""`trevalle fairness`: is the wheel fair? The spins of the stored rounds,
or of a file of results from any table, tested against the wheel
(figures/fairness.py), as text, JSON or CSV, with the counts per pocket
drawn against their expected band (--plot).

A spins file holds one pocket a line (`0`-`36`, and `00` on an american
wheel), or is a CSV file whose column `--column` (its name in the header
row) holds them. A line that is not a pocket of the wheel, an empty line
and an empty file are refused in one line that names the line, exit 2.
"""
from __future__ import annotations

import argparse
import csv
import os
import sqlite3
from collections import Counter
from collections.abc import Callable
from typing import Any

from ..console.arguments import path
from ..console.document_forms import draw_and_print
from ..console.errors import CommandError, Status, UsageError
from ..console.options import data_forms, storage_options, wheel_choice
from ..console.output import SCHEMA, escaped, print_csv, print_table, say
from ..host.storage import SessionStore
from ..host.wheel import WHEELS
from .history import open_store


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--spins", type=path, metavar="FILE",
                        help="test the spins of this file (one pocket a line, or a CSV column with --column)"
                             " instead of the stored rounds")
    parser.add_argument("--column", metavar="NAME", help="the CSV column of --spins that holds the pockets")
    parser.add_argument("--wheel", type=wheel_choice, default=None,
                        help=f"the wheel the spins came from: {', '.join(WHEELS)} (default: european for a file;"
                             " for the stored rounds, the wheel most stored sessions played)")
    parser.add_argument("--table", metavar="NAME", help="for the stored rounds: only the sessions at this table"
                        " (default: every table of the wheel)")
    storage_options(parser)
    data_forms(parser)
    parser.add_argument("--plot", type=path, metavar="FILE",
                        help="draw the counts per pocket against their expected band into FILE (PNG)")


def read_file(file: str, column: str | None) -> list[tuple[int, str]]:
    """The (line number, text) of each spin of the file."""
    try:
        with open(file, encoding="utf-8-sig", newline="") as handle:
            if column is None:
                lines = handle.read().splitlines()
                while lines and not lines[-1].strip():
                    lines.pop()  # the blank lines an editor leaves at the end
                numbered = list(enumerate(lines, start=1))
            else:
                numbered = read_column(handle, file, column)
    except FileNotFoundError:
        raise UsageError(f"--spins {file}: no such file") from None
    except IsADirectoryError:
        raise UsageError(f"--spins {file}: it is a folder, not a file of spins") from None
    except UnicodeDecodeError as error:
        raise UsageError(f"--spins {file}: not a text file ({error.reason})") from None
    except OSError as error:
        raise CommandError(f"cannot read {file}: {error.strerror or error}") from None
    if not numbered:
        raise UsageError(f"--spins {file}: line 1: the file holds no spins")
    return numbered


def read_column(handle: Any, file: str, column: str) -> list[tuple[int, str]]:
    reader = csv.reader(handle)
    try:
        header = next(reader)
    except StopIteration:
        raise UsageError(f"--spins {file}: line 1: the file holds no spins") from None
    except csv.Error as error:
        raise UsageError(f"--spins {file}: line 1: {error}") from None
    names = [h.strip() for h in header]
    if column.strip() not in names:
        raise UsageError(f"--spins {file}: line 1: no column {column!r} in the header"
                         f" ({', '.join(escaped(n) for n in names[:8])})")
    at = names.index(column.strip())
    out = []
    try:
        for row in reader:
            if not any(cell.strip() for cell in row):
                continue  # a blank line between rows
            if at >= len(row):
                raise UsageError(f"--spins {file}: line {reader.line_num}: no value in column {column!r}")
            out.append((reader.line_num, row[at]))
    except csv.Error as error:
        raise UsageError(f"--spins {file}: line {reader.line_num}: {error}") from None
    return out


def stored_spins(store: SessionStore, wheel: str | None, table: str | None) -> tuple[
        str, list[tuple[int, list[str]]], list[dict[str, Any]]]:
    """The wheel, (session id, its pockets in round order) of each stored
    session of that wheel (and `table`), and the sessions left out ({"id", "reason"})."""
    sessions = [s for s in store.sessions() if table is None or s.table_name == table]
    kinds = Counter(s.wheel for s in sessions if s.wheel in WHEELS)
    chosen = wheel or (kinds.most_common(1)[0][0] if kinds else "european")
    runs, left_out = [], []
    for s in sessions:
        if s.wheel != chosen:
            why = "its wheel is not stored" if s.wheel is None else f"played on a {escaped(s.wheel)} wheel"
            left_out.append({"id": s.id, "reason": why})
            continue
        runs.append((s.id, [str(r["pocket"]) for r in store.rounds(s.id)]))
    return chosen, runs, left_out


def fairness_document(runs: list[list[int]], wheel: str, source: str, left_out: list[dict[str, Any]]) -> dict[str, Any]:
    from ..figures.fairness import fairness_figures

    return {"schema": SCHEMA, "source": source, "left_out": left_out, **fairness_figures(runs, wheel)}


def from_database(args: argparse.Namespace) -> dict[str, Any]:
    from ..figures.fairness import BadSpin, parse_lines

    db, store = open_store(args)
    if store is None:
        return fairness_document([], args.wheel or "european", db, [])
    try:
        wheel, pockets, left_out = stored_spins(store, args.wheel, args.table)
    except (OSError, sqlite3.Error) as error:
        raise CommandError(f"cannot read {db}: {error}") from None
    runs = []
    for session_id, run in pockets:
        try:
            runs.append(parse_lines(list(enumerate(run, start=1)), wheel))
        except BadSpin as error:
            raise CommandError(f"{db}: session {session_id}, round {error.line}: a stored pocket is not one of the"
                               f" {wheel} wheel's") from None
    return fairness_document(runs, wheel, db, left_out)


def from_file(args: argparse.Namespace) -> dict[str, Any]:
    from ..figures.fairness import BadSpin, parse_lines

    wheel = args.wheel or "european"
    lines = read_file(args.spins, args.column)
    try:
        spins = parse_lines(lines, wheel)
    except BadSpin as error:
        raise UsageError(f"--spins {args.spins}: {error}") from None
    return fairness_document([spins], wheel, os.path.abspath(args.spins), [])


def run(args: argparse.Namespace) -> int:
    if args.table is not None and args.spins is not None:
        raise UsageError("--table is for the stored rounds; a file of spins is one table's already")
    if args.column is not None and args.spins is None:
        raise UsageError("--column is for a file of spins (--spins FILE)")
    if args.spins is not None and args.db is not None:
        raise UsageError("--spins and --db name two sources of spins; give one")
    if args.plot is not None and not args.plot.strip():
        raise UsageError("--plot is empty")
    document = from_file(args) if args.spins is not None else from_database(args)
    draw: Callable[[str, dict[str, Any]], str] | None = None
    if args.plot is not None and document["spins"]:
        from ..figures.fairness_plot import draw_fairness as draw
    draw_and_print(args, document, draw, "no spins", print_as_csv, print_text)
    return Status.OK


def print_as_csv(document: dict[str, Any]) -> None:
    """One row per pocket and one per dozen: count, expected, and the pocket's exact binomial p-value."""
    from ..extras import require
    from ..figures import tests_of_chance as chance
    from ..figures.fairness import two_sided_unimodal

    np = require("numpy", "cli", "the fairness tests")
    n = document["spins"]
    pockets, dozens = document["pockets"], document["dozens"]
    counts = np.asarray(pockets["counts"], dtype=np.int64)
    p_values = two_sided_unimodal(chance.binomial_pmf(n, 1 / len(counts)), counts) if n else None
    rows: list[list[object]] = []
    for i, (label, count, expected) in enumerate(zip(pockets["labels"], pockets["counts"], pockets["expected"])):
        rows.append(["pocket", label, count, expected, None if p_values is None else float(p_values[i])])
    for label, count, expected in zip(dozens["labels"], dozens["counts"], dozens["expected"]):
        rows.append(["dozen", label, count, expected, None])
    print_csv(("kind", "label", "count", "expected", "p_value"), rows)


def p_text(p: float | None) -> str:
    return "n/a" if p is None else f"{p:.3g}" if p < 0.001 else f"{p:.3f}"


def print_text(document: dict[str, Any]) -> None:
    n, wheel = document["spins"], document["wheel"]
    say(f"Fairness of {n:,} spins of a {wheel} wheel ({WHEELS[wheel].meaning}) from {document['source']}:")
    for item in document["left_out"]:
        say(f"left out: session {item['id']}: {item['reason']}")
    if not n:
        print("No spins to judge.")
        return
    pockets, dozens = document["pockets"], document["dozens"]
    expected = pockets["expected"][0]
    say(f"Pockets: each expected {expected:.1f} times; counts from {min(pockets['counts'])} to"
          f" {max(pockets['counts'])}; p-value {p_text(pockets['p_value'])} ({pockets['test']}).")
    rows = [("", *dozens["labels"]), ("count", *map(str, dozens["counts"])),
            ("expected", *(f"{e:.1f}" for e in dozens["expected"]))]
    print_table(rows, right=range(1, 5))
    say(f"Dozens: p-value {p_text(dozens['p_value'])} ({dozens['test']}).")
    big = document["largest"]
    say(f"Largest deviation: pocket {big['pocket']}, {big['count']} times against {big['expected']:.1f} expected;"
          f" p-value {p_text(big['p_value'])}, {p_text(big['corrected_p_value'])} corrected ({big['correction']}).")
    lag = document["independence"]
    say(f"Consecutive spins: {lag['pairs']:,} pairs, p-value {p_text(lag['p_value'])} ({lag['test']}).")
    say(f"Power: {document['power']['statement']}.")
    print()
    sentence = document["verdict"]["sentence"]
    say(sentence[0].upper() + sentence[1:] + ".")
