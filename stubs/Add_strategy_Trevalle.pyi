"""Types of the Trevalle installer module (a C++ extension module).

Importing the module adds the strategy's option to the host's page; the
attributes below are what that installation computed.
"""

import os as os
import sys as sys
from collections.abc import Collection
from typing import Any

# A path as the interpreter's file opening takes it; the edited file is
# written back to the same path.
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

code1: str
base_path: str
file_path_html: str
file_path_js: str
__test__: dict[str, Any]

def add_code_after_line(file_path: _Path, code_to_add: str, target_line: str) -> None: ...
def add_code_after_two_lines(file_path: _Path, code_to_add: str, target_line: str) -> None: ...
def add_code_after_three_lines(file_path: _Path, code_to_add: str, target_line: str) -> None: ...
def delete_blocks_from_html_file(file_path: _Path, start_markers: Collection[str]) -> None: ...
def delete_blocks_from_js_file(file_path: _Path, start_markers: Collection[str]) -> None: ...
