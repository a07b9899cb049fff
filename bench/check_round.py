"""round(x, 2) of the simulator against the interpreter's round, on millions
of random and adversarial doubles (the test suite checks a sample).

    python bench/check_round.py [--millions 4]

It reads the session's rounding through a session that plays no spin: with
max_loss -inf no stake is affordable, so Trevalle_Simulator(1, x, goal, -inf)
answers "yes" exactly when round(x, 2) >= x + goal. With x + goal at
round(x, 2) and then at the next double above it, the two answers pin the
simulator's round(x, 2) to the interpreter's, to the last bit.
"""
import argparse
import math
import pathlib
import random
import struct
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "host_stubs"))

import Trevalle  # noqa: E402


def values(rng, count):
    """Doubles of every kind that matters to round(x, 2), in equal shares."""
    kinds = (
        lambda: struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0],  # any bits
        lambda: rng.randrange(-10**15, 10**15) / 100,                         # whole cents
        lambda: (rng.randrange(-10**15, 10**15) + 0.5) / 100,                 # half cents
        lambda: math.nextafter((rng.randrange(-10**15, 10**15) + 0.5) / 100,
                               rng.choice((math.inf, -math.inf))),             # next to ties
        lambda: rng.randrange(-2**40, 2**40) / 2.0 ** rng.randrange(1, 12),   # short binary fractions
        lambda: rng.uniform(-1, 1) * 2.0 ** rng.randrange(-20, 60),           # every magnitude
    )
    for i in range(count):
        yield kinds[i % len(kinds)]()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--millions", type=float, default=4)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    count = int(options.millions * 1e6)
    rng = random.Random(options.seed)
    simulate = Trevalle.Trevalle_Simulator
    start = time.perf_counter()
    checked = skipped = 0
    for x in values(rng, count):
        if not math.isfinite(x):
            skipped += 1
            continue
        r = round(x, 2)
        above = math.nextafter(r, math.inf)
        reach, beyond = r - x, above - x
        if x + reach != r:
            skipped += 1
            continue
        if x + beyond != above:
            if r != 0:
                skipped += 1
                continue
            beyond = 0.0049 - x
        if simulate(1, x, reach, -math.inf) != "yes" or simulate(1, x, beyond, -math.inf) != "no":
            print(f"MISMATCH at {x!r}: round gives {r!r}")
            return 1
        checked += 1
    print(f"{checked} doubles agree with round(x, 2) ({skipped} not probed),"
          f" {time.perf_counter() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
