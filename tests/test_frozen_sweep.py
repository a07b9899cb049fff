"""A host frozen with PyInstaller that runs `trevalle sweep` through
trevalle_sim.cli.main: each worker of the sweep's local pool starts the
host's executable again, and main() must hand such a start to
multiprocessing instead of running the host's command in it once more
(which broke the pool until every point was recorded failed)."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.frozen

HOST = """\
import sys

from trevalle_sim.cli import main

sys.exit(main(["sweep", "--balance", "60", "--goals", "2:10:2", "--max-losses", "4:20:4", "--units", "1,2",
               "--workers", "2", "--out", sys.argv[1]]))
"""


def test_a_frozen_host_sweeps_on_its_local_pool(tmp_path):
    for module in ("PyInstaller", "pyarrow", "matplotlib"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed (the test extra brings it)")
    (tmp_path / "host.py").write_text(HOST)
    # The sweep's modules are imported inside its command, its libraries
    # behind the extras check: named here for PyInstaller to bundle them.
    built = subprocess.run(
        [sys.executable, "-m", "PyInstaller", "--noconfirm", "--onedir", "--name", "host",
         "--distpath", str(tmp_path / "dist"), "--workpath", str(tmp_path / "work"), "--specpath", str(tmp_path),
         "--collect-submodules", "trevalle_sim", "--hidden-import", "pyarrow", "--hidden-import", "matplotlib",
         "--hidden-import", "trevalle_exact", str(tmp_path / "host.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr[-3000:]

    executable = tmp_path / "dist" / "host" / ("host.exe" if os.name == "nt" else "host")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = subprocess.run([str(executable), str(tmp_path / "out")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = re.search(r"100 of 100 points in .*: (\d+) solved, (\d+) unplayable, 0 refused as too large,"
                        r" 0 failed", done.stdout)
    assert summary and int(summary[1]) + int(summary[2]) == 100, done.stdout
    assert "started again" not in done.stdout
