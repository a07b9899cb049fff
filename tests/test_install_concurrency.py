"""Several hosts starting at once on one page: the installation at import, and
`trevalle install`, read, decide and write under a lock file beside the page,
so the page lists the strategy once however many processes start together.
Real processes, released together at one moment."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

from installer_support import copy_built_installer, folder_listing, platform_bytes, run_child, write_text_bytes

INDENT = " " * 44
VELMORA = f'{INDENT}<option value="Velmora">Velmora</option> \n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\n'
# A page of some size, so that reading and rewriting it takes a while.
FILLER = "".join(f"    <p>paragraph {i} of the host's page</p>\n" for i in range(20_000))
PAGE = f'<select id="strategy">\n{VELMORA}</select>\n' + FILLER
INSTALLED = f'<select id="strategy">\n{VELMORA}{ENTRY}</select>\n' + FILLER
LOCK = ".index.html.lock"

PROCESSES = 8
ROUNDS = 10

# Sleeps until just before its start moment and spins to it, then does what
# the child is for.
AT_THE_SIGNAL = ("import time\nif {start!r} - time.time() > 0.05:\n    time.sleep({start!r} - time.time() - 0.05)\n"
                 "while time.time() < {start!r}:\n    pass\n")
# The starts follow each other a few milliseconds apart: processes that all
# read the page before any of them writes it would each write the same page.
STAGGER = 0.004


def started_together(argvs, **popen):
    """Runs the commands at once, each released at its own moment, set once
    every interpreter has had time to start. Returns the finished processes."""
    start = time.time() + 1.5
    children = [subprocess.Popen([arg.format(start=start + k * STAGGER) for arg in argv], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, **popen) for k, argv in enumerate(argvs)]
    for child in children:
        child.out, child.err = child.communicate(timeout=120)
    return children


def entries(page):
    return page.read_bytes().count(ENTRY.strip().encode())


def test_hosts_importing_the_installer_at_once_list_the_strategy_once(tmp_path):
    doubled = []
    for round_ in range(ROUNDS):
        app = tmp_path / f"app{round_}"
        copy_built_installer(app)
        write_text_bytes(app / "index.html", PAGE)
        code = f"import sys\nsys.path.insert(0, {str(app)!r})\n" + AT_THE_SIGNAL + "import Add_strategy_Trevalle\n"
        children = started_together([[sys.executable, "-c", code]] * PROCESSES, cwd=app)
        for child in children:
            assert child.returncode == 0 and child.out == "", child.out + child.err
        if entries(app / "index.html") != 1:
            doubled.append(round_)
        else:
            assert (app / "index.html").read_bytes() == platform_bytes(INSTALLED)
        assert LOCK not in folder_listing(app)
    assert doubled == []


def test_trevalle_install_run_at_once_lists_the_strategy_once(tmp_path, cli):
    doubled, failed = [], []
    for round_ in range(ROUNDS):
        folder = tmp_path / f"host{round_}"
        folder.mkdir()
        page = folder / "index.html"
        write_text_bytes(page, PAGE)
        argv = cli.argv(["install", "--page", page], preamble=AT_THE_SIGNAL)
        children = started_together([argv] * PROCESSES, cwd=tmp_path, env=cli.env)
        failed += [child.err for child in children if child.returncode != 0]
        if entries(page) != 1:
            doubled.append(round_)
        assert folder_listing(folder) == ["index.html"]
    assert (doubled, failed) == ([], [])
