"""Helpers for the installer's tests: files written and expected in the
interpreter's default text encoding, and a stand-in `os` whose chosen
functions fail, for rewrites that break off half-way."""
import errno
import locale
import os

ENCODING = locale.getpreferredencoding(False)


def write_text_bytes(path, text, newline="\n"):
    """Writes `text` with `newline` for each LF, in the default encoding."""
    path.write_bytes(text.replace("\n", newline).encode(ENCODING))


def platform_bytes(text):
    """The bytes a rewrite produces for `text`: platform line endings."""
    return text.replace("\n", os.linesep).encode(ENCODING)


class FailingOs:
    """The real `os`, except that the functions named in `failing` raise
    OSError(ENOSPC) as a full disk would."""

    def __init__(self, *failing):
        self.failing = set(failing)
        self.calls = []

    def __getattr__(self, name):
        real = getattr(os, name)
        if not callable(real):
            return real

        def call(*args, **kwargs):
            self.calls.append(name)
            if name in self.failing:
                raise OSError(errno.ENOSPC, "No space left on device")
            return real(*args, **kwargs)

        return call


def folder_listing(folder):
    return sorted(p.name for p in folder.iterdir())
