"""`trevalle luck`: the total of stored sessions against its exact
distribution, checked against every combination of sessions played out
by hand, against simulated players, and through the command."""
import itertools
import json
from fractions import Fraction

import pytest

from cli_support import Command
from exact_reference import Session as Reference, brute_force, final_balances
from played_sessions import play_many
from test_exact import WIN
from trevalle_sim.commands.luck import grouped
from trevalle_sim.figures import luck
from trevalle_sim.host.storage import Session, SessionSettings, SessionStore

ENGINE_ENDING = {"goal": "goal", "loss": "loss_limit", "table": "table_limit"}
WORD = {"goal": "Won", "loss_limit": "Lost", "table_limit": "Table Limit"}

# Small settings every path of which can be played out: one with endings at
# the table limit, one in Agressive mode on a double-zero wheel.
SMALL = {
    "A": dict(base_unit=1, balance=10, goal=3, max_loss=9, mode="Conservative", table_limit=2, wheel="european"),
    "B": dict(base_unit=1, balance=10, goal=3, max_loss=7, mode="Agressive", table_limit=1000, wheel="american"),
}


def stored(i, s, net, ending_word):
    return Session(id=i, saved_at="2027-01-01T10:00:00", date="01/01/2027", casino="c", strategy="Trevalle",
                   base_unit=s["base_unit"], initial_balance=s["balance"], goal=s["goal"],
                   final_balance=round(s["balance"] + net, 2), outcome=ending_word, duration="0:01:00",
                   table_name="t", report_path=None, chart_path=None, seed=1, mode=s["mode"], currency="USD",
                   max_loss=s["max_loss"], wheel=s["wheel"], table_limit=s["table_limit"], placement="auto")


def reference(s):
    """One session's nets and endings, every path played out: {net: chance}, {ending: chance}."""
    session = Reference(s["base_unit"], s["balance"], s["goal"], s["max_loss"], s["mode"], s["table_limit"])
    win = WIN[s["wheel"]]
    nets = {round(b - s["balance"], 2): p for b, p in final_balances(session, win).items()}
    ends = {ENGINE_ENDING[k]: p for k, p in brute_force(session, win)["totals"].items()}
    return nets, ends


def add(a, b):
    out = {}
    for (x, p), (y, q) in itertools.product(a.items(), b.items()):
        out[round(x + y, 2)] = out.get(round(x + y, 2), Fraction(0)) + p * q
    return out


def two_sided(pmf, observed):
    at = pmf.get(observed, Fraction(0))
    return min(Fraction(1), sum((p for p in pmf.values() if p <= at), Fraction(0)))


# Which sessions are played (setting names) and where each one's net falls:
# an index into its sorted support (0 the worst, -1 the best), or "mode" for its likeliest.
CASES = [
    (("A", "A", "B"), ("mode", "mode", "mode")),
    (("A", "A", "B"), (0, 0, 0)),  # the worst there is: a far tail
    (("A", "B", "B"), (-1, 0, 1)),
    (("B",), (-1,)),
    (("A", "A", "A", "A"), (2, -1, 0, 3)),
]


@pytest.mark.parametrize("names,where", CASES)
def test_total_and_endings_equal_every_combination_played_out(names, where):
    refs = {name: reference(SMALL[name]) for name in set(names)}
    sessions, total_pmf = [], {0.0: Fraction(1)}
    for i, (name, pick) in enumerate(zip(names, where), start=1):
        nets, _ = refs[name]
        support = sorted(nets)
        net = max(nets, key=nets.get) if pick == "mode" else support[pick]
        # Its ending: the likeliest way this net comes about, told as the strategy's word.
        ending = "goal" if net >= SMALL[name]["goal"] else "table_limit" if name == "A" and net > -9 else "loss_limit"
        sessions.append(stored(i, SMALL[name], net, WORD[ending]))
        total_pmf = add(total_pmf, nets)
    groups, left_out = grouped(sessions, None)
    assert left_out == []
    got = luck.luck_figures(groups)

    actual = round(sum(s.final_balance - s.initial_balance for s in sessions), 2)
    below = sum((p for t, p in total_pmf.items() if t < actual), Fraction(0))
    at = total_pmf.get(actual, Fraction(0))
    above = 1 - below - at
    cumulative = itertools.accumulate(total_pmf[t] for t in sorted(total_pmf))
    points = list(zip(sorted(total_pmf), cumulative))
    assert got["total"] == actual
    assert got["below"] == pytest.approx(float(below), rel=1e-10, abs=1e-15)
    assert got["at"] == pytest.approx(float(at), rel=1e-10, abs=1e-15)
    assert got["above"] == pytest.approx(float(above), rel=1e-10, abs=1e-15)
    assert got["p_value"] == pytest.approx(float(min(1, 2 * min(below + at, above + at))), rel=1e-10, abs=1e-15)
    assert got["percentile"] == pytest.approx(float(100 * (below + at / 2)), rel=1e-10)
    assert got["p05"] == next(t for t, f in points if f >= Fraction(5, 100))
    assert got["p95"] == next(t for t, f in points if f >= Fraction(95, 100))
    assert got["expected"] == pytest.approx(float(sum(t * p for t, p in total_pmf.items())), rel=1e-10)
    assert got["floor"] == 0.0  # so small a total is convolved directly

    for ending in ("goal", "loss_limit", "table_limit"):
        counts = {0: Fraction(1)}
        for name in names:
            p = refs[name][1][ending]
            counts = add(counts, {1: p, 0: 1 - p})
        seen = sum(1 for s in sessions if luck.ending(s) == ending)
        assert got["endings"][ending]["count"] == seen
        assert got["endings"][ending]["p_value"] == pytest.approx(float(two_sided(counts, seen)), rel=1e-9), ending
        assert got["endings"][ending]["expected"] == pytest.approx(float(sum(k * p for k, p in counts.items())))
    # Without a table-limit ending the endings together are the goal count's exact test, else Bonferroni's bound.
    goal, loss = (got["endings"][e]["p_value"] for e in ("goal", "loss_limit"))
    if got["endings"]["table_limit"]["expected"] == 0:
        assert got["endings"]["p_value"] == goal == pytest.approx(loss, rel=1e-9)
    else:
        tested = [got["endings"][e]["p_value"] for e in ("goal", "loss_limit", "table_limit")]
        assert got["endings"]["p_value"] == min(1.0, 3 * min(tested))


