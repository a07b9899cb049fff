"""The build's configuration: which wheels cibuildwheel makes on each
platform, and the compiler flags CMake gives our targets."""
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(not (ROOT / "CMakeLists.txt").is_file(), reason="needs the source tree")


def clean_env() -> dict:
    # A CI job's own CIBW_* settings must not change what the project's configuration says.
    return {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}


@pytest.mark.parametrize("platform, identifiers", [
    ("linux", {"cp312-manylinux_x86_64", "cp312-manylinux_aarch64"}),
    ("windows", {"cp312-win_amd64"}),
    ("macos", {"cp312-macosx_x86_64", "cp312-macosx_arm64"}),
])
def test_cibuildwheel_builds_cpython_3_12_for_each_platform(platform, identifiers):
    if importlib.util.find_spec("cibuildwheel") is None:
        pytest.skip("cibuildwheel is not installed (the test extra brings it)")
    done = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform",
                           platform, str(ROOT)], cwd=ROOT, env=clean_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert set(done.stdout.split()) == identifiers


def tool(name: str) -> str:
    found = shutil.which(name, path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    if found is None:
        pytest.skip(f"no {name} here (the test extra brings it)")
    return found


@pytest.mark.skipif(os.name == "nt", reason="reads the flags from a Ninja build, which needs a GCC or Clang here")
@pytest.mark.parametrize("werror", ["OFF", "ON"])
def test_warnings_are_errors_only_when_a_developer_asks(tmp_path, werror):
    cmake, ninja = tool("cmake"), tool("ninja")
    done = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja",
                           f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DPython_EXECUTABLE={sys.executable}",
                           "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", f"-DTREVALLE_WARNINGS_AS_ERRORS={werror}"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    # Every source compiled is ours, in this tree.
    ours = [c for c in commands if pathlib.Path(c["file"]).resolve().is_relative_to(ROOT)]
    assert len(ours) == len(commands)
    assert {pathlib.Path(c["file"]).parent.name for c in ours} == {"frame", "strategy", "installer", "analysis"}
    for c in ours:
        flags = c["command"].split()
        assert "-Wall" in flags and "-Wextra" in flags
        assert ("-Werror" in flags) == (werror == "ON"), c["file"]


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="reads an ELF shared object's dynamic symbols with nm")
@pytest.mark.parametrize("module", ["Trevalle", "Add_strategy_Trevalle", "trevalle_exact"])
def test_each_shared_object_exports_only_its_init(module):
    path = importlib.util.find_spec(module).origin
    listed = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in listed.stdout.splitlines()] == [f"PyInit_{module}"]
