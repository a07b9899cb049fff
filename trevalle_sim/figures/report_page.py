"""The report's page: one self-contained HTML file drawn from the JSON
documents of advise, bankroll, history, luck and fairness, as the commands
print them. Every number shown is taken from those documents (and marked
with `data-key`, the document and field it shows); the documents themselves
travel in the page as JSON, so the page can be checked against them. It
loads nothing: styles and charts (SVG) are inline, and it has no script.
"""
from __future__ import annotations

import html
import json
from collections.abc import Callable, Mapping
from typing import Any

from ..host.money import format_money
from ..host.wheel import WHEELS
from .svg import Plot

# More stored sessions than this are listed folded (a click opens them).
FOLDED_SESSIONS = 20
COLOURS = ("#1f77b4", "#ff7f0e", "#9467bd", "#8c564b")

STYLE = """
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1d1d1f;background:#f6f6f4}
main{max-width:1080px;margin:0 auto;padding:16px}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.2em;margin:1.4em 0 .4em;border-bottom:1px solid #ddd}
section{background:#fff;border-radius:8px;padding:4px 16px 14px;margin:14px 0;box-shadow:0 1px 2px #0001}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;font-variant-numeric:tabular-nums;min-width:100%}
th,td{padding:4px 8px;border-bottom:1px solid #eee;text-align:right;white-space:nowrap}
th{font-weight:600;background:#fafafa}th:first-child,td:first-child{text-align:left}
td.text{white-space:normal;text-align:left;min-width:12em}
tr.chosen td{background:#eef6ee;font-weight:600}
.verdict{font-size:1.05em;padding:8px 12px;border-left:4px solid #1f77b4;background:#f3f7fb;margin:.6em 0}
.verdict.fault{border-color:#c62828;background:#fdf1f1}
.note{color:#555;font-size:.92em}
svg{width:100%;height:auto;display:block;margin:8px 0}
.narrow{display:none}
dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px}dt{font-weight:600}dd{margin:0}
@media (max-width:600px){.wide{display:none}.narrow{display:block}body{font-size:14px}main{padding:8px}section{padding:2px 10px 10px}
dl{grid-template-columns:1fr}dd{margin-bottom:6px}th,td{padding:3px 6px}}
"""


def e(text: object) -> str:
    return html.escape("" if text is None else str(text))


def shown(key: str, text: str) -> str:
    """A number on the page, marked with where it comes from."""
    return f'<span data-key="{e(key)}">{e(text)}</span>'


def money(value: float | None, signed: bool = False) -> str:
    if value is None:
        return "-"
    text = format_money(abs(value) if signed else value)
    if signed:
        return ("+" if value > 0 else "−" if value < 0 else "") + text
    return text


def percent(p: float | None) -> str:
    return "-" if p is None else f"{100 * p:.2f} %"


def p_value(p: float | None) -> str:
    return "n/a" if p is None else f"{p:.3g}" if p < 0.001 else f"{p:.3f}"


def table(head: list[str], rows: list[list[str]], chosen: int | None = None, wrap: tuple[int, ...] = ()) -> str:
    """A table whose cells are already HTML; the columns in `wrap` hold prose that may wrap."""
    out = ['<div class="scroll"><table><thead><tr>', *(f"<th>{e(h)}</th>" for h in head), "</tr></thead><tbody>"]
    for i, row in enumerate(rows):
        out.append(f'<tr{" class=chosen" if i == chosen else ""}>' + "".join(f'<td class="text">{c}</td>' if j in wrap else f"<td>{c}</td>"
                                                                     for j, c in enumerate(row)) + "</tr>")
    out.append("</tbody></table></div>")
    return "".join(out)


def missing(name: str, why: str) -> str:
    return f'<p class="note">The {e(name)} could not be computed: {e(why)}</p>'