def test_fft_gives_the_direct_convolution(monkeypatch):
    s = dict(base_unit=5, balance=200, goal=20, max_loss=100, mode="Conservative", table_limit=1000,
             wheel="european")
    t = dict(s, base_unit=2)
    sessions = [stored(i, s if i % 3 else t, -100 if i % 4 == 0 else 20, "Lost" if i % 4 == 0 else "Won")
                for i in range(1, 31)]
    groups, _ = grouped(sessions, None)
    direct = luck.total_distribution(groups)
    monkeypatch.setattr(luck, "DIRECT_POINTS", 0)
    by_fft = luck.total_distribution(groups)
    assert direct.floor == 0 and 0 < by_fft.floor < 1e-9
    assert (direct.low, direct.step, len(direct.probability)) == (by_fft.low, by_fft.step, len(by_fft.probability))
    assert abs(direct.probability - by_fft.probability).max() < 1e-13
    assert by_fft.probability.min() >= 0


@pytest.mark.parametrize("word,final,max_loss,table_limit,want", [
    ("Won", 230, 100, 1000, "goal"),
    ("Lost", 110, 100, 1000, "loss_limit"),
    ("Table Limit", 150, 100, 40, "table_limit"),
    ("Tied", 150, 100, 40, "table_limit"),  # the half stake passed the limit only before rounding
    ("Tied", 200, 100, 1000, "loss_limit"),  # on the initial balance: its stake was beyond the loss limit
    ("Table Limit", 200, 100, 1000, "loss_limit"),
    ("Tied", 200, 150, 40, None),  # on the initial balance, and either could have stopped it
    ("Interrupted", 180, 100, 1000, None),
])
def test_ending_of_the_outcome_word(word, final, max_loss, table_limit, want):
    s = dict(SMALL["A"], balance=200, max_loss=max_loss, table_limit=table_limit)
    assert luck.ending(stored(1, s, final - 200, word)) == want


def test_sentence_says_the_side_and_how_often():
    assert luck.sentence(40, -412.5, 0.08, 0.007, 0.913, 0.0) == (
        "your total of −412.50 over 40 sessions is worse than 91.3 % of what this play gives; a total this low"
        " or lower comes by chance about once in 11 such runs")
    assert "better than 97.0 %" in luck.sentence(3, 61, 0.97, 0.01, 0.02, 0.0)
    assert "fewer than once in 1e+12" in luck.sentence(900, -9000, 1e-15, 0.0, 1 - 1e-15, 1e-12)


@pytest.fixture(scope="module")
def players(tmp_path_factory):
    """240 simulated players of 3 live sessions each, on fixed seeds, as one stored database."""
    tmp = tmp_path_factory.mktemp("players")
    db = tmp / "players.sqlite3"
    play_many(Command(tmp), db, range(1000, 1720))
    sessions = SessionStore(db).sessions()
    assert len(sessions) == 720
    return [sessions[i:i + 3] for i in range(0, 720, 3)]


