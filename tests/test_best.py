"""The engine's best(): the best any betting can do, against the closed
form of bold play on even chances, against every policy of tiny settings,
and its own policy checked for optimality by a search that a policy short
of the best fails."""
import itertools
from fractions import Fraction

import numpy as np
import pytest

import trevalle_exact

BETS = {"even": (18, 1), "dozen": (12, 2), "six_line": (6, 5), "corner": (4, 8), "street": (3, 11),
        "split": (2, 17), "straight": (1, 35)}
POCKETS = {"european": 37, "american": 38}


def bold_play(goal: int, loss: int, pockets: int) -> Fraction:
    """Bold play on an even chance from the start, in grid steps: stake all
    that the loss limit allows or what reaches the goal in one win,
    whichever is less. From a fortune f of T = goal + loss, a win doubles
    it (or reaches T), so the chance follows the orbit of f -> 2f mod T,
    solved exactly once the orbit comes back to a fortune it passed."""
    p = Fraction(18, pockets)
    total = goal + loss
    f, offset, scale, seen = loss, Fraction(0), Fraction(1), {}
    # Q(start) = offset + scale * Q(f) along the way.
    while True:
        if f in seen:
            a, b = seen[f]  # Q(start) = a + b Q(f) and = offset + scale Q(f)
            q_f = (offset - a) / (b - scale)
            return a + b * q_f
        seen[f] = (offset, scale)
        if 2 * f == total:
            return offset + scale * p
        if 2 * f < total:
            scale *= p
            f = 2 * f
        else:
            offset += scale * p
            scale *= 1 - p
            f = 2 * f - total
        if f == 0:
            return offset


@pytest.mark.parametrize("wheel", ["european", "american"])
@pytest.mark.parametrize("balance, goal, max_loss, grid", [
    (200, 20, 100, 1), (200, 20, 100, 0.1), (100, 30, 70, 1), (50, 7, 13, 1), (1000, 100, 500, 5),
    (30, 29, 30, 1), (10, 1, 9, 0.5),
])
def test_even_chances_alone_give_bold_play(wheel, balance, goal, max_loss, grid):
    got = trevalle_exact.best(initial_balance=balance, goal=goal, max_loss=max_loss, grid=grid, wheel=wheel,
                              bets=["even"])
    want = bold_play(round(goal / grid), round(max_loss / grid), POCKETS[wheel])
    assert got["p_goal"] == pytest.approx(float(want), abs=1e-12)
    # Every bet loses the house edge of what it stakes.
    edge = (POCKETS[wheel] - 36) / POCKETS[wheel]
    assert got["expected_net"] == pytest.approx(-edge * got["expected_staked"], rel=1e-12)


def values_of(moves: dict[int, tuple[str, int]], goal: int, loss: int, pockets: int,
              staked: bool = False) -> np.ndarray:
    """The chance of the goal (or with `staked`, the stakes still to come)
    from each net result -loss .. goal - 1 under a policy {net: (bet,
    stake)}, by one linear solve."""
    n = goal + loss
    a, b = np.eye(n), np.zeros(n)
    for net, (bet, stake) in moves.items():
        i = net + loss
        hits, pays = BETS[bet]
        p = hits / pockets
        up = i + pays * stake
        if up >= n:
            b[i] += 0 if staked else p
        else:
            a[i, up] -= p
        a[i, i - stake] -= 1 - p
        b[i] += stake if staked else 0
    return np.linalg.solve(a, b)


def every_move(net: int, loss: int, limit: int, bets):
    """Every move the table allows at `net`, overshooting stakes included."""
    return [(bet, s) for bet in bets for s in range(1, min(net + loss, limit) + 1)]


def policy_of(answer, grid):
    return {round(net / grid): (bet, round(stake / grid)) for net, bet, stake in answer["moves"]}


def largest_gain(moves, goal, loss, limit, pockets, bets) -> float:
    """How much the best single change of move at one net result would gain
    on the policy's own chances: at most a rounding for an optimal policy."""
    v = values_of(moves, goal, loss, pockets)
    chance = lambda i: 1.0 if i >= goal + loss else v[i]  # noqa: E731
    gain = 0.0
    for net in range(-loss + 1, goal):
        i = net + loss
        for bet, s in every_move(net, loss, limit, bets):
            hits, pays = BETS[bet]
            p = hits / pockets
            gain = max(gain, p * chance(i + pays * s) + (1 - p) * chance(i - s) - v[i])
    return gain


TINY = [  # goal, loss limit, table limit in grid steps; wheel; bets
    (2, 3, 9, "european", list(BETS)),
    (3, 2, 9, "american", list(BETS)),
    (2, 4, 2, "european", ["even", "dozen", "street", "straight"]),
    (4, 3, 9, "european", ["even", "six_line"]),
]


@pytest.mark.parametrize("goal, loss, limit, wheel, bets", TINY)
def test_tiny_settings_equal_the_best_of_every_policy(goal, loss, limit, wheel, bets):
    pockets = POCKETS[wheel]
    nets = range(-loss + 1, goal)
    choices = [every_move(net, loss, limit, bets) for net in nets]
    policies = [dict(zip(nets, combination)) for combination in itertools.product(*choices)]
    chances = [values_of(policy, goal, loss, pockets)[loss] for policy in policies]
    best = max(chances)
    # Of the policies with that chance, the one that stakes least in all.
    least = min(values_of(policy, goal, loss, pockets, staked=True)[loss]
                for policy, chance in zip(policies, chances) if chance >= best - 1e-12)
    got = trevalle_exact.best(initial_balance=loss, goal=goal, max_loss=loss, max_stake=limit, grid=1, wheel=wheel,
                              bets=bets)
    assert got["p_goal"] == pytest.approx(best, abs=1e-12)
    assert got["expected_staked"] == pytest.approx(least, rel=1e-9)
    assert values_of(policy_of(got, 1), goal, loss, pockets)[loss] == pytest.approx(got["p_goal"], abs=1e-12)