# -- the sections ----------------------------------------------------------------
def advice_section(doc: Mapping[str, Any]) -> str:
    advice = doc["advice"]
    rows, chosen = [], None
    for i, c in enumerate(doc["candidates"]):
        x = c["exact"]
        k = f"advise.candidates.{i}"
        if x is None:
            rows.append([shown(f"{k}.base_unit", str(c["base_unit"])), *[e("-")] * 6, e(c["reason"] or "n/a")])
            continue
        if c["base_unit"] == advice["base_unit"]:
            chosen = i
        rows.append([shown(f"{k}.base_unit", str(c["base_unit"])),
                     shown(f"{k}.exact.p_goal", percent(x["p_goal"])),
                     shown(f"{k}.exact.p_loss_limit", percent(x["p_loss_limit"])),
                     shown(f"{k}.exact.p_table_limit", percent(x["p_table_limit"])),
                     shown(f"{k}.exact.expected_net", money(x["expected_net"], signed=True)),
                     shown(f"{k}.loss_when_missed", money(c["loss_when_missed"])),
                     shown(f"{k}.exact.expected_spins", f"{x['expected_spins']:.1f}"),
                     shown(f"{k}.estimate", percent(c["estimate"]))])
    parts = ["<h2>Which base unit</h2>",
             table(["base unit", "goal", "loss limit", "table limit", "net", "loss if missed", "spins",
                    "module's estimate"], rows, chosen)]
    if advice["base_unit"] is not None:
        parts.append(f'<p class="verdict">Play with a base unit of {shown("advise.advice.base_unit", str(advice["base_unit"]))}:'
                     f' {e(advice["why"])}</p>')
    else:
        parts.append(f'<p class="verdict fault">No advice: {e(advice["why"])}</p>')
    if advice.get("alternative"):
        parts.append(f"<p><b>Trade-off:</b> {e(advice['alternative']['line'])}</p>")
    best = advice.get("best_possible")
    if best:
        key = "advise.advice.best_possible"
        parts.append(f"<p><b>The best any betting can do here:</b> {shown(f'{key}.p_goal', percent(best['p_goal']))},"
                     f" an expected net of {shown(f'{key}.expected_net', money(best['expected_net'], signed=True))}"
                     f" a session: {shown(f'{key}.policy', best['policy'])}.</p>")
    parts.append('<p class="note">goal, loss limit, table limit: the exact chance that a session ends at each;'
                 " net: the expected net result of a session; spins: the expected spins of a session; the module's"
                 " estimate: the host's own figure, another game (see the assumptions).</p>")
    return "".join(parts)


def both_sizes(draw: Callable[[int, int], str]) -> str:
    """A chart drawn for a wide page and again for a phone's, each shown
    where it fits, so that its labels stay readable on both."""
    return f'<div class="wide">{draw(720, 340)}</div><div class="narrow">{draw(360, 300)}</div>'


def fan_chart(doc: Mapping[str, Any], width: int, height: int) -> str:
    s = doc["setting"]
    units = doc["units"]
    n = s["sessions"]
    lows = [a["p05"] for u in units for a in u["after"]]
    highs = [a["p95"] for u in units for a in u["after"]]
    levels = [s["bankroll"], s["balance"]] + ([s["target"]] if s["target"] is not None else [])
    y0, y1 = min(lows + levels), max(highs + levels)
    pad = 0.05 * (y1 - y0 or 1)
    plot = Plot(0, n, min(0.0, y0 - pad), y1 + pad, width=width, height=height,
                label="the bankroll after each session: median and 5-95 % band")
    plot.axes("sessions played", "bankroll")
    for i, u in enumerate(units):
        colour = COLOURS[i % len(COLOURS)]
        start = (0.0, float(s["bankroll"]))
        low = [start] + [(a["sessions"], a["p05"]) for a in u["after"]]
        high = [start] + [(a["sessions"], a["p95"]) for a in u["after"]]
        plot.band(low, high, colour)
        plot.line([start] + [(a["sessions"], a["median"]) for a in u["after"]], colour, 2)
    plot.hline(s["bankroll"], "#777", text=f"start {money(s['bankroll'])}")
    if s["target"] is not None:
        plot.hline(s["target"], "#2e7d32", text=f"target {money(s['target'])}")
    plot.hline(s["balance"], "#c62828", text=f"ruin below {money(s['balance'])}")
    return plot.svg()


