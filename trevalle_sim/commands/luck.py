"""`trevalle luck`: was it luck? The stored sessions' total net result and
their endings against what their settings give, exactly
(figures/luck.py), as text, JSON or CSV, and the total's distribution
drawn with the actual total marked (--plot).

A session whose setting was not stored, or that the engine cannot solve
within its budget, is named and left out; nothing is guessed for it.
"""
from __future__ import annotations

import argparse
import datetime
import sqlite3
import sys
from collections import Counter
from collections.abc import Callable, Sequence
from typing import Any

from ..console.arguments import path, show, whole_number
from ..console.document_forms import draw_and_print
from ..console.errors import CommandError, Status, UsageError
from ..console.options import data_forms, max_memory_option, storage_options
from ..console.output import SCHEMA, escaped, print_csv, print_table, say
from ..console.progress import progress
from ..host.money import format_money
from ..host.storage import Session
from ..modules import importing
from ..setting import Setting
from .history import net, open_store


# A convolution that takes this much memory or more is told before it starts.
TOLD_MEMORY = 256 << 20


def since(text: str) -> int | datetime.date:
    """A session id (the sessions from it on) or a date YYYY-MM-DD (those saved on it or later)."""
    text = text.strip()
    if text.isdigit():
        return whole_number(text, 1, 2**63 - 1, "--since is a session id")
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a session id or a date YYYY-MM-DD: {text!r}") from None


def add_arguments(parser: argparse.ArgumentParser) -> None:
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--since", type=since, metavar="ID|DATE",
                        help="only the sessions from this session id on, or saved on this date (YYYY-MM-DD) or later")
    chosen.add_argument("--last", type=lambda t: whole_number(t, 1, 2**63 - 1, "--last is"), metavar="N",
                        help="only the latest N sessions")
    parser.add_argument("--currency", help="judge the sessions played in this currency (default: the currency most"
                        " stored sessions were played in)")
    storage_options(parser)
    max_memory_option(parser)
    data_forms(parser)
    parser.add_argument("--plot", type=path, metavar="FILE",
                        help="draw the total's distribution with the actual total marked into FILE (PNG)")


def chosen_sessions(sessions: list[Session], args: argparse.Namespace) -> list[Session]:
    if args.last is not None:
        return sessions[max(0, len(sessions) - args.last):]
    if isinstance(args.since, int):
        return [s for s in sessions if s.id >= args.since]
    if isinstance(args.since, datetime.date):
        day = args.since.isoformat()
        return [s for s in sessions if isinstance(s.saved_at, str) and s.saved_at[:10] >= day]
    return sessions


def setting_json(setting: Setting) -> dict[str, Any]:
    return {"base_unit": setting.base_unit, "balance": setting.balance, "goal": setting.goal,
            "max_loss": setting.max_loss, "mode": setting.mode, "table_limit": setting.table_limit,
            "wheel": setting.wheel}


def grouped(sessions: list[Session], max_memory: int | None) -> tuple[list[Any], list[dict[str, Any]]]:
    """The sessions grouped by setting with the engine's figures for each,
    and those left out ({"id", "reason"})."""
    with importing("trevalle_exact"):
        from ..figures import exact
    from ..figures.luck import Group, ending, setting_of

    left_out: list[dict[str, Any]] = []
    by_setting: dict[Setting, list[Session]] = {}
    for s in sessions:
        setting, why = setting_of(s)
        if setting is None:
            left_out.append({"id": s.id, "reason": f"its setting is not known: {why}"})
        else:
            by_setting.setdefault(setting, []).append(s)
    groups = []
    with progress(len(by_setting), "solving the settings", unit="setting") as bar, bar.ticking():
        for setting, members in by_setting.items():
            bar.describe(f"solving base unit {show(setting.base_unit)}, balance {show(setting.balance)}")
            arguments = setting.engine_arguments()
            why = None
            try:
                d = exact.distribution(**arguments, max_memory=max_memory)
                # Only the chances of the endings are used.
                figures = exact.solve(**arguments, max_memory=max_memory, lengths=False, stakes=False, runs=False)
            except exact.SettingTooLarge as error:
                why = f"its setting cannot be solved within the budget: {exact.refusal(error)}"
            except (ValueError, OverflowError, MemoryError) as error:
                why = f"the exact engine refused its setting: {error}"
            bar.advance()
            if why is not None:
                left_out += [{"id": s.id, "reason": why} for s in members]
                continue
            nets = [n for s in members if (n := net(s)) is not None]
            assert len(nets) == len(members)  # setting_of took only sessions with both balances
            groups.append(Group(setting, [s.id for s in members], nets,
                                [ending(s) for s in members], list(d["net"]), list(d["probability"]),
                                {k: figures[k] for k in ("p_goal", "p_loss_limit", "p_table_limit")}))
    left_out.sort(key=lambda item: item["id"])
    return groups, left_out


