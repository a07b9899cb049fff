"""Where the simulated host keeps its files unless told otherwise: a folder
`trevalle` in the user's data folder."""
from __future__ import annotations

import os
import sys

APP_FOLDER = "trevalle"


def user_data_folder() -> str:
    """The per-user data folder of this system: APPDATA on Windows,
    ~/Library/Application Support on macOS, XDG_DATA_HOME (or
    ~/.local/share) elsewhere."""
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.join(os.path.expanduser("~"), "AppData", "Roaming")
    elif sys.platform == "darwin":
        base = os.path.join(os.path.expanduser("~"), "Library", "Application Support")
    else:
        base = os.environ.get("XDG_DATA_HOME", "")
        if not os.path.isabs(base):  # unset, empty or relative: the XDG default
            base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return base


def default_data_dir() -> str:
    return os.path.join(user_data_folder(), APP_FOLDER)


def default_db(data_dir: str | None = None) -> str:
    return os.path.join(data_dir or default_data_dir(), "sessions.sqlite3")


def default_outbox(data_dir: str | None = None) -> str:
    return os.path.join(data_dir or default_data_dir(), "outbox")


def default_charts(data_dir: str | None = None) -> str:
    return os.path.join(data_dir or default_data_dir(), "charts")
