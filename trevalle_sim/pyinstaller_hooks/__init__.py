"""PyInstaller hooks for the two extension modules, `Trevalle` and
`Add_strategy_Trevalle`, and for the `trevalle` command's package (what its
command table and its extras import by name, hook-trevalle_sim.py).

The modules import what they need from C at start-up, where PyInstaller's
analysis of a host's code cannot see it; a bundle without those modules
fails at `import Trevalle` with ModuleNotFoundError. The hooks here name
them, and the project's `pyinstaller40` entry point points PyInstaller at
this folder, so that freezing a host that imports the two modules needs no
extra option.
"""
import os


def get_hook_dirs() -> list[str]:
    """The folders PyInstaller searches for our hooks (the `hook-dirs` entry point)."""
    return [os.path.dirname(__file__)]