def impossible(group: Any) -> list[int]:
    """The sessions of a group whose stored net result its setting cannot give."""
    from ..figures.luck import cents

    possible = {cents(v) for v, p in zip(group.support, group.probability) if p > 0}
    return [i for i, n in zip(group.ids, group.nets) if cents(n) not in possible]


def one_currency(sessions: list[Session], currency: str | None) -> tuple[str | None, list[Session],
                                                                        list[dict[str, Any]]]:
    """The currency judged (`currency`, else the one most sessions were
    played in), its sessions, and the others, left out: totals in two
    currencies do not add up. A session that stored no currency counts as
    the judged one's."""
    kinds = Counter(s.currency for s in sessions if s.currency is not None)
    chosen = currency if currency is not None else kinds.most_common(1)[0][0] if kinds else None
    kept = [s for s in sessions if s.currency is None or s.currency == chosen]
    out = [{"id": s.id, "reason": f"played in {escaped(s.currency)}, not {escaped(chosen)}"}
           for s in sessions if s.currency is not None and s.currency != chosen]
    return chosen, kept, out


def luck_document(db: str, sessions: list[Session], max_memory: int | None,
                  currency: str | None = None) -> dict[str, Any]:
    """The document `luck --json` prints."""
    from ..figures.luck import DEFAULT_MEMORY_BUDGET, TooLarge, luck_figures, memory_needed, percentiles

    currency, sessions, other_currency = one_currency(sessions, currency)
    groups, left_out = grouped(sessions, max_memory)
    left_out = sorted(left_out + other_currency, key=lambda item: item["id"])
    need = memory_needed(groups) if groups else 0
    if TOLD_MEMORY <= need <= DEFAULT_MEMORY_BUDGET:
        print(f"note: the distribution of the total takes about {need / 2**20:,.0f} MiB to convolve", file=sys.stderr)
    try:
        figures = luck_figures(groups)
    except TooLarge as error:
        raise CommandError(str(error)) from None
    settings = [setting_json(g.setting) | {"sessions": len(g.ids), "ids": g.ids,
                                           "total": round(sum(g.nets), 2),
                                           "expected": len(g.ids) * g.expected_net,
                                           **{k: g.chances[k] for k in ("p_goal", "p_loss_limit", "p_table_limit")},
                                           "impossible": impossible(g)}
                for g in groups]
    each = sorted(({"id": i, "setting": index, "net": n, "ending": e, "percentile": q}
                   for index, g in enumerate(groups)
                   for i, n, e, q in zip(g.ids, g.nets, g.endings, percentiles(g))), key=lambda item: item["id"])
    return {"schema": SCHEMA, "database": db, "currency": currency, "sessions": figures.pop("sessions"),
            "settings": settings,
            "left_out": left_out, **figures, "per_session": each}


def run(args: argparse.Namespace) -> int:
    if args.plot is not None and not args.plot.strip():
        raise UsageError("--plot is empty")
    db, store = open_store(args)
    try:
        stored = store.sessions() if store is not None else []
    except (OSError, sqlite3.Error) as error:
        raise CommandError(f"cannot read {db}: {error}") from None
    document = luck_document(db, chosen_sessions(stored, args), args.max_memory, args.currency)
    draw: Callable[[str, dict[str, Any]], str] | None = None
    if args.plot is not None and document["histogram"] is not None:
        from ..figures.luck_plot import draw_luck as draw
    draw_and_print(args, document, draw, "no session to judge", print_as_csv, print_text)
    return Status.OK


