"""Pages in UTF-8 under a locale whose encoding is another (the ANSI code page
on Windows): a page whose bytes are UTF-8 is read as UTF-8, a byte-order mark
and all, any other in the locale's encoding, and each is written back in the
encoding it was read in. Each case runs in a child interpreter in such a
locale, so that the locale's encoding is really the fallback."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from installer_support import copy_built_installer

LETTERS = "” Á Í Ï Ð Ý"  # ” is E2 80 9D in UTF-8, and 0x9D is no cp1252 character


def native(text):
    return text.replace("\n", os.linesep)


@pytest.fixture(scope="session")
def cp1252_locale(tmp_path_factory):
    """LOCPATH and the name of a cp1252 locale built for these tests, or None
    where the system cannot build one."""
    localedef = shutil.which("localedef")
    if os.name != "posix" or localedef is None:
        return None
    folder = tmp_path_factory.mktemp("locales")
    built = subprocess.run([localedef, "-i", "en_US", "-f", "CP1252", str(folder / "en_US.CP1252")],
                           capture_output=True)
    return (str(folder), "en_US.CP1252") if (folder / "en_US.CP1252").exists() or built.returncode == 0 else None


LOCALES = ["cp1252", "C"] if os.name == "posix" else ["system"]


class Locale:
    """A child interpreter's command line and environment for one locale,
    outside UTF-8 mode, and the default text encoding it then has."""

    def __init__(self, name, cp1252_locale):
        self.env = dict(os.environ, PYTHONIOENCODING="utf-8")
        for key in ("LC_ALL", "LC_CTYPE", "LANG", "PYTHONUTF8"):
            self.env.pop(key, None)
        if name == "cp1252":
            if cp1252_locale is None:
                pytest.skip("no cp1252 locale can be built here")
            self.env["LOCPATH"], self.env["LC_ALL"] = cp1252_locale
        elif name == "C":
            self.env.update(LC_ALL="C", PYTHONCOERCECLOCALE="0")
        self.flags = ["-X", "utf8=0"]
        self.encoding = self.run("import locale; print(locale.getencoding())").stdout.strip()
        if self.encoding.lower().replace("-", "").replace("_", "") in ("utf8", ""):
            pytest.skip(f"the {name} locale has UTF-8 as its encoding here")

    def run(self, code, *args, cwd=None):
        return subprocess.run([sys.executable, *self.flags, "-c", code, *args], env=self.env, cwd=cwd,
                              capture_output=True, text=True, encoding="utf-8", timeout=120)

    def encodes(self, text):
        try:
            text.encode(self.encoding)
        except UnicodeEncodeError:
            return False
        return True


@pytest.fixture(params=LOCALES)
def locale_(request, cp1252_locale):
    return Locale(request.param, cp1252_locale)


# Runs one installer function on a file; prints what it printed, or what it
# raised, and what reading the file in the default encoding raises, if anything.
CALL = """
import contextlib, io, json, sys
sys.path.insert(0, sys.argv[1])
function, path, args = json.loads(sys.argv[2])
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    import Add_strategy_Trevalle as m  # (no page beside it: its own install only says so)
    printed.truncate(0)
    printed.seek(0)
    try:
        getattr(m, function)(path, *args)
    except Exception as error:
        print(f"raised {type(error).__name__}: {error}")
try:
    open(path).read()
    default_read = None
except UnicodeDecodeError as error:
    default_read = str(error)
