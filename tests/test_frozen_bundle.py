"""A host frozen with PyInstaller in one-folder mode: our hook bundles what
the two modules import at start-up, and the installer edits the page that
the bundle carries.

The host here imports only the strategy and the installer (not even its own
modules), so every module the strategy needs reaches the bundle through the
hook alone. Frozen without the hook, the same host fails at `import Trevalle`
with ModuleNotFoundError."""
import importlib.metadata
import importlib.util
import os
import subprocess
import sys

import pytest

import Trevalle
import trevalle_sim.pyinstaller_hooks

pytestmark = pytest.mark.frozen

INDENT = " " * 44
ANCHOR = f'{INDENT}<option value="Velmora">Velmora</option> \n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\n'
PAGE = '<select id="strategy">\n' + ANCHOR + f'{INDENT}<option value="Quill">Quill</option>\n</select>\n'

HOST = """\
import sys

import Add_strategy_Trevalle
import Trevalle

print("base_path", Add_strategy_Trevalle.base_path)
print("bundle", sys._MEIPASS)
print("estimate", Trevalle.Trevalle_Percentage(1, 100, 10, 50))
"""

# The host's own modules, as small as the estimate allows.
HOST_MODULES = {
    "Wheelkeep.py": '"""Table automation (not used by an estimate)."""\n',
    "Ratiomill.py": "import random\n\n\ndef spin_wheel():\n    return random.randint(0, 36)\n",
    "Trendpane.py": '"""Statistics window (not used by an estimate)."""\n',
}


def hooks_from_entry_point() -> bool:
    """Whether PyInstaller finds our hooks by itself: the project is
    installed and its `pyinstaller40` entry point registered."""
    return any(ep.value.startswith("trevalle_sim.pyinstaller_hooks")
               for ep in importlib.metadata.entry_points(group="pyinstaller40"))


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    """The frozen host's folder, built once for the tests below."""
    if importlib.util.find_spec("PyInstaller") is None:
        pytest.skip("PyInstaller is not installed (the test extra brings it)")
    installer = importlib.util.find_spec("Add_strategy_Trevalle")
    if installer is None or not installer.origin:
        pytest.skip("the installer module is not built")
    root = tmp_path_factory.mktemp("frozen")
    source = root / "host"
    source.mkdir()
    (source / "host.py").write_text(HOST)
    for name, text in HOST_MODULES.items():
        (source / name).write_text(text)
    (source / "index.html").write_bytes(PAGE.encode())

    command = [sys.executable, "-m", "PyInstaller", "--noconfirm", "--onedir", "--name", "host",
               "--distpath", str(root / "dist"), "--workpath", str(root / "work"), "--specpath", str(root),
               "--add-data", f"{source / 'index.html'}{os.pathsep}.",
               "--paths", os.path.dirname(Trevalle.__file__), "--paths", os.path.dirname(installer.origin)]
    if not hooks_from_entry_point():
        # Not installed (a development build): the same hooks, named by hand.
        command += ["--additional-hooks-dir", *trevalle_sim.pyinstaller_hooks.get_hook_dirs()]
    built = subprocess.run(command + [str(source / "host.py")], cwd=root, capture_output=True, text=True,
                           timeout=600)
    assert built.returncode == 0, built.stderr[-3000:]
    return root / "dist" / "host"


def run_host(bundle) -> dict:
    executable = bundle / ("host.exe" if os.name == "nt" else "host")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = subprocess.run([str(executable)], cwd=bundle.parent, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # The estimate's wait message, then the host's three lines; the
    # installation itself printed nothing.
    assert lines[2] == "Please wait while calculating the probability ..." and len(lines) == 4, lines
    return dict(line.split(" ", 1) for line in lines[:2] + lines[3:])


def test_the_frozen_host_runs_twice_and_its_page_gets_the_option_once(bundle):
    for _ in range(2):
        shown = run_host(bundle)
        assert 0.0 < float(shown["estimate"]) < 100.0
        # PyInstaller 6 keeps a one-folder bundle's files in _internal/, and
        # that is the base path: the page there is the one the installer edits.
        assert shown["base_path"] == shown["bundle"]
        assert os.path.samefile(shown["base_path"], bundle / "_internal")
    page = (bundle / "_internal" / "index.html").read_bytes().decode()
    assert page.replace("\r\n", "\n") == PAGE.replace(ANCHOR, ANCHOR + ENTRY)
    # The page the bundle was built from is not touched.
    assert (bundle.parent.parent / "host" / "index.html").read_bytes() == PAGE.encode()
