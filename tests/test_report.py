"""`trevalle report`: the page rendered in headless Chromium at a desktop's
and a phone's width, against the JSON documents the commands print."""
import json
import re

import pytest

from browser import Browser, install_browser
from played_sessions import play_many

WIDTHS = (1280, 390)


@pytest.fixture(scope="module")
def browser():
    executable, why = install_browser()
    if executable is None:
        pytest.skip(f"no headless browser: {why}")
    b = Browser(executable)
    yield b
    b.close()


def value_at(documents, key):
    """The value a data-key names: document.field.index..., with id=N picking the list item of that id."""
    name, *path = key.split(".")
    value = documents[name]
    for part in path:
        if part.startswith("id="):
            value = next(item for item in value if item["id"] == int(part[3:]))
        elif isinstance(value, list):
            value = value[int(part)]
        else:
            value = value[part]
    return value


def agrees(text, value):
    """Whether a number as shown is the JSON's value to the digits shown (a
    percentage of a fraction, money with its sign, thousands separators)."""
    if isinstance(value, str):
        return text.rstrip(".").lower() == value.lower()
    shown = text.replace("−", "-").replace("+", "").replace(",", "").replace(" ", "")
    if shown.endswith("%"):
        shown, value = shown[:-1], 100 * value
    number = float(shown)
    if "e" in shown:
        return number == pytest.approx(value, rel=5e-3)
    decimals = len(shown.split(".")[1]) if "." in shown else 0
    return abs(number - value) <= 0.5 * 10 ** -decimals + 1e-9


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A database of played sessions, the report of it, and the documents
    the commands print for the same database and setting."""
    from cli_support import Command

    tmp = tmp_path_factory.mktemp("report")
    cli = Command(tmp)
    db = tmp / "s.sqlite3"
    play_many(cli, db, range(30))
    play_many(cli, db, range(100, 105), base_unit=2)
    out = tmp / "page" / "report.html"
    done = cli("report", "--db", db, "--out", out, "--seed", "11")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"report: {out}" and done.stderr == ""
    documents = {}
    for name, argv in (("advise", ["advise", "--seed", "11"]), ("history", ["history", "--db", db]),
                       ("luck", ["luck", "--db", db]), ("fairness", ["fairness", "--db", db])):
        printed = cli(*argv, "--json")
        documents[name] = json.loads(printed.stdout)
    advice = documents["advise"]["advice"]
    units = ",".join(str(u) for u in (advice["base_unit"], (advice["alternative"] or {}).get("base_unit")) if u)
    documents["bankroll"] = json.loads(cli("bankroll", "--units", units, "--json").stdout)
    return out, documents


def test_the_page_carries_the_commands_documents(made):
    out, documents = made
    page = out.read_text(encoding="utf-8")
    for name, document in documents.items():
        carried = re.search(f'<script type="application/json" id="trevalle-{name}">(.*?)</script>', page, re.S)
        assert carried is not None, name
        assert json.loads(carried.group(1).replace("<\\/", "</")) == document, name
    assert not re.search(r"(src|href)=\S*(http|//)", page)  # nothing to fetch


@pytest.mark.parametrize("width", WIDTHS)
def test_the_page_in_a_browser(browser, made, width, tmp_path_factory):
    out, documents = made
    url = out.as_uri()
    browser.open(url, width)
    assert browser.problems() == []
    assert browser.requests() == [url]  # the page, and nothing else
    # Nothing wider than the window: the wide tables scroll in their own box.
    assert browser.evaluate("document.documentElement.scrollWidth") <= width
    shown = browser.evaluate("[...document.querySelectorAll('[data-key]')].map(e => [e.dataset.key,"
                             " e.textContent.trim()])")
    keys = {key for key, _ in shown}
    for needed in ("luck.total", "luck.p_value", "luck.sentence", "luck.endings.goal.p_value",
                   "advise.advice.base_unit", "advise.candidates.0.exact.p_goal", "bankroll.units.0.p_target",
                   "fairness.spins", "fairness.verdict.sentence", "fairness.largest.corrected_p_value",
                   "history.sessions.id=3.net", "luck.per_session.id=3.percentile"):
        assert needed in keys, needed
    for key, text in shown:
        assert agrees(text, value_at(documents, key)), (key, text, value_at(documents, key))
    # The chart drawn for this width is the one shown, and it fits.
    charts = browser.evaluate("[...document.querySelectorAll('svg')].filter(s => s.getBoundingClientRect().width"
                              " > 0).map(s => s.getBoundingClientRect().width)")
    assert len(charts) == 2 and all(0 < w <= width for w in charts)
    shot = tmp_path_factory.mktemp("screenshots") / f"report-{width}.png"
    browser.screenshot(str(shot))
    assert shot.stat().st_size > 20_000
    print(f"screenshot: {shot}")


def test_a_part_that_fails_says_why_and_the_page_is_still_written(cli, tmp_path):
    folder = tmp_path / "not-a-db"
    folder.mkdir()
    out = tmp_path / "r.html"
    done = cli("report", "--db", folder, "--out", out, "--seed", "1")
    assert done.returncode == 0, done.stderr
    page = out.read_text(encoding="utf-8")
    assert page.count("could not be computed") == 3  # luck, the sessions and fairness
    assert "it is a folder, not a session database" in page
    assert "note: the report's luck part is missing" in done.stderr
    assert 'id="trevalle-advise"' in page and 'id="trevalle-luck"' not in page
    refused = cli("report", "--out", tmp_path)
    assert refused.returncode == 2 and "is a folder" in refused.stderr