def bankroll_section(doc: Mapping[str, Any]) -> str:
    s = doc["setting"]
    rows = []
    for i, u in enumerate(doc["units"]):
        k = f"bankroll.units.{i}"
        last = u["after"][-1]
        rows.append([f'<span style="color:{COLOURS[i % len(COLOURS)]}">■</span> '
                     + shown(f"{k}.base_unit", str(u["base_unit"])),
                     shown(f"{k}.p_target", percent(u["p_target"])), shown(f"{k}.p_ruin", percent(u["p_ruin"])),
                     shown(f"{k}.expected_sessions", f"{u['expected_sessions']:.1f}"),
                     shown(f"{k}.after.{len(u['after']) - 1}.median", money(last["median"])),
                     f"{money(last['p05'])} .. {money(last['p95'])}"])
    target = "no target" if s["target"] is None else f"target {money(s['target'])}"
    return "".join([
        "<h2>What many sessions do to a bankroll</h2>",
        f"<p>A bankroll of {shown('bankroll.setting.bankroll', money(s['bankroll']))}, {e(target)}, sessions of"
        f" {e(money(s['balance']))} played one after another: the median bankroll after each session and the"
        f" band from its 5 % to its 95 % point, exactly.</p>",
        both_sizes(lambda w, h: fan_chart(doc, w, h)),
        table(["base unit", "target before ruin", "ruin first", "expected sessions", f"median after {s['sessions']}",
               "5-95 %"], rows),
    ])


def luck_chart(doc: Mapping[str, Any], width: int, height: int) -> str:
    h = doc["histogram"]
    edges, heights = h["edges"], [100 * p for p in h["probability"]]
    plot = Plot(edges[0], edges[-1], 0, max(heights) * 1.12, width=width, height=height,
                label="the exact distribution of the total net result")
    plot.span(doc["p05"], doc["p95"], "#eeeeee")
    plot.axes("total net result of the sessions", "chance per bar (%)")
    plot.bars(edges, heights, "#1f77b4")
    plot.vline(doc["expected"], "#555", 1.2, "3 3")
    plot.vline(doc["total"], "#c62828", 2.5, text=f"you {money(doc['total'], signed=True)}")
    return plot.svg()


def luck_section(doc: Mapping[str, Any]) -> str:
    parts = ["<h2>Was it luck?</h2>"]
    if not doc["sessions"]:
        parts.append(f'<p class="verdict">{e(doc["sentence"][0].upper() + doc["sentence"][1:])}.</p>')
    else:
        sentence = doc["sentence"]
        percentile = f"{doc['percentile']:.1f}"
        unusual = doc["p_value"] is not None and doc["p_value"] < 0.05
        parts.append(f'<p class="verdict{" fault" if unusual else ""}" data-key="luck.sentence">'
                     f"{e(sentence[0].upper() + sentence[1:])}.</p>")
        parts.append("<dl>"
                     f"<dt>sessions</dt><dd>{shown('luck.sessions', str(doc['sessions']))}</dd>"
                     f"<dt>your total</dt><dd>{shown('luck.total', money(doc['total'], signed=True))}</dd>"
                     f"<dt>expected total</dt><dd>{shown('luck.expected', money(doc['expected'], signed=True))}</dd>"
                     f"<dt>90 % of such runs</dt><dd>{shown('luck.p05', money(doc['p05'], signed=True))} to"
                     f" {shown('luck.p95', money(doc['p95'], signed=True))}</dd>"
                     f"<dt>percentile</dt><dd>{shown('luck.percentile', percentile)}</dd>"
                     f"<dt>two-sided p-value</dt><dd>{shown('luck.p_value', p_value(doc['p_value']))}</dd>"
                     "</dl>")
        parts.append(both_sizes(lambda w, h: luck_chart(doc, w, h)))
        end = doc["endings"]
        rows = [[e(word), shown(f"luck.endings.{k}.count", str(end[k]["count"])),
                 shown(f"luck.endings.{k}.expected", f"{end[k]['expected']:.1f}"),
                 shown(f"luck.endings.{k}.p_value", p_value(end[k]["p_value"]))]
                for k, word in (("goal", "goal"), ("loss_limit", "loss limit"), ("table_limit", "table limit"))]
        parts.append(table(["ending", "sessions", "expected", "p-value"], rows))
        parts.append(f'<p class="note">Endings together: p-value {shown("luck.endings.p_value", p_value(end["p_value"]))}'
                     f" ({e(end['test'])}).</p>")
    for item in doc["left_out"]:
        parts.append(f'<p class="note">Left out: session {e(item["id"])}: {e(item["reason"])}</p>')
    return "".join(parts)


