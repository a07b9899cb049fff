"""Loading either extension module, in the manner of the interpreter's own
extension modules: a second import and a reload return the same object and
run nothing again, a second module object is refused, a failed start-up
leaves nothing behind so that the next import starts over, and a second
interpreter cannot load the module. Each case runs in a child interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

from installer_support import copy_built_installer, platform_bytes, write_text_bytes

ANCHOR_PAGE = '<option value="Velmora">Velmora</option> \nnext\n'
INSTALLED_PAGE = ANCHOR_PAGE.replace(" \n", ' \n' + " " * 44 + '<option value="Trevalle">Trevalle</option>\n', 1)


def run_child(code, env, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def indented(code, by):
    return textwrap.indent(textwrap.dedent(code).strip(), " " * by)


class StrategyModule:
    """Trevalle, importable beside the stand-in host modules. Its start-up
    fails when a host module is missing."""
    name = "Trevalle"
    # What the start-up did, set aside so that a body run again would show.
    undo_start_up = """
        host = sys.modules["Wheelkeep"]
        del sys.modules["Wheelkeep"]
    """
    nothing_ran_again = """
        assert "Wheelkeep" not in sys.modules, "the host module was imported again"
        assert Trevalle.Wheelkeep is host
    """
    break_start_up = ""  # Ratiomill is left off the child's path
    start_up_error = "ModuleNotFoundError"
    check_error = 'assert e.name == "Ratiomill", e'

    def __init__(self, tmp_path, subprocess_env):
        self.folder = tmp_path
        self.env = subprocess_env
        self.mend_start_up = f"""
            open({str(tmp_path / "Ratiomill.py")!r}, "w").close()
            import importlib; importlib.invalidate_caches()
        """
        self.check_fresh = """
            assert Trevalle.Ratiomill is sys.modules["Ratiomill"]
            assert Trevalle.get_dozen(13) == 2
        """

    def run(self, code):
        return run_child(code, self.env, None)

    def run_with_failing_start_up(self, code):
        # Only Wheelkeep and Trendpane are found at first: Ratiomill is missing.
        (self.folder / "Wheelkeep.py").write_text("")
        (self.folder / "Trendpane.py").write_text("")
        others = [p for p in self.env["PYTHONPATH"].split(os.pathsep) if "host_stubs" not in p]
        env = dict(self.env, PYTHONPATH=os.pathsep.join([str(self.folder), *others]))
        return run_child(code, env, None)

    def check_page(self, installed):
        pass  # the strategy module edits no page


class InstallerModule:
    """Add_strategy_Trevalle, copied into a host folder whose page holds the
    anchor line. Its start-up fails when the bundle folder cannot be read."""
    name = "Add_strategy_Trevalle"
    break_start_up = """
        class BrokenBundleLookup(types.ModuleType):
            @property
            def _MEIPASS(self):
                raise RuntimeError("bundle folder unreadable")

        sys.__class__ = BrokenBundleLookup
    """
    start_up_error = "RuntimeError"
    check_error = 'assert str(e) == "bundle folder unreadable"'
    mend_start_up = "sys.__class__ = types.ModuleType"
    check_fresh = "assert Add_strategy_Trevalle.base_path == sys.path[0]"
    nothing_ran_again = ""

    def __init__(self, tmp_path, subprocess_env):
        self.folder = tmp_path / "app"
        copy_built_installer(self.folder)
        self.page = self.folder / "index.html"
        write_text_bytes(self.page, ANCHOR_PAGE)
        # Put the page back as it was: a body that ran again would install again.
        self.undo_start_up = f"open({str(self.page)!r}, 'w').write({ANCHOR_PAGE!r})"

    def run(self, code):
        prelude = f"import sys\nsys.path.insert(0, {str(self.folder)!r})\n"
        return run_child(prelude + textwrap.dedent(code), os.environ, self.folder)

    run_with_failing_start_up = run

    def check_page(self, installed):
        assert self.page.read_bytes() == platform_bytes(INSTALLED_PAGE if installed else ANCHOR_PAGE)


@pytest.fixture(params=[StrategyModule, InstallerModule], ids=lambda kind: kind.name)
def module(request, tmp_path, subprocess_env):
    return request.param(tmp_path, subprocess_env)


def expect_ok(child):
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok", child.stdout


def test_second_import_and_reload_return_the_same_object_and_run_nothing(module):
    name = module.name
    expect_ok(module.run(f"""
import importlib, sys
import {name}
first = {name}
{indented(module.undo_start_up, 0)}
del sys.modules["{name}"]
import {name}
assert {name} is first
assert importlib.reload({name}) is first
{indented(module.nothing_ran_again, 0)}
print("ok")
"""))
    module.check_page(installed=False)


def test_executing_another_module_object_is_refused(module):
    name = module.name
    expect_ok(module.run(f"""
        import importlib.util
        spec = importlib.util.find_spec("{name}")
        first = spec.loader.create_module(spec)
        second = spec.loader.create_module(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            assert str(e) == ("Module '{name}' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise AssertionError("a second module object was initialised")
        assert spec.loader.create_module(spec) is first
        print("ok")
    """))


def test_failed_start_up_leaves_nothing_and_the_next_import_starts_over(module):
    name = module.name
    expect_ok(module.run_with_failing_start_up(f"""
import importlib, sys, traceback, types
{indented(module.break_start_up, 0)}
try:
    import {name}
except {module.start_up_error} as e:
{indented(module.check_error, 4)}
    entries = traceback.extract_tb(e.__traceback__)
    assert "init {name}" in [f.name for f in entries], entries
    tb = e.__traceback__
    while tb.tb_frame.f_code.co_name != "init {name}":
        tb = tb.tb_next
    failed_namespace = tb.tb_frame.f_globals
else:
    raise AssertionError("import succeeded although its start-up failed")
assert "{name}" not in sys.modules
{indented(module.mend_start_up, 0)}
import {name}
assert vars({name}) is not failed_namespace
{indented(module.check_fresh, 0)}
print("ok")
"""))
    module.check_page(installed=True)


def test_a_second_interpreter_cannot_import_the_module(module):
    child = module.run(f"""
        import sys
        import {module.name}
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, f"import sys; sys.path[:] = {{sys.path!r}}; import {module.name}")
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert child.returncode == 0, child.stderr
    assert ("Interpreter change detected - this module can only be loaded into one interpreter per process."
            in child.stdout)
