"""Types of the exact engine (a C++ extension module): the figures of a
Trevalle session, solved from its Markov chain rather than sampled.

The functions' own docstrings tell what each argument means;
tests/test_exact_stub.py holds the answers' types against FIGURES and the
parameters against the functions.
"""

from collections.abc import Callable
from typing import Any, Literal, TypedDict

_Rule = Literal["estimate", "Conservative", "Agressive"]
_Wheel = Literal["european", "american"]
_Method = Literal["auto", "full", "cycles"]

class Figures(TypedDict):
    """What solve() gives (a type for checkers only): FIGURES names each key, its kind and meaning."""
    p_goal: float
    p_loss_limit: float
    p_table_limit: float
    expected_final_balance: float
    expected_net: float
    expected_staked: float
    expected_spins: float
    expected_final_balance_given_goal: float | None
    expected_final_balance_given_failure: float | None
    spins_median: int | None
    spins_p90: int | None
    spins_p99: int | None
    largest_stake_p50: float | None
    largest_stake_p90: float | None
    largest_stake_p99: float | None
    largest_stake_max: float | None
    losing_run_p99: int | None
    states: int
    wald_residual: float

class Distribution(TypedDict):
    """What distribution() gives (a type for checkers only)."""
    net: list[float]
    probability: list[float]

class Flat(TypedDict):
    """What flat() gives (a type for checkers only)."""
    p_goal: float
    p_loss_limit: float
    p_table_limit: float
    expected_net: float
    expected_spins: float
    states: int

_Bet = Literal["even", "dozen", "six_line", "corner", "street", "split", "straight"]

class Best(TypedDict):
    """What best() gives (a type for checkers only)."""
    p_goal: float
    expected_net: float
    expected_spins: float
    expected_staked: float
    grid: float
    rounds: int
    moves: list[tuple[float, _Bet, float]]

class Size(TypedDict):
    """What estimate_size() gives (a type for checkers only)."""
    states: int
    bytes: int
    work: int
    seconds: float
    threads: int

class BestSize(TypedDict):
    """What best_size() gives (a type for checkers only)."""
    steps: int
    bytes: int
    work: int
    seconds: float
    threads: int

class Sizes(TypedDict):
    """What _sizes() gives (a type for checkers only)."""
    held: int
    recorded: int
    metered: int
    work: int

class SettingTooLarge(ValueError):
    states: int
    bytes: int
    budget: int | None
    available: int | None
    out_of_memory: bool

_Progress = Callable[[int], object]

__version__: str
__test__: dict[str, Any]
DEFAULT_MEMORY_SHARE: float
FIGURES: tuple[tuple[str, str, str], ...]
LENGTH_STATES_LIMIT: int
RULES: tuple[str, ...]
WHEELS: tuple[tuple[str, int, float], ...]
_SIZE_MODEL: dict[str, float]

def solve(*, base_unit: float, initial_balance: float, goal: float, max_loss: float, rule: _Rule = "estimate",
          wheel: _Wheel = "european", max_dozen: float | None = None, max_states: int | None = None,
          max_memory: int | None = None, progress: _Progress | None = None,
          threads: int | None = None, lengths: bool = True, stakes: bool = True,
          runs: bool = True) -> Figures: ...
def distribution(*, base_unit: float, initial_balance: float, goal: float, max_loss: float, rule: _Rule = "estimate",
                 wheel: _Wheel = "european", max_dozen: float | None = None,
                 max_states: int | None = None, max_memory: int | None = None,
                 progress: _Progress | None = None) -> Distribution: ...
def flat(*, base_unit: float, initial_balance: float, goal: float, max_loss: float, rule: _Rule = "estimate",
         wheel: _Wheel = "european", max_dozen: float | None = None, max_states: int | None = None,
         max_memory: int | None = None) -> Flat: ...
def best(*, initial_balance: float, goal: float, max_loss: float, max_stake: float | None = None, grid: float,
         wheel: _Wheel = "european", bets: list[_Bet] | None = None, max_memory: int | None = None,
         progress: _Progress | None = None) -> Best: ...
def best_size(*, initial_balance: float, goal: float, max_loss: float, max_stake: float | None = None, grid: float,
              wheel: _Wheel = "european", bets: list[_Bet] | None = None) -> BestSize: ...
def estimate_size(*, base_unit: float, initial_balance: float, goal: float, max_loss: float, rule: _Rule = "estimate",
                  wheel: _Wheel = "european", max_dozen: float | None = None, threads: int | None = None,
                  distribution: bool = False) -> Size: ...
def available_memory() -> int: ...
def interrupt_solves() -> None: ...
def _plain_copies(on: object, /) -> None: ...
def _solve_with(method: _Method, /, *, base_unit: float, initial_balance: float, goal: float, max_loss: float,
                rule: _Rule = "estimate", wheel: _Wheel = "european", max_dozen: float | None = None,
                max_states: int | None = None, max_memory: int | None = None,
                progress: _Progress | None = None, threads: int | None = None,
                lengths: bool = True, stakes: bool = True, runs: bool = True) -> Figures: ...
def _held_states(method: _Method, /, *, base_unit: float, initial_balance: float, goal: float, max_loss: float,
                 rule: _Rule = "estimate", wheel: _Wheel = "european", max_dozen: float | None = None,
                 max_states: int | None = None, max_memory: int | None = None,
                 progress: _Progress | None = None, threads: int | None = None,
                 lengths: bool = True, stakes: bool = True, runs: bool = True) -> int: ...
def _sizes(method: _Method, /, *, base_unit: float, initial_balance: float, goal: float, max_loss: float,
           rule: _Rule = "estimate", wheel: _Wheel = "european", max_dozen: float | None = None,
           max_states: int | None = None, max_memory: int | None = None,
           progress: _Progress | None = None, threads: int | None = None,
           lengths: bool = True, stakes: bool = True, runs: bool = True) -> Sizes: ...
