"""`trevalle explain`: what the strategy does, in words, with one worked
example; the README's section "What the strategy does" says the same."""
from __future__ import annotations

import argparse
import textwrap

from ..console.errors import Status
from ..setting import DEFAULT_TABLE_LIMIT, MODE_TABLE

WIDTH = 88

SECTIONS = (
    ("What is bet each spin",
     "Two dozens, with half the stake on each. The stake (the total over both dozens) starts at two base"
     " units: one base unit on each dozen. The live session backs the last two different dozens that came"
     " up; the module's own simulator always backs the first and the second. A spin wins when its number"
     " is in one of the two dozens (24 of 37 pockets on a single-zero wheel, 24 of 38 on a double-zero"
     " one): the winning dozen pays 2 to 1 on its half, so a win gains half the stake and a loss (the"
     " third dozen or a zero) loses all of it."),
    ("How the stake grows and resets",
     "The session works in cycles. A cycle starts at the current balance with the first stake of two base"
     " units. A loss never changes the stake; it is only counted. The first win after one or more losses,"
     " when it leaves the balance at or below the cycle's start, raises the stake by two base units for"
     " every loss of the cycle so far. The first win that lifts the balance above the cycle's start ends"
     " the cycle: the stake goes back to two base units and a new cycle starts at the new balance."),
    ("What each mode changes",
     " ".join(["The modes differ in what a further win does to a stake already raised.",
               *(mode.changes for mode in MODE_TABLE)])),
    ("When a session stops",
     "At the goal: once the balance reaches the initial balance plus the goal. At the loss limit: before a"
     " stake whose loss would take the balance more than the loss limit below the initial balance, so a"
     " session can stop above that floor (its next stake would have crossed it). At the table limit: when"
     f" half the stake is more than the table's largest stake on one dozen (default {DEFAULT_TABLE_LIMIT})."),
    ("The module's estimate and the exact figures",
     "The module's own estimate, which the host shows, is the share of 10000 simulated sessions that"
     " reached the goal, played with the simulator's progression and no table limit: it carries sampling"
     " noise (about plus or minus one point) and measures a slightly different game. The exact figures of"
     " `advise`, `exact` and `sweep` are solved from the session's chain for the game you will play (your"
     " mode and the table's limit), with no sampling at all."),
)

EXAMPLE = """\
A worked example: base unit 1, balance 100, goal 10, loss limit 50, Conservative.
  spin  result  stake  balance  why
     1  loss        2       98  a loss is only counted (1 loss this cycle)
     2  loss        2       96  (2 losses)
     3  win         2       97  first win after losses, still at or below 100:
                                the stake is raised by 2 x 2 losses to 6
     4  win         6      100  not above 100, and a win at 6 would overshoot 101:
                                resized to 2, whose win ends at 101
     5  win         2      101  above 100: the cycle ends, a new one starts at 101
In Agressive mode spin 4 keeps the stake at 6."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """No options: the text is the same for every setting."""


def text() -> str:
    parts = []
    for title, body in SECTIONS:
        parts.append(title + "\n" + textwrap.fill(body, WIDTH, initial_indent="  ", subsequent_indent="  "))
    parts.append(EXAMPLE)
    return "\n\n".join(parts)


def run(args: argparse.Namespace) -> int:
    print(text())
    return Status.OK