print(json.dumps([printed.getvalue(), default_read]))
"""


def call(locale_, tmp_path, function, path, *args):
    folder = tmp_path / "module"
    if not folder.exists():
        copy_built_installer(folder)
    child = locale_.run(CALL, str(folder), json.dumps([function, str(path), list(args)]))
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1])


PAGE = f"L0 {LETTERS}\nA Á\nL2 Í\n<div m> Ï\nL4 Ð\n</div> Ý\n"
CASES = {
    "add_code_after_line": (("\nNEW Ý”\n", "A"), f"L0 {LETTERS}\nA Á\nNEW Ý”\nL2 Í\n<div m> Ï\nL4 Ð\n</div> Ý\n"),
    "add_code_after_two_lines": (("NEW Ý”\n", "A"), f"L0 {LETTERS}\nA Á\nL2 Í\nNEW Ý”\n<div m> Ï\nL4 Ð\n</div> Ý\n"),
    "add_code_after_three_lines": (("NEW Ý”\n", "A"), f"L0 {LETTERS}\nA Á\nL2 Í\n<div m> Ï\nL4 Ð\nNEW Ý”\n</div> Ý\n"),
    "delete_blocks_from_html_file": ((["m"],), f"L0 {LETTERS}\nA Á\nL2 Í\n"),
    "delete_blocks_from_js_file": ((["Í\n"],), f"L0 {LETTERS}\nA Á\n<div m> Ï\nL4 Ð\n</div> Ý\n"),
}


@pytest.mark.parametrize("stored", ["utf-8", "utf-8-sig", "locale"],
                         ids=["UTF-8", "UTF-8 with a byte-order mark", "the locale's encoding"])
@pytest.mark.parametrize("function", list(CASES))
def test_each_function_keeps_the_page_s_encoding(locale_, tmp_path, function, stored):
    encoding = locale_.encoding if stored == "locale" else stored
    if not locale_.encodes(PAGE + CASES[function][1]) and stored == "locale":
        pytest.skip(f"{locale_.encoding} cannot hold {LETTERS}")
    args, expected = CASES[function]
    page = tmp_path / "page.html"
    page.write_bytes(PAGE.replace("\n", "\r\n").encode(encoding))
    printed, _ = call(locale_, tmp_path, function, page, *args)
    assert printed == ""
    assert page.read_bytes() == native(expected).encode(encoding)


def test_a_page_in_neither_encoding_is_reported_in_the_locale_codec_s_words(locale_, tmp_path):
    # 0x81 and 0x9D are neither UTF-8 nor cp1252 (nor ASCII) characters.
    page = tmp_path / "page.html"
    page.write_bytes(b"A\n\x81\x9d\n")
    printed, default_read = call(locale_, tmp_path, "add_code_after_line", page, "\nNEW\n", "A")
    assert default_read is not None and "utf-8" not in default_read
    assert printed == f"An error occurred: {default_read}\n"
    printed, _ = call(locale_, tmp_path, "delete_blocks_from_html_file", page, ["A"])
    assert printed == f"raised UnicodeDecodeError: {default_read}\n"
    assert page.read_bytes() == b"A\n\x81\x9d\n"


INDENT = " " * 44
HOST_PAGE = (f'<select id="strategy">\n{INDENT}<option value="Íris">Íris ”Ð”</option>\n'
             f'{INDENT}<option value="Velmora">Velmora</option> \n</select>\n<p>{LETTERS}</p>\n')
INSTALLED = HOST_PAGE.replace("Velmora</option> \n", f'Velmora</option> \n{INDENT}<option value="Trevalle">Trevalle</option>\n')


@pytest.mark.parametrize("stored", ["utf-8", "utf-8-sig"])
def test_the_install_at_import_adds_the_entry_to_a_utf_8_page(locale_, tmp_path, stored):
    app = tmp_path / "app"
    copy_built_installer(app)
    page = app / "index.html"
    page.write_bytes(native(HOST_PAGE).encode(stored))
    for _ in range(2):  # the second start finds the entry
        child = locale_.run(f"import sys\nsys.path.insert(0, {str(app)!r})\nimport Add_strategy_Trevalle", cwd=app)
        assert child.returncode == 0 and child.stdout == "", child.stdout + child.stderr
        assert page.read_bytes() == native(INSTALLED).encode(stored)


def test_trevalle_install_shows_the_entry_of_a_utf_8_page(locale_, tmp_path, cli):
    page = tmp_path / "index.html"
    page.write_bytes(native(HOST_PAGE).encode())
    env = dict(cli.env, **{k: v for k, v in locale_.env.items() if k in ("LOCPATH", "LC_ALL", "PYTHONCOERCECLOCALE", "PYTHONIOENCODING")})
    done = subprocess.run([sys.executable, *locale_.flags, "-m", "trevalle_sim", "install", "--page", str(page)],
                          env=env, cwd=tmp_path, capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stderr
    assert f'+ line 4: {INDENT}<option value="Trevalle">Trevalle</option>' in done.stdout
    assert page.read_bytes() == native(INSTALLED).encode()
