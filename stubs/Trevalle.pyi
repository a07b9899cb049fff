"""Types of the Trevalle strategy module (a C++ extension module).

Money amounts (base unit, balances, goal, loss limit) are ints or floats, as
the host passes them. The host's identifiers of casino, table and currency,
and its version value, are passed through to the host unchanged.
"""

import json as json
import os as os
import time as time
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime as datetime
from types import ModuleType
from typing import Any, Literal

# The host's modules, imported at start-up.
Wheelkeep: ModuleType
Ratiomill: ModuleType
Trendpane: ModuleType

__test__: dict[str, Any]

def read_data_from_file(file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /) -> Any: ...
def process_data(data: Mapping[str, Any], /) -> Any: ...
def get_dozen(result: float, /) -> Literal[0, 1, 2, 3]: ...
def last_two_hit(lst: Sequence[int], /) -> list[int]: ...
def first_two_dozens(results: Iterable[float], /) -> list[int]: ...
def FTW_Dozens(casino: Any, table: Any) -> tuple[list[Any], list[int]]: ...
def Trevalle_Strategy(
    casino: Any,
    table: Any,
    currency: Any,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: Any,
    to_addr: Any,
    version: Any,
    liveStats: object,
) -> None: ...
def Trevalle_Simulator(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> Literal["yes", "no"]: ...
def Trevalle_Percentage(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> float: ...
def Trevalle_Optimal_Base_Unit(
    casino: Any, table: Any, currency: Any, initial_balance: float, goal: float, max_loss: float
) -> tuple[Any, float]: ...
