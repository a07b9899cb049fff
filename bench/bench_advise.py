"""Wall time of `trevalle advise` with its defaults against the time of
importing the command's module, both as fresh child interpreters taken side
by side in the same run.

    PYTHONPATH=build/rel:. python bench/bench_advise.py --runs 9

Prints the median of each and their ratio.
"""
from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

IMPORT = [sys.executable, "-c", "import trevalle_sim.cli"]
ADVISE = [sys.executable, "-m", "trevalle_sim", "advise", "--seed", "1"]


def wall(command: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=os.environ)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    runs = parser.parse_args().runs
    wall(ADVISE)  # warm the file cache
    imports, advises = [], []
    for _ in range(runs):
        imports.append(wall(IMPORT))
        advises.append(wall(ADVISE))
    base, advise = statistics.median(imports), statistics.median(advises)
    print(f"import trevalle_sim.cli: {base * 1000:.1f} ms (median of {runs})")
    print(f"trevalle advise (defaults, --seed 1): {advise * 1000:.1f} ms")
    print(f"ratio: {advise / base:.2f}x (target <= 3x)")


if __name__ == "__main__":
    main()
