"""The installer's functions against random files: the same bytes written and
the same message printed as the plain Python functions in plain_python/installer.py."""
import contextlib
import io
import random

import pytest

import Add_strategy_Trevalle as installer
from plain_python import installer as plain_installer

PIECES = ["A", "B", "xx", "<div>", "</div>", "{", "}", "<div class='a'>", " ", "abc", "<divider>",
          "\n", "\r\n", "\r", "mark", "Ab"]
INSERTIONS = ["add_code_after_line", "add_code_after_two_lines", "add_code_after_three_lines"]
REMOVALS = ["delete_blocks_from_html_file", "delete_blocks_from_js_file"]


def outcome(function, path, text, args):
    path.write_bytes(text.encode())
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        function(str(path), *args)
    return path.read_bytes(), printed.getvalue()


@pytest.mark.parametrize("trial", range(300))
def test_same_output_as_the_plain_functions(tmp_path, trial):
    rng = random.Random(trial)
    text = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 40)))
    name = rng.choice(INSERTIONS + REMOVALS)
    if name in INSERTIONS:
        args = (rng.choice(["\nCODE\n", "CODE", ""]), rng.choice(["A", "B", "xx", "abc", "A ", "", "zz"]))
    else:
        args = (rng.choice([["mark"], ["A", "B"], [], [""], ["xx", "zz"]]),)
    ours = outcome(getattr(installer, name), tmp_path / "ours.txt", text, args)
    plain = outcome(getattr(plain_installer, name), tmp_path / "plain.txt", text, args)
    assert ours == plain
