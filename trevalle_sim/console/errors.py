"""How the `trevalle` command fails: each kind of failure has its exit status."""


class UsageError(Exception):
    """Bad arguments: exit status 2."""


class CommandError(Exception):
    """The command could not do its job: exit status 1."""


class CheckFailed(Exception):
    """The table and the strategy's books disagree: exit status 3."""


QUOTED_WIDTH = 60  # characters of a bad argument that a message repeats


def shortened(text: str, width: int = QUOTED_WIDTH) -> str:
    """`text` as a message repeats it: control characters written as escapes
    (a NUL or an escape sequence cannot reach the terminal) and a long text
    cut in the middle with its length told, so a message stays one line."""
    from .output import escaped
    shown = escaped(text)
    if len(shown) <= width:
        return shown
    half = (width - 5) // 2
    return f"{shown[:half]}...{shown[-half:]} ({len(text)} characters)"


def quoted(text: str, width: int = QUOTED_WIDTH) -> str:
    """`shortened(text)` in quotes."""
    return f"'{shortened(text, width)}'"


def tidied(message: str, width: int = QUOTED_WIDTH) -> str:
    """A message whose text comes partly from the command line (argparse's
    own, which repeats an argument whole): control characters escaped and
    every long run without spaces cut as `shortened` cuts it."""
    import re

    from .output import escaped
    text = escaped(message)
    text = re.sub(r"'([^'\s]{%d,})'" % (width + 1), lambda m: quoted(m.group(1), width), text)
    return re.sub(r"[^'\s]{%d,}" % (width + 1), lambda m: shortened(m.group(0), width), text)
