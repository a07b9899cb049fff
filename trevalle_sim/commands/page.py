"""`trevalle install` and `trevalle remove`: the installer module's page edits
on a page the user names, shown line by line.

`install` lets the module's own installation at import edit the page, so that
where the entry goes, whether the page already lists the strategy and the
lock that keeps two installs from both adding it are the module's own.
`remove` works out the blocks the module's removal takes, checks them against
the module's removal of a copy, shows them (`--dry-run`), refuses a removal
that would take more than its blocks (see `removal_risks`) unless forced, and
then removes with the module's function.
"""
from __future__ import annotations

import argparse
import contextlib
import difflib
import io
import locale
import os
import re
import shutil
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from types import ModuleType

from ..console.arguments import path
from ..console.options import choice
from ..console.errors import CommandError, UsageError, quoted
from ..modules import importing
from ..processes import process_runs

INSTALLER = "Add_strategy_Trevalle"
# What each kind of block removal counts, as the installer module counts it.
COUNTED = {"html": ("<div", "</div>"), "js": ("{", "}")}
KIND_NAMES = {"html": "HTML", "js": "JavaScript"}


# -- the installer module --------------------------------------------------------
def import_installer(base_folder: str) -> tuple[ModuleType, str]:
    """The installer module, imported as a host bundled in `base_folder` would
    import it: its installation at import then works on
    `base_folder/index.html` and on no other page. Returns the module and
    what that installation printed."""
    if INSTALLER in sys.modules:
        # Its installation ran at the first import and never runs again in
        # this process, so it cannot be asked about another page.
        raise CommandError(f"the {INSTALLER} module was already imported in this process;"
                           " run the command in a new one")
    missing = object()
    bundle = getattr(sys, "_MEIPASS", missing)
    setattr(sys, "_MEIPASS", base_folder)  # where a frozen bundle keeps its files
    printed = io.StringIO()
    try:
        with importing(INSTALLER), contextlib.redirect_stdout(printed):
            import Add_strategy_Trevalle as installer
    finally:
        if bundle is missing:
            delattr(sys, "_MEIPASS")
        else:
            setattr(sys, "_MEIPASS", bundle)
    return installer, printed.getvalue().strip()


# A scratch folder of ours in the temporary folder: "trevalle-<use>-<pid>-<random>".
SCRATCH_NAME = re.compile(r"trevalle-(?:install|remove)-([0-9]+)-[^/\\]+")
# A scratch folder this old is left over, whoever has its process number now.
SCRATCH_EXPIRES = 24 * 3600.0


@contextlib.contextmanager
def scratch_folder(use: str) -> Iterator[str]:
    """A new scratch folder, removed after; those that killed runs left are
    removed first (the process number in the name tells which)."""
    remove_scratch_left_over()
    with tempfile.TemporaryDirectory(prefix=f"trevalle-{use}-{os.getpid()}-") as scratch:
        yield scratch


def remove_scratch_left_over() -> None:
    top = tempfile.gettempdir()
    try:
        entries = list(os.scandir(top))
    except OSError:
        return
    for entry in entries:
        match = SCRATCH_NAME.fullmatch(entry.name)
        if match is None or int(match[1]) == os.getpid():
            continue
        try:
            if not entry.is_dir(follow_symlinks=False):
                continue
            expired = time.time() - entry.stat(follow_symlinks=False).st_mtime > SCRATCH_EXPIRES
        except OSError:
            continue
        if expired or not process_runs(int(match[1])):
            shutil.rmtree(entry.path, ignore_errors=True)


# -- reading pages -----------------------------------------------------------------
def read_bytes(path: str) -> bytes:
    if not os.path.exists(path):
        raise CommandError(f"no page at {path}")
    if os.path.isdir(path):
        raise CommandError(f"cannot read {path}: it is a folder, not a page")
    if not os.path.isfile(path):  # a FIFO would block the read, a device never end it
        raise CommandError(f"cannot read {path}: not a regular file")
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None


