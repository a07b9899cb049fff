"""The leak loop shared by the leak tests: how many memory blocks a call
leaves behind when it is repeated many times."""
import gc
import sys


def blocks_after(call, rounds, warm_up=100):
    """Blocks still allocated after `rounds` more calls of `call`, once caches,
    interned strings and free lists have been warmed by `warm_up` calls.
    Reference cycles (the fakes make some) are collected on both sides, so
    only what the code under test keeps is counted."""
    for _ in range(warm_up):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


class Discard:
    """A standard output that keeps nothing, so that the messages of repeated
    calls do not pile up in a buffer and count as blocks."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def swallow(function, *args, **kwargs):
    """A call of `function` whose ordinary exception is dropped."""
    def call():
        try:
            function(*args, **kwargs)
        except Exception:
            pass
    return call
