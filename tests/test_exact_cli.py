"""`trevalle exact` end to end, in a child interpreter."""
import json
import os
import subprocess
import sys

import pytest

import trevalle_exact
import trevalle_sim
from trevalle_sim.figures.exact import FIGURES


def run(*args):
    roots = {os.path.dirname(os.path.dirname(trevalle_sim.__file__)), os.path.dirname(trevalle_exact.__file__)}
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join(sorted(roots))
    return subprocess.run([sys.executable, "-m", "trevalle_sim", "exact", *args], capture_output=True,
                          text=True, env=env, timeout=120)


SETTING = ["--base-unit", "1", "--balance", "100", "--goal", "10", "--max-loss", "50"]


@pytest.mark.parametrize("extra, setting", [
    (["--mode", "simulator"], dict(base_unit=1, initial_balance=100, goal=10, max_loss=50)),
    (["--mode", "aggressive", "--wheel", "American", "--table-limit", "8"],
     dict(base_unit=1, initial_balance=100, goal=10, max_loss=50, rule="Agressive", wheel="american",
          max_dozen=8)),
    ([], dict(base_unit=1, initial_balance=100, goal=10, max_loss=50, rule="Conservative", max_dozen=1000)),
])
def test_json_holds_the_setting_and_exactly_the_engines_figures(extra, setting):
    done = run(*SETTING, *extra, "--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert data["schema"] == 1 and list(data["figures"]) == list(FIGURES)
    assert data["figures"] == trevalle_exact.solve(**setting)
    assert data["setting"]["table_limit"] == setting.get("max_dozen")


def test_an_advise_row_is_solved_by_exact_with_the_same_numbers_and_no_other_option():
    # advise's defaults: balance 200, goal 20, loss limit 100, Conservative, table limit 1000.
    data = json.loads(run("--base-unit", "5", "--json").stdout)
    assert data["figures"] == trevalle_exact.solve(base_unit=5, initial_balance=200, goal=20, max_loss=100,
                                                   rule="Conservative", max_dozen=1000)


def test_json_of_a_large_setting_has_null_quantiles():
    done = run("--base-unit", "0.5", "--balance", "200", "--goal", "20", "--max-loss", "100", "--json")
    figures = json.loads(done.stdout)["figures"]
    assert figures["spins_median"] is None and figures["spins_p99"] is None
    assert figures["states"] > 10**6 and 0 < figures["p_goal"] < 1


def test_text_shows_each_figure_with_its_meaning():
    done = run(*SETTING, "--mode", "simulator")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "goal 10 (stops at 110.00), loss limit 50 (stops before going below 50.00)" in " ".join(out.split())
    figures = trevalle_exact.solve(base_unit=1, initial_balance=100, goal=10, max_loss=50)
    lines = {line.split()[-1]: line for line in out.splitlines() if line.strip()}
    assert f"{figures['p_goal'] * 100:.6f}%" in lines["p_goal"] and "reaches the goal" in lines["p_goal"]
    assert f"{figures['expected_net']:.4f}" in lines["expected_net"] and "net result" in lines["expected_net"]
    assert "sum of all stakes" in lines["expected_staked"]
    assert (f"median {figures['spins_median']}, 90% of sessions within {figures['spins_p90']},"
            f" 99% within {figures['spins_p99']}") in out
    assert f"over {figures['states']} states" in out
    for name in FIGURES:
        assert name in out


def test_text_says_when_the_quantiles_are_left_out():
    done = run("--base-unit", "0.5", "--balance", "200", "--goal", "20", "--max-loss", "100")
    assert "quantiles not computed: the chain has more than 10^6 states" in done.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--base-unit", "0.001", "--balance", "100", "--goal", "10", "--max-loss", "50"], 2,
     "first stake of 0.0"),
    ([*SETTING, "--mode", "agresive"], 2, "invalid choice: 'agresive' (choose from Conservative, Agressive,"
     " simulator); did you mean 'Agressive'?"),
    ([*SETTING, "--rule", "Agressive"], 2, "unrecognized arguments: --rule Agressive; did you mean '--mode'?"),
    ([*SETTING, "--mode", "simulator", "--max-memory", "10kB"], 1, "above --max-memory 10 kB"),
    ([*SETTING, "--max-memory", "-1"], 2, "--max-memory: not a size of memory such as 4GB or 512MB"),
    ([*SETTING, "--max-memory", "3 parsecs"], 2, "--max-memory: not a size of memory"),
    ([*SETTING, "--mode", "simulator", "--table-limit", "5"], 2, "--table-limit is for the live modes"),
    ([*SETTING, "--mode", "Agressive", "--table-limit", "0"], 2, "--table-limit must be above 0, got 0"),
    ([*SETTING, "--table-limit", "-1"], 2, "--table-limit must be above 0, got -1"),
    ([*SETTING, "--max-memory", "2e30"], 2, "--max-memory: must be from 1 byte to 2**64 bytes"),
])
def test_bad_settings_fail_with_one_line(args, status, message):
    done = run(*args)
    assert done.returncode == status
    assert done.stdout == ""
    assert message in done.stderr and done.stderr.count("\n") == 1


def test_flat_and_the_plot_of_the_distribution(tmp_path):
    done = run(*SETTING, "--flat", "--json", "--plot", str(tmp_path / "net.png"))
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    setting = dict(base_unit=1, initial_balance=100, goal=10, max_loss=50, rule="Conservative", max_dozen=1000)
    assert data["flat"] == trevalle_exact.flat(**setting)
    assert done.stderr.strip() == f"plot: {tmp_path / 'net.png'}" and (tmp_path / "net.png").stat().st_size > 10_000
    text = run(*SETTING, "--flat").stdout
    assert "Flat betting, the first stake on the same two dozens every spin" in text
    assert f"{data['flat']['p_goal'] * 100:10.6f}%" in text


@pytest.mark.parametrize("text, size", [("4GB", 4 * 10**9), ("512mb", 512 * 10**6), ("1.5G", 15 * 10**8),
                                        ("2GiB", 2 * 2**30), ("300000000", 3 * 10**8), (" 64 kB ", 64000)])
def test_a_size_of_memory_is_read_in_the_usual_units(text, size):
    from trevalle_sim.console.options import memory_size
    assert memory_size(text) == size