def page_lines(path: str, data: bytes) -> list[str]:
    """The page's lines as the installer module reads them: UTF-8 when the
    bytes are UTF-8, else the default text encoding; universal newlines,
    each line keeping its LF."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        try:
            text = data.decode(locale.getpreferredencoding(False))
        except UnicodeDecodeError as error:
            raise CommandError(f"cannot read {path}: {error}") from None
    return io.StringIO(text, newline=None).readlines()


def line_endings(data: bytes) -> str:
    """CRLF, LF, CR, "mixed" or "none": the line endings a file's bytes use."""
    crlf = data.count(b"\r\n")
    kinds = [name for name, count in (("CRLF", crlf), ("LF", data.count(b"\n") - crlf),
                                      ("CR", data.count(b"\r") - crlf)) if count]
    return kinds[0] if len(kinds) == 1 else "mixed" if kinds else "none"


def say_if_line_endings_changed(path: str, before: bytes, after: bytes) -> None:
    old, new = line_endings(before), line_endings(after)
    if old != new and "none" not in (old, new):
        print(f"note: {path} was rewritten with {new} line endings (it had {old})")


def numbered(lines: list[str], numbers: Iterable[int], sign: str) -> list[str]:
    return [f"  {sign} line {i + 1}: {lines[i].rstrip("\n")}" for i in numbers]


# -- install -------------------------------------------------------------------------
def installation_folder(page: str, scratch: str) -> str:
    """The folder whose index.html the installer's installation at import
    edits: the page's own folder when the page is named so, else `scratch`
    with a symbolic link of that name to the page (the installer edits, and
    locks, the file a link names)."""
    page = os.path.abspath(page)
    folder, name = os.path.split(page)
    if os.path.normcase(name) == os.path.normcase("index.html"):
        return folder
    link = os.path.join(scratch, "index.html")
    why = "it does not reach the page"
    try:
        os.symlink(page, link)
        reached = os.path.samefile(link, page)
    except OSError as error:
        reached, why = False, error.strerror or str(error)
    if not reached:
        # (Windows lets only some users make symbolic links.)
        raise CommandError(f"cannot install into {page}: a page not named index.html is reached through"
                           f" a symbolic link, which cannot be made here ({why}); rename it index.html")
    return scratch


def run_install(args: argparse.Namespace) -> int:
    page = args.page
    before = read_bytes(page)
    with scratch_folder("install") as scratch:
        _, said = import_installer(installation_folder(page, scratch))
    after = read_bytes(page)
    if said:
        state = "unchanged" if after == before else "changed by another program meanwhile"
        raise CommandError(f"{page} {state}: {said}" + near_anchor(page_lines(page, before), said))
    if after == before:
        print(f"{page} already lists the Trevalle option in its strategy list: unchanged")
        return 0
    old, new = page_lines(page, before), page_lines(page, after)
    print(f"installed the Trevalle option in {page}:")
    added = next(i for i, line in enumerate(new) if i >= len(old) or line != old[i])
    for line in numbered(new, [added], "+"):
        print(line)
    say_if_line_endings_changed(page, before, after)
    return 0


NOT_FOUND = re.compile(r"Target line '(.*)' not found in file")


def near_anchor(lines: list[str], said: str) -> str:
    """When the installer did not find its anchor line, which line of the
    page comes nearest it and how it differs; "" when none is near."""
    found = NOT_FOUND.search(said)
    if not found:
        return ""
    anchor = found.group(1)
    texts = [line.rstrip("\r\n") for line in lines]
    for n, text in enumerate(texts, 1):
        if text.strip() == anchor.strip() and text != anchor:
            how = "only in trailing space" if text.rstrip() == anchor.rstrip() else "only in the spaces around it"
            return (f" (line {n} holds {quoted(text)}, which differs from the anchor {quoted(anchor)} {how};"
                    " the installer needs the anchor exactly)")
    close = difflib.get_close_matches(anchor.strip(), [t.strip() for t in texts], n=1, cutoff=0.8)
    if close:
        n = next(i for i, t in enumerate(texts, 1) if t.strip() == close[0])
        return f" (the nearest line is line {n}, {quoted(texts[n - 1])}; the anchor is {quoted(anchor)})"
    return ""


