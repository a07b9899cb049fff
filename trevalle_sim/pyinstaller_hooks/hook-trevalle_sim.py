# What the `trevalle` command imports by name, where PyInstaller's analysis
# of a host's code cannot see it, so that a host that runs the command (or
# one of its parts) freezes with no option beyond its script:
# - the module of each command, which the parser imports by the name its row
#   in the command table gives (commands/__init__.py);
# - the libraries of the extras that commands import by name when they run
#   (`extras.require("pyarrow", ...)`), read from the package's own source so
#   that a new one needs no line here. A library not installed where the host
#   is frozen is left out with PyInstaller's warning: its command then tells
#   the missing extra in the bundle as it does anywhere.
import ast
import importlib.util
import pathlib

import trevalle_sim
from trevalle_sim.commands import COMMANDS


def _required_libraries(package: pathlib.Path) -> set[str]:
    names = set()
    for source in package.rglob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "require"
                    and node.args and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)):
                names.add(node.args[0].value)
    return names


_commands = {importlib.util.resolve_name(command.module, "trevalle_sim.commands") for command in COMMANDS}
hiddenimports = sorted(_commands | _required_libraries(pathlib.Path(trevalle_sim.__file__).parent))