CSV_SETTING = ("base_unit", "balance", "goal", "max_loss", "mode", "table_limit", "wheel")


def print_as_csv(document: dict[str, Any]) -> None:
    """One row per setting and a last row for all of them together."""
    header = (*CSV_SETTING, "sessions", "total", "expected", "p_goal", "p_loss_limit", "p_table_limit",
              "p05", "p95", "percentile", "p_value")
    rows: list[Sequence[object]] = [
        (*(s[k] for k in CSV_SETTING), s["sessions"], s["total"], s["expected"], s["p_goal"], s["p_loss_limit"],
         s["p_table_limit"], None, None, None, None) for s in document["settings"]]
    rows.append(("all", *[None] * (len(CSV_SETTING) - 1), document["sessions"], document["total"],
                 document["expected"], None, None, None, document["p05"], document["p95"], document["percentile"],
                 document["p_value"]))
    print_csv(header, rows)


def signed(amount: float) -> str:
    return f"{'+' if amount > 0 else ''}{format_money(amount)}"


def p_text(p: float | None, floor: float = 0.0) -> str:
    if p is None:
        return "n/a"
    if p < floor:
        return f"< {floor:.0e}"
    return f"{p:.3g}" if p < 0.001 else f"{p:.3f}"


def print_text(document: dict[str, Any]) -> None:
    n = document["sessions"]
    money = f" in {escaped(document['currency'])}" if document["currency"] else ""
    say(f"Luck over {n} stored session(s){money} in {len(document['settings'])} setting(s)"
          f" ({document['database']}):")
    if document["settings"]:
        rows = [("base unit", "balance", "goal", "loss limit", "mode", "table limit", "wheel", "sessions",
                 "total", "expected")]
        for s in document["settings"]:
            rows.append((show(s["base_unit"]), show(s["balance"]), show(s["goal"]), show(s["max_loss"]), s["mode"],
                         show(s["table_limit"]), s["wheel"], str(s["sessions"]), signed(s["total"]),
                         signed(s["expected"])))
        print_table(rows, right=(0, 1, 2, 3, 5, 7, 8, 9))
    print()
    for reason, ids in left_out_by_reason(document["left_out"]):
        say(f"left out: session{'s' if len(ids) > 1 else ''} {spans(ids)}: {reason}")
    for s in document["settings"]:
        if s["impossible"]:
            say(f"warning: session(s) {', '.join(map(str, s['impossible']))} stored a net result their setting"
                  " cannot give: the table or the record does not match the strategy's play")
    if not n:
        say(document["sentence"][0].upper() + document["sentence"][1:] + ".")
        return
    floor = document["floor"]
    say(f"Total net result {signed(document['total'])}; expected {signed(document['expected'])}; 90 % of such runs"
          f" end between {signed(document['p05'])} and {signed(document['p95'])}.")
    say(f"Percentile {document['percentile']:.1f}; two-sided p-value {p_text(document['p_value'], floor)}"
          " (exact, from the convolution of each session's exact distribution).")
    e = document["endings"]
    from ..figures.luck import ENDING_WORDS

    parts = [f"{ENDING_WORDS[k]} {e[k]['count']} (expected {e[k]['expected']:.1f}, p {p_text(e[k]['p_value'])})"
             for k in ENDING_WORDS]
    say(f"Endings of {e['sessions']} session(s): {'; '.join(parts)}; together p {p_text(e['p_value'])}"
          f" ({e['test']}).")
    if e["unclassified"]:
        say(f"ending not told by the stored outcome, left out of the endings: session(s)"
              f" {', '.join(map(str, e['unclassified']))}")
    print()
    say(document["sentence"][0].upper() + document["sentence"][1:] + ".")


def left_out_by_reason(left_out: list[dict[str, Any]]) -> list[tuple[str, list[int]]]:
    by: dict[str, list[int]] = {}
    for item in left_out:
        by.setdefault(item["reason"], []).append(item["id"])
    return list(by.items())


def spans(ids: list[int]) -> str:
    """"1-4, 7, 9-10": ascending ids, runs of consecutive ones as ranges."""
    runs: list[list[int]] = []
    for i in sorted(ids):
        if runs and i == runs[-1][1] + 1:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)