def test_its_policy_is_optimal_and_bold_play_is_not():
    # At the defaults on a grid of 1: no change of move at any net result
    # gains beyond a rounding, while bold play on red (optimal on even
    # chances alone) is beaten once every bet is allowed.
    goal, loss, limit = 20, 100, 1000
    got = trevalle_exact.best(initial_balance=200, goal=goal, max_loss=loss, max_stake=limit, grid=1)
    moves = policy_of(got, 1)
    assert values_of(moves, goal, loss, 37)[loss] == pytest.approx(got["p_goal"], abs=1e-12)
    assert largest_gain(moves, goal, loss, limit, 37, list(BETS)) <= 1e-12
    bold = {net: ("even", min(goal - net, net + loss)) for net in range(-loss + 1, goal)}
    assert largest_gain(bold, goal, loss, limit, 37, list(BETS)) > 1e-4


@pytest.mark.parametrize("bets, percent", [
    (None, 82.41), (["even"], 81.95), (["six_line"], 82.26), (["dozen"], 82.22),
])
def test_the_defaults_on_a_grid_of_one(bets, percent):
    got = trevalle_exact.best(initial_balance=200, goal=20, max_loss=100, grid=1, bets=bets)
    assert round(100 * got["p_goal"], 2) == percent


def test_limits_and_refusals():
    # A table limit below the least stake that could reach the goal in one
    # win lowers the chance; a goal of 0 is reached at once.
    free = trevalle_exact.best(initial_balance=200, goal=20, max_loss=100, grid=1, bets=["even"])
    held = trevalle_exact.best(initial_balance=200, goal=20, max_loss=100, grid=1, bets=["even"], max_stake=5)
    assert held["p_goal"] < free["p_goal"]
    assert all(stake <= 5 for _, _, stake in held["moves"])
    assert trevalle_exact.best(initial_balance=200, goal=0, max_loss=100, grid=1)["p_goal"] == 1.0
    # The loss limit is at most the balance.
    assert trevalle_exact.best(initial_balance=50, goal=20, max_loss=100, grid=1)["moves"][0][0] == -49
    for arguments, message in [
        (dict(grid=0), "the grid must be an amount above 0"),
        (dict(grid=1e-4), "more than 10\\*\\*5 steps of the grid"),
        (dict(grid=1, bets=[]), "bets must be None or a non-empty list"),
        (dict(grid=1, bets=["red"]), "bets must be 'even'"),
    ]:
        with pytest.raises((ValueError, TypeError), match=message):
            trevalle_exact.best(initial_balance=200, goal=20, max_loss=100, **arguments)


def test_the_command_gives_the_engines_answer_and_the_policy_in_words(tmp_path):
    import json

    from cli_support import Command

    cli = Command(tmp_path)
    done = cli("best", "--bets", "even", "--grid", 1, "--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    engine = trevalle_exact.best(initial_balance=200, goal=20, max_loss=100, max_stake=1000, grid=1, bets=["even"])
    assert data["best"]["p_goal"] == engine["p_goal"]
    assert data["best"]["moves"][0] == {"net": -99.0, "bet": "even", "stake": 1.0}
    # Bold play from the start: 20 to reach the goal, then 40, then all the loss limit allows.
    assert data["best"]["policy"] == ("stake 20.00 on red; after a loss, 40.00 on red; after 2 losses, 40.00 on"
                                      " red; after 3 losses, the loss limit ends the session")
    text = cli("best").stdout
    assert "chance of reaching the goal" in text and "The optimal policy: stake " in text
    rows = cli("best", "--bets", "even", "--grid", 1, "--csv").stdout.splitlines()
    assert rows[0] == "net,bet,stake" and len(rows) == 1 + len(data["best"]["moves"])
    assert rows[1] == "-99.0,even,1.0"
    refused = cli("best", "--bets", "red")
    assert refused.returncode == 2 and "expected bets among even, dozen" in refused.stderr


def test_its_forecast_and_its_memory_budget():
    setting = dict(initial_balance=200, goal=20, max_loss=100, grid=0.1)
    size = trevalle_exact.best_size(**setting)
    assert size["steps"] == 1200 and size["threads"] == 1
    # The moves and three tables of values, one entry per net result.
    assert 1200 * 40 <= size["bytes"] <= 1200 * 64
    told = []
    trevalle_exact.best(**setting, progress=told.append)
    # The moves weighed, as the progress is told them, within a third of the forecast.
    assert told and told == sorted(told)
    assert 0.67 * size["work"] <= told[-1] <= 1.33 * size["work"], (told[-1], size["work"])
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.best(**setting, max_memory=size["bytes"] - 1)
    error = refused.value
    assert (error.bytes, error.budget, error.states, error.out_of_memory) == (size["bytes"], size["bytes"] - 1,
                                                                             1200, False)
    assert "needs about 1200 net results" in str(error) and f"max_memory={size['bytes'] - 1}" in str(error)
    assert trevalle_exact.best(**setting, max_memory=size["bytes"])["p_goal"] > 0
    with pytest.raises(ValueError, match="more than 10\\*\\*5 steps"):
        trevalle_exact.best_size(**{**setting, "grid": 1e-4})


def test_the_command_refuses_what_passes_its_memory_budget_in_one_line(tmp_path):
    from cli_support import Command

    done = Command(tmp_path)("best", "--max-memory", "10kB")
    assert done.returncode == 1 and done.stdout == "", done.stderr
    assert done.stderr.strip() == "trevalle: the best play's solve needs about 48 kB of memory, above --max-memory 10 kB"