def test_simulated_players_fall_in_the_tails_as_often_as_the_distribution_says(players):
    """A player's total is below the 5 % point with the chance the exact
    distribution gives that (a little under 5 %: the totals are discrete),
    above the 95 % point likewise, and the p-value is at most 0.1 in at most
    about 10 % of players. Counts are judged against their binomial spread."""
    import math

    low = high = small_p = 0
    rate_low = rate_high = None
    for sessions in players:
        groups, left_out = grouped(sessions, None)
        assert left_out == []
        got = luck.luck_figures(groups)
        total = luck.total_distribution(groups)
        values = total.values()
        rate_low = float(total.probability[values < got["p05"] - 0.005].sum())
        rate_high = float(total.probability[values > got["p95"] + 0.005].sum())
        low += got["total"] < got["p05"]
        high += got["total"] > got["p95"]
        small_p += got["p_value"] <= 0.1
        assert got["endings"]["sessions"] == 3
    n = len(players)
    assert 0.02 < rate_low <= 0.05 and 0.02 < rate_high <= 0.05
    for seen, rate in ((low, rate_low), (high, rate_high), (small_p, 0.1)):
        spread = math.sqrt(n * rate * (1 - rate))
        assert seen <= n * rate + 3 * spread, (seen, rate)
    assert low >= n * rate_low - 3 * math.sqrt(n * rate_low), low


def test_command_over_played_sessions(cli, tmp_path):
    db = tmp_path / "s.sqlite3"
    play_many(cli, db, range(12))
    play_many(cli, db, range(3), base_unit=2, mode="Agressive")
    # A session from before the settings were stored: named and left out.
    store = SessionStore(db)
    store.save_session(["01/01/2027", "c", "Trevalle", 1, 200, 20, 220, "Won", "0:01:00"], "t", SessionSettings())
    # One in another currency: its money does not add to the others'.
    store.save_session(["01/01/2027", "c", "Trevalle", 5, 200, 20, 220, "Won", "0:01:00"], "t",
                       SessionSettings(1, "Conservative", "EUR", 100, "european", 1000, "auto"))

    done = cli("luck", "--db", db, "--json", "--plot", tmp_path / "luck.png")
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    assert doc["schema"] == 1 and doc["sessions"] == 15
    assert [(s["base_unit"], s["mode"], s["sessions"]) for s in doc["settings"]] == [(5, "Conservative", 12),
                                                                                   (2, "Agressive", 3)]
    assert doc["currency"] == "USD"
    assert doc["left_out"] == [{"id": 16, "reason": "its setting is not known: max loss, table limit not stored"
                                                    " as a number"},
                               {"id": 17, "reason": "played in EUR, not USD"}]
    assert all(s["impossible"] == [] for s in doc["settings"])
    assert doc["total"] == round(sum(item["net"] for item in doc["per_session"]), 2)
    assert doc["p05"] <= doc["expected"] <= doc["p95"]
    assert sum(doc["endings"][k]["count"] for k in ("goal", "loss_limit", "table_limit")) == 15
    assert sum(doc["histogram"]["probability"]) == pytest.approx(1, abs=1e-5)
    assert (tmp_path / "luck.png").stat().st_size > 10_000
    assert "plot: " in done.stderr

    text = cli("luck", "--db", db, "--last", "6")
    assert text.returncode == 0, text.stderr
    assert "Luck over 4 stored session(s) in USD in 2 setting(s)" in text.stdout
    assert "left out: session 16: its setting is not known" in text.stdout
    assert "left out: session 17: played in EUR, not USD" in text.stdout
    euro = json.loads(cli("luck", "--db", db, "--currency", "EUR", "--json").stdout)
    assert euro["sessions"] == 1 and euro["total"] == 20 and len(euro["left_out"]) == 16
    assert "Your total of" in text.stdout and "such runs." in text.stdout

    since = json.loads(cli("luck", "--db", db, "--since", "13", "--json").stdout)
    assert [item["id"] for item in since["per_session"]] == [13, 14, 15]

    refused = json.loads(cli("luck", "--db", db, "--max-memory", "1kB", "--json").stdout)
    assert refused["sessions"] == 0 and refused["p_value"] is None
    assert all("cannot be solved within the budget" in item["reason"] for item in refused["left_out"][:15])
    assert len(refused["left_out"]) == 17

    rows = cli("luck", "--db", db, "--csv").stdout.splitlines()
    assert rows[0].startswith("base_unit,balance,goal") and rows[-1].startswith("all,") and len(rows) == 4


def test_no_database_and_bad_arguments(cli, tmp_path):
    empty = cli("luck", "--db", tmp_path / "none.sqlite3", "--json")
    assert empty.returncode == 0 and json.loads(empty.stdout)["sessions"] == 0
    for args, said in ((("--since", "yesterday"), "not a session id or a date"),
                       (("--last", "0"), "--last"),
                       (("--since", "2", "--last", "2"), "not allowed with")):
        done = cli("luck", "--db", tmp_path / "none.sqlite3", *args)
        assert done.returncode == 2 and said in done.stderr and len(done.stderr.splitlines()) == 1
