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


def swallow(function, *args, **kwargs):
    """A call of `function` whose ordinary exception is dropped."""
    def call():
        try:
            function(*args, **kwargs)
        except Exception:
            pass
    return call
