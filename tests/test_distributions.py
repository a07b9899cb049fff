"""The sdist and the wheel built from this source tree: their metadata, what
the wheel holds, and the wheel installed alone in a fresh environment, as a
host installs it: the modules run with nothing else, a type checker finds
their stubs, and a command that needs an extra says which one."""
import email
import email.policy
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import venv
import zipfile

import pytest

import trevalle_sim

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_STUBS = pathlib.Path(__file__).with_name("host_stubs")
MODULES = ("Trevalle", "Add_strategy_Trevalle")

pytestmark = pytest.mark.skipif(not (ROOT / "CMakeLists.txt").is_file(), reason="needs the source tree")


def need(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (the test extra brings it)")


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    """(sdist, wheel) built from the source tree, the wheel from the sdist."""
    need("build")
    out = tmp_path_factory.mktemp("dist")
    env = {k: v for k, v in os.environ.items() if k != "TREVALLE_FROM_ADDR_DEFAULT"}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    done = subprocess.run([sys.executable, "-m", "build", "--outdir", str(out), str(ROOT)], env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        return email.message_from_bytes(archive.read(name), policy=email.policy.compat32)


def test_twine_finds_nothing_wrong_with_either(dists):
    need("twine")
    done = subprocess.run([sys.executable, "-m", "twine", "check", "--strict", *map(str, dists)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count("PASSED") == 2


def test_one_version_everywhere(dists):
    sdist, wheel = dists
    version = trevalle_sim.__version__
    assert wheel_metadata(wheel)["Version"] == version
    assert sdist.name == f"trevalle-{version}.tar.gz"
    newest = re.search(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(), re.MULTILINE)
    assert newest and newest.group(1) == version


def test_the_metadata_asks_for_nothing_at_run_time_and_describes_the_project(dists):
    meta = wheel_metadata(dists[1])
    # Every requirement belongs to an extra: the base install pulls nothing.
    assert all("extra ==" in req for req in meta.get_all("Requires-Dist", []))
    assert set(meta.get_all("Provides-Extra")) >= {"cli", "sweep", "test"}
    classifiers = meta.get_all("Classifier")
    for wanted in ("Programming Language :: Python :: 3.12", "Operating System :: Microsoft :: Windows",
                   "Typing :: Typed"):
        assert wanted in classifiers
    assert {url.split(",")[0] for url in meta.get_all("Project-URL")} >= {"Homepage", "Source", "Changelog"}
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# Trevalle")


def test_the_wheel_holds_the_modules_their_stubs_and_the_freezer_hooks(dists):
    with zipfile.ZipFile(dists[1]) as archive:
        names = set(archive.namelist())
        for module in MODULES:
            assert [n for n in names if re.fullmatch(rf"{module}\.[^/]*\.(so|pyd)", n)], names
            source = (ROOT / "stubs" / f"{module}.pyi").read_bytes()
            assert archive.read(f"{module}.pyi") == source
            assert archive.read(f"{module}-stubs/__init__.pyi") == source
            assert f"trevalle_sim/pyinstaller_hooks/hook-{module}.py" in names
        assert "trevalle_sim/py.typed" in names  # the package's own annotations count for its users
        (entry_points,) = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
        text = archive.read(entry_points).decode()
    assert "[pyinstaller40]\nhook-dirs = trevalle_sim.pyinstaller_hooks:get_hook_dirs" in text


def test_the_sdist_carries_the_stubs_and_the_changelog(dists):
    with tarfile.open(dists[0]) as archive:
        names = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
    assert {"stubs/Trevalle.pyi", "stubs/Add_strategy_Trevalle.pyi", "CHANGELOG.md", "README.md"} <= names


# -- the wheel alone in a fresh environment -------------------------------------
@pytest.fixture(scope="module")
def lean(dists, tmp_path_factory):
    """The Python of a new virtual environment holding the wheel and nothing
    else (pip resolves its requirements from no index: any would fail)."""
    folder = tmp_path_factory.mktemp("lean")
    venv.create(folder, with_pip=False)
    python = folder / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    done = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index",
                           str(dists[1])], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return python


def run_lean(lean, tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = str(HOST_STUBS)  # the host's modules, which a host brings itself
    env["HOME"] = env["APPDATA"] = env["XDG_DATA_HOME"] = str(tmp_path)
    return subprocess.run([str(lean), *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)


def test_the_modules_run_with_nothing_but_the_interpreter(lean, tmp_path):
    done = run_lean(lean, tmp_path, "-c", """if True:
        import importlib.util, sys
        import Add_strategy_Trevalle, Trevalle
        print(Trevalle.Trevalle_Percentage(1, 100, 10, 50))
        print(sorted(m for m in ("matplotlib", "numpy", "tqdm", "pyarrow") if importlib.util.find_spec(m)))
        """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "[]"
    assert 0.0 < float(lines[-2]) < 100.0


def test_a_command_without_its_extra_says_which_extra_to_install(lean, tmp_path):
    done = run_lean(lean, tmp_path, "-m", "trevalle_sim", "history", "--db", str(tmp_path / "none.sqlite3"))
    assert done.returncode == 0 and "no sessions stored yet" in done.stdout, done.stderr
    done = run_lean(lean, tmp_path, "-m", "trevalle_sim", "play", "--base-unit", "1", "--balance", "100",
                    "--goal", "10", "--max-loss", "50", "--seed", "3", "--data-dir", str(tmp_path / "data"))
    # Whether play stops or goes on without its chart, it names the library
    # and the extra that brings it, in a line of its own and not in a traceback.
    said = done.stdout + done.stderr
    assert "Traceback" not in said, said
    assert [line for line in said.splitlines() if "matplotlib" in line and "'cli' extra" in line], said


def test_a_type_checker_finds_the_installed_stubs(lean, tmp_path):
    need("mypy")
    user = tmp_path / "user.py"
    user.write_text(
        "import Add_strategy_Trevalle\nimport Trevalle\n\n"
        "reveal_type(Trevalle.Trevalle_Optimal_Base_Unit('c', 't', 'EUR', 100, 10, 50))\n"
        "reveal_type(Add_strategy_Trevalle.base_path)\n"
        "Trevalle.get_dozen(result=7)\n"
    )
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", str(lean), "--cache-dir",
                           str(tmp_path / "cache"), str(user)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    out = done.stdout
    # (mypy spells builtins with or without their module, by version)
    assert re.search(r'user.py:4: note: Revealed type is "tuple\[Any, (builtins\.)?float\]"', out), out
    assert re.search(r'user.py:5: note: Revealed type is "(builtins\.)?str"', out), out
    assert 'Unexpected keyword argument "result" for "get_dozen"' in out, out
    assert "import-not-found" not in out and "import-untyped" not in out, out
