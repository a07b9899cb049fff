"""Stand-in for the host's random-spin module (see Wheelkeep.py)."""
import random


def spin_wheel():
    return random.randint(0, 36)
