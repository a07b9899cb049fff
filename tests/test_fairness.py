"""`trevalle fairness`: the tests against brute force, a fair simulated
wheel (p-values spread as they should), a biased one (found with the
stated power), a sticky one, and the command's input."""
import itertools
import json
import math
from fractions import Fraction

import numpy as np
import pytest

from played_sessions import play_many
from trevalle_sim.figures import fairness
from trevalle_sim.figures import tests_of_chance as chance
from trevalle_sim.host.wheel import Wheel


def brute_multinomial(observed, probabilities):
    n = sum(observed)
    probabilities = [Fraction(p) for p in probabilities]

    def chance_of(x):
        out = Fraction(math.factorial(n))
        for c, p in zip(x, probabilities):
            out *= p ** c / math.factorial(c)
        return out

    seen = chance_of(observed)
    vectors = [x for x in itertools.product(range(n + 1), repeat=len(observed)) if sum(x) == n]
    assert len(vectors) == chance.compositions(n, len(observed))
    return sum((chance_of(x) for x in vectors if chance_of(x) <= seen), Fraction(0))


@pytest.mark.parametrize("observed,probabilities", [
    ([3, 0, 1, 2], [Fraction(1, 37), Fraction(12, 37), Fraction(12, 37), Fraction(12, 37)]),
    ([0, 7, 2, 2], [Fraction(2, 38), Fraction(12, 38), Fraction(12, 38), Fraction(12, 38)]),
    ([2, 2, 2], [Fraction(1, 3)] * 3),  # the likeliest vector: 1
    ([5, 0, 0, 0, 0], [Fraction(1, 5)] * 5),
    ([1, 1, 0, 4, 0, 1], [Fraction(1, 6)] * 6),
])
def test_exact_multinomial_equals_every_count_vector_summed(observed, probabilities):
    got = chance.exact_multinomial(observed, [float(p) for p in probabilities])
    assert got == pytest.approx(float(brute_multinomial(observed, probabilities)), rel=1e-10)


