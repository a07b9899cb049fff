"""What the sweep's tests share: the environment of child processes, the
expected rows of a grid, and reading an output folder back."""
import csv
import importlib.util
import os
import pathlib
import time

import pyarrow.parquet as pq

import trevalle_sim
from trevalle_sim.sweep.points import solve_batch
from trevalle_sim.sweep.run import exact_engine
from trevalle_sim.sweep.store import COLUMNS, SETTINGS, csv_bytes

TESTS = pathlib.Path(__file__).parent


def child_env() -> dict:
    """Environment for child interpreters (commands, Dask workers): our package,
    the extension modules as this interpreter found them, and this folder."""
    roots = {os.path.dirname(os.path.dirname(trevalle_sim.__file__)), str(TESTS)}
    for name in ("Trevalle", "trevalle_exact"):
        spec = importlib.util.find_spec(name)
        if spec is not None and spec.origin:
            roots.add(os.path.dirname(spec.origin))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join(sorted(roots))
    return env


def expected_lines(grid) -> list[bytes]:
    """The CSV lines of every point of `grid`, solved one by one in this process, sorted."""
    rows = solve_batch(exact_engine(), grid, list(range(len(grid))))
    return sorted(csv_bytes(rows).splitlines())


def csv_lines(folder, name: str = "results.csv") -> list[bytes]:
    """The data lines of the folder's CSV `name`, sorted, after checking its header."""
    data = (pathlib.Path(folder) / name).read_bytes()
    header, *lines = data.splitlines()
    assert header.decode() == ",".join(COLUMNS)
    return sorted(lines)


def csv_rows(folder, name: str = "results.csv") -> list[dict]:
    with open(pathlib.Path(folder) / name, newline="", encoding="utf-8") as file:
        return list(csv.DictReader(file))


def parquet_lines(folder) -> list[bytes]:
    """The Parquet table's rows written as CSV lines, sorted: comparable with csv_lines."""
    table = pq.read_table(pathlib.Path(folder) / "results.parquet")
    assert table.column_names == list(COLUMNS)
    rows = [tuple(row[name] for name in COLUMNS) for row in table.to_pylist()]
    return sorted(csv_bytes(_as_written(rows)).splitlines())


def _as_written(rows):
    # Parquet keeps the settings as floats; the CSV writes whole numbers bare.
    n = len(SETTINGS)
    return [(*[int(v) if isinstance(v, float) and v.is_integer() else v for v in row[:n]], *row[n:])
            for row in rows]


def committed(folder) -> int:
    path = pathlib.Path(folder) / "commits.log"
    return path.read_bytes().count(b"\n") if path.exists() else 0


def wait_for(condition, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
