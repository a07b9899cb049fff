"""The project as an integrator has it on Windows: run by ci/windows.sh with
the clean interpreter (`ci/windows.sh python --clean`), into which the lane
installed the cross-built wheel with pip, from a scratch folder outside the
checkout.

    python installed_checks.py wheel    the installed wheel: its files, its
                                        metadata, the `trevalle` command
    python installed_checks.py frozen   a small host frozen with PyInstaller
                                        from the installed wheel, and run

Each check prints one line; a failed one ends the run with its reason.
Only the standard library is used, and nothing of the checkout is imported:
the checkout is read only for the stub files the wheel must carry.
"""
import csv
import importlib.metadata
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import time

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(sysconfig.get_paths()["purelib"])
SCRIPTS = pathlib.Path(sysconfig.get_paths()["scripts"])
MODULES = ("Trevalle", "Add_strategy_Trevalle", "trevalle_exact")
EXACT = ["exact", "--base-unit", "5", "--json"]


class Failed(Exception):
    pass


def check(condition, what, why=""):
    if not condition:
        raise Failed(f"{what}: {why}" if why else what)
    print(f"ok: {what}", flush=True)


def run(argv, cwd=None, timeout=300):
    """The finished command; its output in text, whatever the status."""
    return subprocess.run([str(a) for a in argv], cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env={k: v for k, v in os.environ.items()
                                                         if not k.startswith("PYTHON")})


