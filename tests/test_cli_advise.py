"""`trevalle advise` end to end in child interpreters: which candidates the
search and the table accept and why, the data forms, and the exact figures
beside the module's own estimates."""
import csv
import importlib.util
import io
import json
import sys

import pytest

needs_engine = pytest.mark.skipif(importlib.util.find_spec("trevalle_exact") is None,
                                  reason="the exact engine is not built")

# balance 20, goal 3, loss limit 3, table limit 1 on a dozen
SETTING = ("--balance", 20, "--goal", 3, "--max-loss", 3, "--table-limit", 1, "--seed", 5)
# base unit -> (eligible, words of the reason, estimated by the module's search)
CASES = {
    "1": (True, None, True),
    "0.5": (True, None, True),
    "0.001": (False, "first stake rounds to 0", False),  # the search's first-stake guard
    "0.25": (False, "cannot be made from the table's chips", True),
    "2": (False, "first stake 4 is above the loss limit 3", True),
    "1.5": (False, "above the table limit 1", True),
    "25": (False, "above the goal", False),
    "21": (False, "above the goal", False),
}
UNITS = ",".join(CASES)


def prose(text: str) -> str:
    """The printed text with its wrapped lines joined."""
    return " ".join(text.split())


def advise_json(cli, *args):
    done = cli("advise", *args, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done


def test_each_candidate_is_judged_as_the_search_and_the_table_decide(cli):
    data, done = advise_json(cli, *SETTING, "--units", UNITS)
    assert data["schema"] == 1
    assert data["setting"] == {"balance": 20, "goal": 3, "max_loss": 3, "mode": "Conservative", "table_limit": 1,
                               "wheel": "european", "round_seconds": 40, "seed": 5, "prefer": "chance"}
    candidates = data["candidates"]
    assert [str(c["base_unit"]) for c in candidates] == list(CASES)  # in the order given
    for c in candidates:
        eligible, reason, estimated = CASES[str(c["base_unit"])]
        assert c["playable"] is eligible
        assert (c["reason"] is None) if reason is None else (reason in c["reason"]), c
        if estimated:  # one refused candidate leaves every other estimate readable
            low, high = c["estimate_interval"]  # fractions, as every chance in the document
            assert 0 <= low <= c["estimate"] <= high <= 1 and high - low < 0.04
        else:
            assert c["estimate"] is None and c["estimate_interval"] is None
    estimates = {str(c["base_unit"]): c["estimate"] for c in candidates if c["estimate"] is not None}
    assert estimates["2"] == 0.0  # its first bet is never placed
    advice = data["advice"]
    assert str(advice["base_unit"]) in ("1", "0.5") and advice["why"]
    # The module's own pick: the first of its highest estimates, playable or not.
    best = max(estimates.values())
    assert str(advice["search_pick"]) == next(u for u, e in estimates.items() if e == best)
    assert set(map(str, advice["tie"])) <= {"1", "0.5"} and advice["base_unit"] in advice["tie"]
    # Only the data on standard output: the module's message went to standard error.
    assert "Please wait while calculating the optimal base unit" in done.stderr


def test_the_csv_form_holds_the_same_rows(cli):
    data, _ = advise_json(cli, *SETTING, "--units", UNITS)
    done = cli("advise", *SETTING, "--units", UNITS, "--csv")
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [r["base_unit"] for r in rows] == list(CASES)
    for row, c in zip(rows, data["candidates"]):
        assert row["playable"] == str(c["playable"]) and row["reason"] == (c["reason"] or "")
        assert row["estimate"] == ("" if c["estimate"] is None else str(c["estimate"]))


def test_the_text_form_lists_every_candidate_and_says_why_one_is_not_advised(cli):
    done = cli("advise", *SETTING, "--units", UNITS)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Please wait while calculating the optimal base unit ..."
    rows = {line.split()[0]: line.split()[1:] for line in lines if line.startswith("  ") and line.split()}
    assert set(CASES) <= set(rows)
    text = prose(done.stdout)
    for unit, (eligible, reason, _) in CASES.items():
        if not eligible:
            said = text.split(f"not advised: {unit}: ")[1].split("not advised:")[0]
            assert reason in said, unit
    assert "Advice: play with a base unit of " in text
    assert "every setting loses on average the house edge (2.70%) of what it stakes" in text


def test_a_seed_repeats_the_advice(cli):
    args = ("advise", "--balance", 10, "--goal", 1, "--max-loss", 5, "--units", "1", "--seed", 8)
    first, second = cli(*args), cli(*args)
    assert first.returncode == 0 and first.stdout == second.stdout


def test_without_the_engine_the_exact_columns_say_so_and_the_advice_uses_the_estimates(cli):
    # The engine made unimportable in the child, as in an installation without it.
    preamble = "import sys; sys.modules['trevalle_exact'] = None"
    done = cli("advise", *SETTING, "--units", "1,0.5", "--json", preamble=preamble)
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert all(c["exact"] is None and c["estimate"] is not None for c in data["candidates"])
    estimates = {c["base_unit"]: c["estimate"] for c in data["candidates"]}
    assert data["advice"]["base_unit"] == max(estimates, key=estimates.get)
    assert "estimates" in data["advice"]["why"]
    text = cli("advise", *SETTING, "--units", "1,0.5", preamble=preamble)
    assert "exact figures n/a: the exact engine is not available" in prose(text.stdout)


# -- with the exact engine -------------------------------------------------------------
@needs_engine
@pytest.mark.parametrize("mode, table_limit", [("Conservative", 1000), ("Agressive", 5)])
def test_the_exact_figures_are_the_engines_for_what_the_player_will_play(cli, mode, table_limit):
    from trevalle_sim.figures import exact

    setting = dict(initial_balance=50, goal=10, max_loss=30)
    data, _ = advise_json(cli, "--balance", 50, "--goal", 10, "--max-loss", 30, "--units", "0.5,1,2,5,10",
                          "--mode", mode, "--table-limit", table_limit, "--seed", 2)
    for c in data["candidates"]:
        if not c["playable"]:
            assert c["exact"] is None
            continue
        expected = exact.solve(base_unit=c["base_unit"], rule=mode, wheel="european", max_dozen=table_limit,
                               **setting)
        assert c["exact"] == expected
        # Flat betting beside it: the same session at its first stake on every spin.
        flat = exact.flat(base_unit=c["base_unit"], rule=mode, wheel="european", max_dozen=table_limit, **setting)
        assert c["flat"] == {k: flat[k] for k in ("p_goal", "expected_net", "expected_spins")}
    best = exact.best(max_stake=table_limit, grid=0.1, **setting)
    assert data["advice"]["best_possible"] == {"p_goal": best["p_goal"], "expected_net": best["expected_net"],
                                               "policy": data["advice"]["best_possible"]["policy"]}
    assert data["advice"]["best_possible"]["policy"].startswith("stake ")
    eligible = [c for c in data["candidates"] if c["playable"]]
    assert len(eligible) >= 3
    if table_limit == 5:  # 10 cannot be played, and the limit ends some sessions of the others
        assert [c["reason"] for c in data["candidates"] if c["base_unit"] == 10] == [
            "above the table limit 5 on a dozen"]
        assert any(c["exact"]["p_table_limit"] > 0 for c in eligible)

    done = cli("advise", "--balance", 50, "--goal", 10, "--max-loss", 30, "--units", "0.5,1,2,5,10",
               "--mode", mode, "--table-limit", table_limit, "--seed", 2)
    played = done.stdout.split("The game you will play")[1].split("\n\n")[0]
    rows = {line.split()[0]: line.split() for line in played.splitlines() if line.startswith("  ")}
    table = {row["base_unit"]: row for row in csv.DictReader(io.StringIO(
        cli("advise", "--balance", 50, "--goal", 10, "--max-loss", 30, "--units", "0.5,1,2,5,10", "--mode", mode,
            "--table-limit", table_limit, "--seed", 2, "--csv").stdout))}
    for c in eligible:
        assert {k[len("exact_"):]: v for k, v in table[str(c["base_unit"])].items() if k.startswith("exact_")} == {
            k: "" if v is None else str(v) for k, v in c["exact"].items()}
        row = rows[str(c["base_unit"])]
        assert row[1] == f"{100 * c['exact']['p_goal']:.2f}%"
        assert row[2] == f"{100 * c['exact']['p_loss_limit']:.2f}%" and row[3] == f"{100 * c['exact']['p_table_limit']:.2f}%"
        assert row[4] == f"{-c['exact']['expected_net']:.2f}"  # the expected loss
        largest = c["exact"]["largest_stake_p99"]
        assert row[-2:] == ["-" if largest is None else f"{largest:.2f}", f"{100 * c['flat']['p_goal']:.2f}%"]
    assert f"The best any betting can do here: {100 * best['p_goal']:.2f}%" in prose(done.stdout)


@needs_engine
def test_the_advice_decides_on_the_shown_figures_and_names_the_trade_off(cli):
    data, _ = advise_json(cli, "--units", "2,5,10,1", "--seed", 4)
    exact = {c["base_unit"]: c["exact"] for c in data["candidates"]}
    shown = {u: round(100 * e["p_goal"], 2) for u, e in exact.items()}
    loss = {u: round(-e["expected_net"], 2) for u, e in exact.items()}
    advice = data["advice"]
    assert advice["rule"] == "chance" and advice["tie"] == [u for u in exact if shown[u] == max(shown.values())]
    assert advice["base_unit"] == min(advice["tie"], key=loss.get)
    # Another unit gives up little chance for a clearly smaller loss: one line says so.
    other = advice["alternative"]["base_unit"]
    assert 0 < shown[advice["base_unit"]] - shown[other] <= 0.5 and loss[other] <= 0.8 * loss[advice["base_unit"]]
    assert advice["alternative"]["line"].startswith(f"{other}: {shown[advice['base_unit']] - shown[other]:.2f}"
                                                    " points less likely, ")
    by_loss, _ = advise_json(cli, "--units", "2,5,10,1", "--seed", 4, "--prefer", "loss")
    assert by_loss["advice"]["base_unit"] == other and by_loss["advice"]["rule"] == "loss"
    assert by_loss["advice"]["alternative"]["base_unit"] == advice["base_unit"]
    # This seed's search picks another unit: the advice says its difference is sampling noise.
    assert advice["search_pick"] != advice["base_unit"]
    done = cli("advise", "--units", "2,5,10,1", "--seed", 4)
    text = prose(done.stdout)
    assert f"Trade-off: {advice['alternative']['line']} (the advice with --prefer loss)." in text
    assert f"The module's own search picked {advice['search_pick']} " in text
    assert "its different pick is sampling noise" in text
    # The module's estimate has its own part, after the exact table, not a column of it.
    assert done.stdout.index("The host's estimate") > done.stdout.index("The game you will play")


def test_no_playable_candidate_is_a_failed_advice(cli, tmp_path):
    done = cli("advise", "--units", "0.25,3", "--max-loss", 4, "--seed", 1, "--plot", tmp_path / "none.png")
    assert done.returncode == 1
    assert "Advice: none: no candidate can be played with this setting." in prose(done.stdout)
    assert not (tmp_path / "none.png").exists()


def test_the_plot_draws_the_candidates(cli, tmp_path):
    from PIL import Image

    done = cli("advise", "--units", "2,5", "--seed", 1, "--plot", tmp_path / "plots" / "advice.png")
    assert done.returncode == 0, done.stderr
    assert f"plot: {tmp_path / 'plots' / 'advice.png'}" in done.stdout
    with Image.open(tmp_path / "plots" / "advice.png") as image:
        assert image.format == "PNG" and image.size[0] > 300


@needs_engine
@pytest.mark.parametrize(
    "balance, said",
    [(100000, "too large for the exact engine: the setting needs about"),  # states beyond its memory cap
     (10**16, "the exact engine refused it")],  # amounts beyond what it counts exactly
)
def test_a_setting_beyond_the_engine_falls_back_to_the_estimates(cli, balance, said):
    args = ("advise", "--balance", balance, "--goal", 2, "--max-loss", balance, "--units", "1,2", "--seed", 3)
    done = cli(*args, "--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert all(c["exact"] is None and c["estimate"] is not None for c in data["candidates"])
    assert data["advice"]["base_unit"] in (1, 2) and "estimates" in data["advice"]["why"]
    assert "cannot be told in advance" in done.stderr
    assert f"exact figures n/a: {said}" in prose(cli(*args).stdout)


@pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX pseudo-terminal")
def test_progress_is_a_bar_with_rate_on_a_terminal_and_nothing_in_a_pipe(cli):
    import fcntl
    import os
    import struct
    import subprocess
    import termios

    pytest.importorskip("tqdm")
    args = ("advise", "--units", "1,2,5", "--seed", 2)
    main, terminal = os.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 70, 0, 0))  # a narrow terminal
    try:
        child = subprocess.Popen(cli.argv(args), cwd=cli.cwd, env=cli.env,
                                 stdout=subprocess.PIPE, stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the child closed its end
                break
            if not chunk:
                break
            shown += chunk
        out, _ = child.communicate(timeout=600)
    finally:
        os.close(main)
    assert child.returncode == 0 and b"Advice:" in out
    bar = shown.decode(errors="replace")
    assert "base unit 5 (3/3)" in bar and "session/s" in bar  # names the candidate, shows the rate
    drawn = [line for line in bar.replace("\r", "\n").splitlines() if "session" in line]
    assert drawn and all(len(line) <= 70 for line in drawn)  # fits the terminal
    piped = cli(*args)
    assert piped.stderr == ""  # no bar and no counter in a pipe


@needs_engine
def test_a_long_run_of_estimates_is_announced_from_the_exact_expected_spins(cli):
    from trevalle_sim.figures import exact

    # A slow machine, made by slowing the speed the command assumes.
    preamble = "import trevalle_sim.commands.advise as a; a.SPINS_PER_SECOND = 1e4"
    done = cli("advise", "--balance", 50, "--goal", 10, "--max-loss", 30, "--units", "1,2", "--seed", 1, "--json",
               preamble=preamble)
    assert done.returncode == 0, done.stderr
    spins = 10000 * sum(exact.solve(base_unit=u, initial_balance=50, goal=10, max_loss=30, rule="Conservative",
                                    max_dozen=1000)["expected_spins"] for u in (1, 2))
    assert done.stderr.startswith(f"note: the module's estimates will draw about {spins:.3g} spins")
    quiet = cli("advise", "--balance", 50, "--goal", 10, "--max-loss", 30, "--units", "1,2", "--seed", 1, "--json")
    assert "note:" not in quiet.stderr
