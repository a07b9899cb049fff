"""The project's Python passes ruff with the configuration in pyproject.toml."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_ruff_finds_nothing_in_the_package_the_tests_and_the_benchmarks(tmp_path):
    if importlib.util.find_spec("ruff") is None:
        pytest.skip("ruff is not installed (the test extra brings it)")
    done = subprocess.run([sys.executable, "-m", "ruff", "check", "--no-cache", "trevalle_sim", "tests", "bench"],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