def ran(argv, what, cwd=None, timeout=300):
    done = run(argv, cwd, timeout)
    check(done.returncode == 0, what, f"exit status {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done


def under(path, folder):
    return pathlib.Path(path).resolve().is_relative_to(folder.resolve())


def stub_files():
    """The stub files the wheel must carry: beside each module, and as its
    stub-only package."""
    names = sorted(p.stem for p in (CHECKOUT / "stubs").glob("*.pyi"))
    return [f"{name}.pyi" for name in names] + [f"{name}-stubs/__init__.pyi" for name in names]


def wheel():
    check(not any(under(entry, CHECKOUT) for entry in sys.path[1:] if entry), "no folder of the checkout on the path",
          str(sys.path))
    for name in MODULES:
        spec = importlib.util.find_spec(name)
        check(spec is not None and under(spec.origin, SITE) and spec.origin.endswith(".pyd"),
              f"{name} is installed in {SITE}", str(spec and spec.origin))
    for stub in stub_files():
        check((SITE / stub).is_file(), f"{stub} is installed")
    dist = importlib.metadata.distribution("trevalle")
    check(dist.version == os.environ["TREVALLE_EXPECTED_VERSION"], f"the metadata's version is {dist.version}")
    wheel_file = dist.read_text("WHEEL") or ""
    check("Tag: cp312-cp312-win_amd64" in wheel_file and "Root-Is-Purelib: false" in wheel_file,
          "the wheel is tagged cp312-cp312-win_amd64", wheel_file)
    extras = set(dist.metadata.get_all("Provides-Extra") or [])
    check({"cli", "sweep", "test"} <= extras, f"the extras are declared: {', '.join(sorted(extras))}")
    points = {(ep.group, ep.name): ep.value for ep in dist.entry_points}
    check(points.get(("console_scripts", "trevalle")) == "trevalle_sim.cli:main", "the trevalle entry point")
    check(points.get(("pyinstaller40", "hook-dirs")) == "trevalle_sim.pyinstaller_hooks:get_hook_dirs",
          "the PyInstaller hooks' entry point")
    check((SITE / "trevalle_sim" / "pyinstaller_hooks" / "hook-trevalle_sim.py").is_file(),
          "the PyInstaller hooks are installed")

    trevalle = SCRIPTS / "trevalle.exe"
    version = ran([trevalle, "--version"], "trevalle.exe --version").stdout.strip()
    check(version == f"trevalle {dist.version}", f"trevalle.exe --version prints {version!r}")
    exact = ran([trevalle, *EXACT], "trevalle.exe " + " ".join(EXACT)).stdout
    figures = json.loads(exact)["figures"]
    check(0.0 < figures["p_goal"] < 1.0, f"the exact chance of the goal is {figures['p_goal']}")
    linux = pathlib.Path("linux-exact.json")
    if linux.exists():
        same = exact.replace("\r\n", "\n") == linux.read_text()
        check(same, "the exact figures are those of the Linux build, byte for byte (line ends aside)",
              f"\nWindows:\n{exact}\nLinux:\n{linux.read_text()}")
    data = pathlib.Path("data").resolve()
    ran([trevalle, "play", "--base-unit", "1", "--seed", "4", "--data-dir", data, "--to", "player@example.org"],
        "trevalle.exe play: a session against the simulated table")
    sessions = json.loads(ran([trevalle, "history", "--data-dir", data, "--json"], "trevalle.exe history").stdout)
    check([s["seed"] for s in sessions["sessions"]] == [4], "the session is stored")

    # The installer finds no page beside it here: it says so and writes nothing.
    before = sorted(p.name for p in SITE.iterdir())
    done = ran([sys.executable, "-c", "import Add_strategy_Trevalle"], "import Add_strategy_Trevalle")
    check(done.stdout.startswith("An error occurred: ") and "index.html" in done.stdout
          and sorted(p.name for p in SITE.iterdir()) == before,
          "the installer, finding no page beside it, says so and writes nothing", done.stdout)


HOST = '''\
"""A small host: its start-up installs the strategy's option on its page;
given arguments, it is the trevalle command."""
import sys

from trevalle_sim.cli import main

if __name__ == "__main__":
    if len(sys.argv) > 1:
        sys.exit(main())
    import Add_strategy_Trevalle

    print("page", Add_strategy_Trevalle.file_path_html)
'''

INDENT = " " * 44
ANCHOR = f'{INDENT}<option value="Velmora">Velmora</option> \r\n'
ENTRY = f'{INDENT}<option value="Trevalle">Trevalle</option>\r\n'
PAGE = ('<html>\r\n<select id="strategy">\r\n' + ANCHOR + f'{INDENT}<option value="Quill">Quill</option>\r\n'
        '</select>\r\n</html>\r\n')


def frozen():
    source = pathlib.Path("host").resolve()
    source.mkdir()
    # Under Wine, the lane's own fill of its gaps first (a bundle reads no
    # sitecustomize); the host itself is HOST.
    gaps = (pathlib.Path(__file__).parent / "wine_gaps.py").read_text()
    (source / "host.py").write_text(HOST.replace("import sys\n", f"import sys\n\n{gaps}\n", 1))
    started = time.monotonic()
    # The script alone: the project's hooks bring what it imports by name.
    ran([sys.executable, "-m", "PyInstaller", "host.py"], "PyInstaller froze the host", cwd=source, timeout=900)
    print(f"froze in {time.monotonic() - started:.1f} s", flush=True)
    bundle = source / "dist" / "host"
    host = bundle / "host.exe"
    page = bundle / "_internal" / "index.html"
    page.write_bytes(PAGE.encode())
    elsewhere = pathlib.Path("elsewhere").resolve()
    elsewhere.mkdir()
    for cwd in (bundle, elsewhere):
        shown = ran([host], f"host.exe from {cwd.name}", cwd=cwd).stdout
        print(shown.rstrip(), flush=True)
        check(shown.splitlines() == [f"page {page}"], "it names the page in its bundle", shown)
    check(page.read_bytes() == PAGE.replace(ANCHOR, ANCHOR + ENTRY).encode(),
          "the page has the option once, its other bytes unchanged", repr(page.read_bytes()))

    data = pathlib.Path("data").resolve()
    played = ran([host, "play", "--base-unit", "1", "--seed", "4", "--data-dir", data, "--to", "player@example.org"],
                 "host.exe play")
    print(played.stdout.rstrip(), flush=True)
    sessions = json.loads(ran([host, "history", "--data-dir", data, "--json"], "host.exe history").stdout)
    check([s["seed"] for s in sessions["sessions"]] == [4], "the frozen host stored the session")

    out = pathlib.Path("sweep").resolve()
    swept = ran([host, "sweep", "--goals", "10,20", "--max-losses", "50", "--units", "1,2", "--modes", "Conservative",
                 "--out", out, "--workers", "2"], "host.exe sweep on a local pool of 2 workers")
    print(swept.stdout.rstrip(), flush=True)
    with open(out / "results.csv", newline="") as table:
        statuses = [row["status"] for row in csv.DictReader(table)]
    check(statuses == ["solved"] * 4, "the frozen sweep solved its 4 points", str(statuses))
    check(all((out / name).is_file() for name in ("chance_of_goal.png", "expected_net.png")), "it drew the heatmaps")


if __name__ == "__main__":
    try:
        {"wheel": wheel, "frozen": frozen}[sys.argv[1]]()
    except Failed as failure:
        print(f"FAILED: {failure}", flush=True)
        sys.exit(1)