def sessions_section(history: Mapping[str, Any] | None, luck: Mapping[str, Any] | None) -> str:
    each = {item["id"]: item for item in (luck or {}).get("per_session", [])}
    left = {item["id"]: item["reason"] for item in (luck or {}).get("left_out", [])}
    rows = []
    for s in (history or {}).get("sessions", []):
        mine = each.get(s["id"])
        rows.append([e(s["id"]), e(str(s["saved_at"])[:16].replace("T", " ")), e(s["base_unit"]),
                     e(s["mode"] or "-"), e(s["outcome"]), shown(f"history.sessions.id={s['id']}.net",
                                                              money(s["net"], signed=True)),
                     e(s["spins"] if s["spins"] is not None else "-"),
                     (shown(f"luck.per_session.id={s['id']}.percentile", f"{mine['percentile']:.0f}") if mine
                      else e("left out: " + left.get(s["id"], "")))])
    if not rows:
        return "<h2>Your sessions</h2><p>No sessions are stored yet: `trevalle play` plays one.</p>"
    listed = table(["id", "saved", "base unit", "mode", "outcome", "net", "spins", "percentile of its setting"], rows)
    if len(rows) > FOLDED_SESSIONS:
        listed = f"<details><summary>All {len(rows)} stored sessions</summary>{listed}</details>"
    return ("<h2>Your sessions</h2>" + listed
            + '<p class="note">percentile: where the session\'s net result falls in the exact distribution of'
              " its own setting (50: the middle).</p>")


def fairness_section(doc: Mapping[str, Any]) -> str:
    parts = ["<h2>Is the wheel fair?</h2>"]
    v = doc["verdict"]
    sentence = v["sentence"]
    parts.append(f'<p class="verdict{" fault" if v["fault"] else ""}" data-key="fairness.verdict.sentence">'
                 f"{e(sentence[0].upper() + sentence[1:])}.</p>")
    if doc["spins"]:
        big, lag, power = doc["largest"], doc["independence"], doc["power"]
        tests = [
            ("pockets", "fairness.pockets.p_value", doc["pockets"]["p_value"], doc["pockets"]["test"]),
            ("dozens and zero", "fairness.dozens.p_value", doc["dozens"]["p_value"], doc["dozens"]["test"]),
            (f"largest deviation: pocket {big['pocket']}, {big['count']} times against {big['expected']:.1f}",
             "fairness.largest.corrected_p_value", big["corrected_p_value"], big["correction"]),
            ("consecutive spins", "fairness.independence.p_value", lag["p_value"], lag["test"]),
        ]
        rows = [[f'{e(name)}<br><span class="note">{e(how)}</span>', shown(key, p_value(p))]
                for name, key, p, how in tests]
        spins = f"{doc['spins']:,}"
        parts.append(f"<p>{shown('fairness.spins', spins)}"
                     f" spins of a {e(doc['wheel'])} wheel.</p>")
        parts.append(table(["test", "p-value"], rows, wrap=(0,)))
        parts.append(f"<p>Power: {e(power['statement'])}.</p>")
    return "".join(parts)


