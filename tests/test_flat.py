"""Flat betting (the engine's flat()) against the gambler's ruin of its
step: a spin moves the balance one base unit up (both dozens staked, one
wins) or two down, so the chance of the goal and the expected spins solve
V(n) = p V(n+1) + q V(n-2), whose roots give them in closed form."""
import numpy as np
import pytest

import trevalle_exact


def gamblers_ruin(up_steps: int, down_room: int, p: float) -> tuple[float, float]:
    """From 0, playing while -down_room + 2 <= n < up_steps (a loss of two
    must stay within the loss limit): the chance of reaching up_steps and
    the expected spins, from V(n) = A + B z1^n + C z2^n (plus -n / (p - 2q)
    for the spins), z the roots other than 1 of p z^3 - z^2 + q = 0, fitted
    to the three ends: n = up_steps, and the two below the lowest that plays."""
    q = 1 - p
    root = np.sqrt((1 - p) * (1 + 3 * p))
    z1, z2 = (1 - p + root) / (2 * p), (1 - p - root) / (2 * p)
    ends = [up_steps, -down_room + 1, -down_room]
    basis = np.array([[1.0, z1**n, z2**n] for n in ends])
    chance = np.linalg.solve(basis, [1.0, 0.0, 0.0])
    drift = p - 2 * q
    spins = np.linalg.solve(basis, [n / drift for n in ends])  # D(n) = -n / drift + ...; D = 0 at the ends
    at = np.array([1.0, 1.0, 1.0])  # the basis at n = 0
    return float(at @ chance), float(at @ spins)


@pytest.mark.parametrize("wheel, pockets", [("european", 37), ("american", 38)])
@pytest.mark.parametrize("base_unit, balance, goal, max_loss", [
    (10, 200, 20, 100), (5, 200, 20, 100), (1, 100, 10, 50), (2.5, 100, 25, 60), (0.5, 20, 3, 10),
])
def test_flat_is_the_gamblers_ruin_of_its_step(wheel, pockets, base_unit, balance, goal, max_loss):
    got = trevalle_exact.flat(base_unit=base_unit, initial_balance=balance, goal=goal, max_loss=max_loss,
                              rule="Conservative", wheel=wheel, max_dozen=1000)
    chance, spins = gamblers_ruin(round(goal / base_unit), round(max_loss / base_unit), 24 / pockets)
    assert got["p_goal"] == pytest.approx(chance, rel=1e-9)
    assert got["p_loss_limit"] == pytest.approx(1 - chance, rel=1e-9)
    assert got["expected_spins"] == pytest.approx(spins, rel=1e-9)
    # Wald: the session loses the house edge of all it stakes, 2 units a spin.
    edge = (pockets - 36) / pockets
    assert got["expected_net"] == pytest.approx(-edge * 2 * base_unit * spins, rel=1e-9)


def test_the_table_limit_and_the_first_stake():
    # Half the stake above the table limit: no spin at all.
    held = trevalle_exact.flat(base_unit=10, initial_balance=200, goal=20, max_loss=100, rule="Conservative",
                               max_dozen=5)
    assert (held["p_table_limit"], held["expected_spins"], held["states"]) == (1.0, 0.0, 0)
    # The simulator's rule has no table limit; a first stake above the loss
    # limit ends the session at once.
    assert trevalle_exact.flat(base_unit=10, initial_balance=200, goal=20, max_loss=100, max_dozen=5)["p_goal"] > 0
    assert trevalle_exact.flat(base_unit=10, initial_balance=200, goal=20, max_loss=15)["p_loss_limit"] == 1.0
    # 10 a dozen at the defaults, as an independent linear solve gives it.
    ten = trevalle_exact.flat(base_unit=10, initial_balance=200, goal=20, max_loss=100, rule="Conservative",
                              max_dozen=1000)
    assert round(100 * ten["p_goal"], 2) == 77.68
    with pytest.raises(trevalle_exact.SettingTooLarge):
        trevalle_exact.flat(base_unit=0.01, initial_balance=200, goal=20, max_loss=100, max_states=100)


def test_its_memory_is_held_to_the_budget():
    setting = dict(base_unit=0.5, initial_balance=1000, goal=100, max_loss=500)
    whole = trevalle_exact.flat(**setting)
    assert trevalle_exact.flat(**setting, max_memory=10**9) == whole
    # Its balances and their band are counted as they grow.
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.flat(**setting, max_memory=20_000)
    error = refused.value
    assert error.budget == 20_000 and 20_000 < error.bytes and not error.out_of_memory
    assert 0 < error.states <= whole["states"] + 2
    assert "balances" in str(error) and "max_memory=20000" in str(error)
