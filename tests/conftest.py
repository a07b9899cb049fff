"""Shared fixtures: the Trevalle module imported against stand-in host
modules, and the scripted fake host and fake clock bound into its namespace."""
import os
import pathlib
import sys

import pytest

HOST_STUBS = pathlib.Path(__file__).with_name("host_stubs")
sys.path.insert(0, str(HOST_STUBS))
sys.path.insert(0, str(pathlib.Path(__file__).parent))
# The plain Python versions of the modules (plain_python/) sit at the top of
# the checkout, beside the benchmarks that use them too. Appended, so that an
# installed copy of the package still comes first.
sys.path.append(str(pathlib.Path(__file__).parent.parent))

import Trevalle  # noqa: E402  (needs the stand-in host modules on the path)

from fake_host import FakeClock, FakeHost  # noqa: E402


@pytest.fixture
def host(monkeypatch):
    """A fresh scripted host bound as Wheelkeep, Ratiomill and Trendpane."""
    fake = FakeHost()
    for name in ("Wheelkeep", "Ratiomill", "Trendpane"):
        monkeypatch.setattr(Trevalle, name, getattr(fake, name))
    return fake


@pytest.fixture
def clock(monkeypatch, host):
    """A fake clock bound as the namespace's `time`, recording into the host's call list."""
    fake = FakeClock(host.calls)
    monkeypatch.setattr(Trevalle, "time", fake)
    return fake


@pytest.fixture
def subprocess_env():
    """Environment for a child interpreter that imports the installed modules
    with the stand-in host modules on its path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HOST_STUBS), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


@pytest.fixture
def cli(tmp_path):
    """Runs the `trevalle` command in `tmp_path`; returns the completed process."""
    from cli_support import Command

    return Command(tmp_path)