def assumptions_section(advise: Mapping[str, Any] | None, bankroll: Mapping[str, Any] | None) -> str:
    items = []
    if advise is not None:
        s = advise["setting"]
        wheel = WHEELS[s["wheel"]]
        units = ", ".join(str(c["base_unit"]) for c in advise["candidates"])
        items += [
            ("wheel", f"{s['wheel']} ({wheel.meaning}); a stake on dozens loses the green pockets' share of"
                      " itself on average"),
            ("table limit", f"{s['table_limit']} on one dozen; a session stops before half its stake passes it"),
            ("money", f"balance {s['balance']}, goal {s['goal']}, loss limit {s['max_loss']}, {s['mode']} play,"
                      f" {s['round_seconds']:g} s a round"),
            ("base units compared", units),
            ("exact figures", "solved from the session's Markov chain for the game you play (your mode and the"
                              " table's limit), with no sampling"),
            ("the module's estimate", f"the share of {advise['estimate']['sessions']} sessions the module"
                                      f" simulates with its own progression ({advise['estimate']['mode']}) and no"
                                      " table limit: another game, with sampling noise of about one point"),
        ]
    if bankroll is not None:
        b = bankroll["setting"]
        items.append(("bankroll", f"{b['bankroll']}, followed over {b['sessions']} sessions; each session takes"
                                  f" its balance of {b['balance']} from it and returns its final balance"))
    items += [
        ("luck", "the sessions are independent; each stored session is judged by the exact distribution of its"
                 " own stored setting"),
        ("fairness", "every spin of a fair wheel is equally likely to land in each pocket, independently"),
    ]
    return "<h2>What the figures rest on</h2><dl>" + "".join(f"<dt>{e(k)}</dt><dd>{e(v)}</dd>" for k, v in items) + "</dl>"


def embedded(name: str, doc: object) -> str:
    text = json.dumps(doc, allow_nan=False).replace("</", "<\\/")
    return f'<script type="application/json" id="trevalle-{e(name)}">{text}</script>'


def render(documents: Mapping[str, Any], failures: Mapping[str, str], generated: str) -> str:
    """The page of the documents (name -> JSON document); `failures` says why a document is missing."""
    advise, bankroll = documents.get("advise"), documents.get("bankroll")
    luck, fairness, history = documents.get("luck"), documents.get("fairness"), documents.get("history")
    body = [f"<h1>Trevalle report</h1><p class=note>Made {e(generated)}. Everything on this page is computed on"
            " your machine; the page loads nothing.</p>"]
    body.append("<section>" + (advice_section(advise) if advise else missing("advice", failures.get("advise", "")))
                + "</section>")
    body.append("<section>" + (bankroll_section(bankroll) if bankroll else
                               missing("bankroll", failures.get("bankroll", ""))) + "</section>")
    body.append("<section>" + (luck_section(luck) if luck else missing("luck", failures.get("luck", "")))
                + (sessions_section(history, luck) if history else
                   missing("list of sessions", failures.get("history", ""))) + "</section>")
    body.append("<section>" + (fairness_section(fairness) if fairness else
                               missing("fairness", failures.get("fairness", ""))) + "</section>")
    body.append("<section>" + assumptions_section(advise, bankroll) + "</section>")
    data = "".join(embedded(name, doc) for name, doc in documents.items())
    return ("<!DOCTYPE html><html lang=en><head><meta charset=utf-8>"
            '<meta name=viewport content="width=device-width, initial-scale=1">'
            "<meta http-equiv=Content-Security-Policy content=\"default-src 'none'; style-src 'unsafe-inline';"
            " img-src data:\">"
            f"<title>Trevalle report</title><style>{STYLE}</style></head><body><main>{''.join(body)}</main>"
            f"{data}</body></html>\n")
