"""The C and C++ sources stay as the committed .clang-format lays them out,
checked with the clang-format release pinned in the test extra (its version
decides the layout, so every machine judges alike)."""
import pathlib
import subprocess

import clang_format
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("frame", "strategy", "installer", "analysis", "bench")
SUFFIXES = {".c", ".cpp", ".h", ".hpp"}


def sources() -> list[pathlib.Path]:
    return sorted(path for folder in FOLDERS for path in (ROOT / folder).rglob("*")
                  if path.suffix in SUFFIXES and "build" not in path.relative_to(ROOT).parts)


def test_sources_are_laid_out_by_the_committed_format():
    if not (ROOT / ".clang-format").is_file():
        pytest.skip("needs the repository's checkout")
    files = sources()
    assert len(files) > 10, files  # the folders above hold the modules' sources
    done = subprocess.run(
        [clang_format.get_executable("clang-format"), "--dry-run", "-Werror", "--style=file",
         *map(str, files)],
        capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, (
        "not laid out by .clang-format (run clang-format -i on these files):\n" + done.stderr[-6000:])