# -- remove ----------------------------------------------------------------------------
@dataclass
class Block:
    """One block the removal takes: lines first..last (0-based, inclusive),
    the balance of openings minus closings counted over them, and whether
    the count ran on to the end of the file without coming back to 0."""
    first: int
    last: int
    balance: int = 0
    unclosed: bool = False


def blocks_to_remove(lines: list[str], markers: list[str], kind: str) -> list[Block]:
    """The blocks the installer module's block removal takes from `lines`,
    with the count it makes. A block starts at a line holding a marker (a
    marker line inside a block starts the count again there) and ends at the
    first line where the count comes to 0 or below; the count is of plain
    text, strings and comments included. The command shows these blocks only
    once the module's own removal of a copy has kept exactly the other lines."""
    opening, closing = COUNTED[kind]
    blocks: list[Block] = []
    open_count = None  # None: outside a block
    for i, line in enumerate(lines):
        if any(marker in line for marker in markers):
            blocks.append(Block(i, i))
            open_count = 0
        if open_count is None:
            continue
        step = line.count(opening) - line.count(closing)
        open_count += step
        blocks[-1].last = i
        blocks[-1].balance += step
        if open_count <= 0:
            open_count = None
    if open_count is not None:
        blocks[-1].unclosed = True
    return blocks


def removed_lines(blocks: list[Block]) -> list[int]:
    return [i for b in blocks for i in range(b.first, b.last + 1)]


def kept_lines(lines: list[str], blocks: list[Block]) -> list[str]:
    gone = set(removed_lines(blocks))
    return [line for i, line in enumerate(lines) if i not in gone]


def code_only(lines: list[str], kind: str) -> list[str]:
    """The lines with what a reader of the file does not count as structure
    blanked out: for JavaScript, strings ('...', "...", `...`) and comments
    (// and /* */); for HTML, comments (<!-- -->). The module counts plain
    text; this is what the file means, to tell whether the removal left it
    whole."""
    text = "\n".join(lines)
    out, at, n = [], 0, len(text)
    while at < n:
        ch = text[at]
        if kind == "html":
            if text.startswith("<!--", at):
                end = text.find("-->", at + 4)
                end = n if end < 0 else end + 3
                out.append("".join(c if c == "\n" else " " for c in text[at:end]))
                at = end
                continue
        elif ch in "'\"`" or text.startswith(("//", "/*"), at):
            if ch in "'\"`":
                end = at + 1
                while end < n and text[end] != ch and (ch == "`" or text[end] != "\n"):
                    end += 2 if text[end] == "\\" else 1
                end = min(end + 1, n)
            elif text.startswith("//", at):
                end = text.find("\n", at)
                end = n if end < 0 else end
            else:
                end = text.find("*/", at + 2)
                end = n if end < 0 else end + 2
            out.append("".join(c if c == "\n" else " " for c in text[at:end]))
            at = end
            continue
        out.append(ch)
        at += 1
    return "".join(out).split("\n")


def balanced(lines: list[str], kind: str) -> bool:
    """Whether every closing in `lines` (outside strings and comments) follows
    an opening and every opening is closed."""
    opening, closing = COUNTED[kind]
    depth = 0
    for line in code_only(lines, kind):
        # In the order they stand, so that "}{" does not pass as balanced.
        at = 0
        while True:
            o, c = line.find(opening, at), line.find(closing, at)
            if o < 0 and c < 0:
                break
            if c >= 0 and (o < 0 or c < o):
                depth -= 1
                if depth < 0:
                    return False
                at = c + len(closing)
            else:
                depth += 1
                at = o + len(opening)
    return depth == 0