def even_tail(x, df):
    """The chi-square tail for an even df, in closed form: e^(-x/2) sum_{i < df/2} (x/2)^i / i!."""
    return math.exp(-x / 2) * sum((x / 2) ** i / math.factorial(i) for i in range(df // 2))


@pytest.mark.parametrize("x,df,want", [
    (3.841458820694124, 1, 0.05), (12.0, 1, math.erfc(math.sqrt(6))),
    (7.0, 3, math.erfc(math.sqrt(3.5)) + math.sqrt(14 / math.pi) * math.exp(-3.5)),
    (0.5, 2, even_tail(0.5, 2)), (40.0, 2, even_tail(40, 2)), (36.0, 36, even_tail(36, 36)),
    (30.0, 36, even_tail(30, 36)), (90.0, 36, even_tail(90, 36)), (400.0, 36, even_tail(400, 36)),
    (0.0, 5, 1.0),
])
def test_chi_square_tail(x, df, want):
    assert chance.chi2_sf(x, df) == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("n,p", [(40, 1 / 37), (1, 0.5), (6, 0.5), (1000, 1 / 38), (25, 0.9)])
def test_binomial_p_values_found_in_the_tails_equal_the_sum_over_every_count(n, p):
    pmf = chance.binomial_pmf(n, p)
    every = fairness.two_sided_unimodal(pmf, np.arange(n + 1))
    for k in range(n + 1):
        assert every[k] == pytest.approx(chance.two_sided(pmf, k), rel=1e-12, abs=1e-300)
    assert chance.normal_quantile(0.975) == pytest.approx(1.959963984540054, abs=1e-9)


def spread_ok(seen, n, rate, sds=3.5):
    return abs(seen - n * rate) <= sds * math.sqrt(n * rate * (1 - rate)) + 1


def fair_p_values(runs, spins, first_seed):
    """Each test's p-values over `runs` runs of `spins` spins of the simulated table's own wheel, and the faults."""
    tests = {"pockets": [], "dozens": [], "largest": [], "independence": []}
    faults = 0
    for seed in range(first_seed, first_seed + runs):
        wheel = Wheel("european", seed)
        got = fairness.fairness_figures([[wheel.spin_number() for _ in range(spins)]], "european")
        tests["pockets"].append(got["pockets"]["p_value"])
        tests["dozens"].append(got["dozens"]["p_value"])
        tests["largest"].append(got["largest"]["corrected_p_value"])
        tests["independence"].append(got["independence"]["p_value"])
        faults += got["verdict"]["fault"]
    return tests, faults, got


@pytest.mark.parametrize("runs,spins,pockets,dozens,lag", [
    # Every expected count large enough for the chi-square.
    (300, 20_000, "chi-square with", "chi-square with", "9 degrees of freedom"),
    # Few spins: p-values from simulated wheels and shuffles, the dozens exact.
    (100, 150, "simulated fair wheels", "exact multinomial", "shuffles of the spins"),
])
def test_a_fair_simulated_wheel_spreads_its_p_values_evenly(runs, spins, pockets, dozens, lag):
    """Each test's p-value is below 5 % and below 50 % about as often as
    that, and the verdict calls the wheel unfair in at most about 5 % of runs."""
    tests, faults, last = fair_p_values(runs, spins, first_seed=spins)
    assert pockets in last["pockets"]["test"] and dozens in last["dozens"]["test"]
    assert lag in last["independence"]["test"]
    for name in ("pockets", "dozens", "independence"):
        p = np.array(tests[name])
        below_5, below_50 = int((p < 0.05).sum()), int((p < 0.5).sum())
        assert spread_ok(below_5, runs, 0.05) and spread_ok(below_50, runs, 0.5), (name, below_5, below_50)
    # Corrected, and over pockets whose counts hold each other back: at most 5 %.
    allowed = runs * 0.05 + 3.5 * math.sqrt(runs * 0.05)
    assert sum(p < 0.05 for p in tests["largest"]) <= allowed and faults <= allowed


def biased_spins(rng, n, hot=17):
    """Spins of a wheel whose pocket `hot` comes up 10 % more often than 1 in 37; the others share the rest."""
    chances = np.full(37, (1 - fairness.HOT_SHARE / 37) / 36)
    chances[hot] = fairness.HOT_SHARE / 37
    return rng.choice(37, size=n, p=chances)


def test_a_biased_wheel_is_found_with_the_stated_power():
    needed = fairness.spins_needed(1 / 37, 37)
    rng = np.random.default_rng(20270104)
    runs = 200
    found = {"needed": 0, "quarter": 0}
    for _ in range(runs):
        for key, n in (("needed", needed), ("quarter", needed // 4)):
            counts = np.bincount(biased_spins(rng, n), minlength=37).tolist()
            largest = fairness.largest_deviation(counts, 1 / 37, fairness.labels("european"))
            found[key] += largest["corrected_p_value"] < 0.05
    assert spread_ok(found["needed"], runs, fairness.POWER), found
    assert found["quarter"] < 0.35 * runs, found
    statement = fairness.fairness_figures([biased_spins(rng, needed)], "european")["power"]
    assert statement["enough"] and statement["spins_needed"] == needed
    assert f"after about {needed:,} spins; these {needed:,} spins are enough" in statement["statement"]


def test_a_sticky_wheel_fails_independence_and_runs_are_not_joined():
    rng = np.random.default_rng(7)
    spins = [int(rng.integers(37))]
    for _ in range(20_000):  # one spin in five lands where the last one did
        spins.append(spins[-1] if rng.random() < 0.2 else int(rng.integers(37)))
    got = fairness.fairness_figures([spins], "european")
    assert got["independence"]["p_value"] < 1e-6 and got["verdict"]["fault"]
    # Fewer spins: shuffles tell it, down to the least p-value they can give.
    few = fairness.fairness_figures([spins[:3000]], "european")["independence"]
    assert "shuffles" in few["test"] and few["p_value"] == 1 / (1 + fairness.SIMULATED_ORDERS)
    # Runs of one pocket each: no pairs at all, whatever they would make joined.
    alone = fairness.fairness_figures([[5], [5], [5], [30]], "european")
    assert alone["independence"]["pairs"] == 0 and alone["independence"]["p_value"] is None
    two = fairness.fairness_figures([[1, 13], [25, 0, 0]], "european")
    assert two["independence"]["pairs"] == 3 and sum(map(sum, two["independence"]["table"])) == 3


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return path


@pytest.mark.parametrize("text,extra,said", [
    ("5\n17\n37\n", (), "line 3: '37' is not a pocket of a european wheel"),
    ("", (), "line 1: the file holds no spins"),
    ("\n\n", (), "line 1: the file holds no spins"),
    ("0\n00\n", (), "line 2: 00 is not a pocket of a european wheel (pass --wheel american)"),
    ("1\n\n2\n", (), "line 2: empty: one pocket a line"),
    ("red\n", ("--wheel", "american"), "line 1: 'red' is not a pocket of a american wheel"),
    ("when,pocket\n1,3\n2,x\n", ("--column", "pocket"), "line 3: 'x' is not a pocket"),
    ("when,pocket\n1,3\n", ("--column", "spin"), "line 1: no column 'spin' in the header (when, pocket)"),
    ("when,pocket\n1,3\n2\n", ("--column", "pocket"), "line 3: no value in column 'pocket'"),
])
def test_bad_input_is_one_line_naming_the_line(cli, tmp_path, text, extra, said):
    path = write(tmp_path, "spins.txt", text)
    done = cli("fairness", "--spins", path, *extra)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert done.stdout == ""


def test_a_file_of_spins_from_any_table(cli, tmp_path):
    rng = np.random.default_rng(3)
    labels = ["0", "00", *map(str, range(1, 37))]
    spins = [labels[i] for i in rng.integers(38, size=3000)]
    csv = write(tmp_path, "table.csv", "at,pocket,colour\n" + "".join(f"{i},{p},x\r\n" for i, p in enumerate(spins)))
    done = cli("fairness", "--spins", csv, "--column", "pocket", "--wheel", "american", "--json",
               "--plot", tmp_path / "f.png")
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    assert doc["spins"] == 3000 and doc["wheel"] == "american" and doc["pockets"]["labels"][:2] == ["0", "00"]
    assert doc["pockets"]["counts"][1] == spins.count("00")
    assert doc["dozens"]["counts"][0] == spins.count("0") + spins.count("00")
    assert doc["dozens"]["expected"][0] == pytest.approx(3000 * 2 / 38)
    assert (tmp_path / "f.png").stat().st_size > 10_000

    few = write(tmp_path, "few.txt", "7\n07\n12\n30\n0\n36\n\n")
    small = json.loads(cli("fairness", "--spins", few, "--json").stdout)
    assert small["spins"] == 6 and small["pockets"]["counts"][7] == 2
    assert small["dozens"]["test"].startswith("exact multinomial") and not small["power"]["enough"]
    rows = cli("fairness", "--spins", few, "--csv").stdout.splitlines()
    assert rows[0] == "kind,label,count,expected,p_value" and len(rows) == 1 + 37 + 4
    text = cli("fairness", "--spins", few).stdout
    assert "Fairness of 6 spins of a european wheel" in text and "too few" in text


def test_the_stored_rounds(cli, tmp_path):
    db = tmp_path / "s.sqlite3"
    play_many(cli, db, range(20))
    play_many(cli, db, range(2), wheel="american")
    done = cli("fairness", "--db", db, "--json")
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    rounds = cli("history", "--db", db, "--json")
    stored = {s["id"]: s for s in json.loads(rounds.stdout)["sessions"]}
    assert doc["wheel"] == "european"  # the wheel most sessions played
    assert doc["left_out"] == [{"id": 21, "reason": "played on a american wheel"},
                               {"id": 22, "reason": "played on a american wheel"}]
    pockets = []
    for i in range(1, 21):
        shown = json.loads(cli("history", "show", i, "--db", db, "--json").stdout)
        pockets += [r["pocket"] for r in shown["rounds"]]
    assert stored[1]["wheel"] == "european" and doc["spins"] == len(pockets)
    assert doc["pockets"]["counts"] == [pockets.count(str(k)) for k in range(37)]
    assert doc["independence"]["pairs"] == len(pockets) - 20
    american = json.loads(cli("fairness", "--db", db, "--wheel", "american", "--json").stdout)
    assert len(american["pockets"]["labels"]) == 38 and len(american["left_out"]) == 20
    elsewhere = json.loads(cli("fairness", "--db", db, "--table", "Nowhere", "--json").stdout)
    assert elsewhere["spins"] == 0 and elsewhere["verdict"]["sentence"] == "no spins to judge"
    only = json.loads(cli("fairness", "--db", db, "--table", "European Roulette", "--json").stdout)
    assert only["spins"] == doc["spins"]