def removal_risks(lines: list[str], blocks: list[Block], kept: list[str], kind: str) -> list[tuple[str, Block]]:
    """Why the removal would take more than its blocks, with the blocks
    concerned: a block that never closes runs to the end of the file, and a
    block whose own count does not come out even leaves a file that no
    longer balances (checked only when the file balanced before)."""
    risks = [(f"the block at line {b.first + 1} never closes, so the removal runs to the end of the file"
              f" (lines {b.first + 1} to {b.last + 1})", b) for b in blocks if b.unclosed]
    if not risks and balanced(lines, kind) and not balanced(kept, kind):
        opening, closing = COUNTED[kind]
        what = "braces" if kind == "js" else f"{opening}...{closing}"
        uneven = [b for b in blocks if b.balance != 0] or blocks
        risks = [(f"the {KIND_NAMES[kind]} left would no longer have balanced {what} (it had them):"
                  f" the block at lines {b.first + 1} to {b.last + 1} "
                  + (f"counts {b.balance:+d}" if b.balance else
                     f"ends early: the removal counts {'a brace' if kind == 'js' else 'a tag'} inside a"
                     f" {'string or a ' if kind == 'js' else ''}comment as {'code' if kind == 'js' else 'markup'}"),
                  b) for b in uneven]
    return risks


def check_markers(markers: list[str]) -> list[str]:
    for marker in markers:
        if not marker.strip():
            raise UsageError(f"--marker {quoted(marker)} holds no visible text: it occurs in (nearly) every line"
                             " and would empty the page")
    return markers


def run_remove(args: argparse.Namespace) -> int:
    page = args.page
    markers = check_markers(list(args.marker))
    kind = args.kind or ("js" if page.lower().endswith(".js") else "html")
    before = read_bytes(page)
    lines = page_lines(page, before)
    blocks = blocks_to_remove(lines, markers, kind)
    if not blocks:
        raise CommandError(f"{page} unchanged: no line holds {' or '.join(repr(m) for m in markers)}")
    removed = removed_lines(blocks)
    kept = kept_lines(lines, blocks)

    with scratch_folder("remove") as scratch:
        # Its installation at import finds no index.html in the empty folder.
        installer, _ = import_installer(scratch)
        remove = installer.delete_blocks_from_js_file if kind == "js" else installer.delete_blocks_from_html_file
        # The module's own removal on a copy: the preview must be what it does.
        copy = os.path.join(scratch, "page")
        shutil.copyfile(page, copy)
        run_removal(remove, copy, markers, page)
        with open(copy, "rb") as file:
            previewed = page_lines(page, file.read())
    if previewed != kept:
        raise CommandError(f"{page} unchanged: the preview of the removal differs from what the"
                           f" {INSTALLER} module removes")

    risks = removal_risks(lines, blocks, kept, kind)
    if args.dry_run:
        print(f"would remove {len(removed)} line(s) from {page} ({kind} blocks):")
        for line in numbered(lines, removed, "-"):
            print(line)
        for reason, _ in risks:
            print(f"note: without --force the removal is refused: {reason}")
        return 0
    if risks and not args.force:
        for reason, block in risks:
            print(f"{reason}:")
            for line in numbered(lines, range(block.first, block.last + 1), "-"):
                print(line)
        raise CommandError(f"{page} unchanged: {risks[0][0]}; --dry-run shows every line,"
                           " --force removes them anyway")
    run_removal(remove, page, markers, page)
    after = read_bytes(page)
    print(f"removed {len(removed)} line(s) from {page} ({kind} blocks):")
    for line in numbered(lines, removed, "-"):
        print(line)
    for reason, _ in risks:
        print(f"note: removed with --force although {reason}")
    if page_lines(page, after) != kept:
        raise CommandError(f"{page} changed while it was being edited; look at it before removing again")
    say_if_line_endings_changed(page, before, after)
    return 0


def run_removal(remove: Callable[[str, list[str]], object], path: str, markers: list[str], page: str) -> None:
    try:
        remove(path, markers)
    except (OSError, UnicodeError) as error:
        raise CommandError(f"cannot edit {page}: {error}") from None


# -- the parsers -----------------------------------------------------------------------
def install_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--page", type=path, required=True, help="the host page (index.html) to edit")


def remove_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--page", type=path, required=True, help="the HTML page or JavaScript file to edit")
    parser.add_argument("--marker", required=True, action="append",
                        help="text on the first line of a block to remove (repeatable)")
    parser.add_argument("--kind", type=choice(("html", "js")), help="html or js blocks (default: by the file's name)")
    parser.add_argument("--dry-run", action="store_true",
                        help="show the lines that would be removed and change nothing")
    parser.add_argument("--force", action="store_true",
                        help="remove even a block that runs to the end of the file or unbalances it")
