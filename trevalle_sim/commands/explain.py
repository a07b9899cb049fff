"""`trevalle explain`: what the strategy does, in words, with one worked
example computed by the stake rule itself (stake_rule.py), so the example
shows what the module plays; the README's section "What the strategy does"
says the same."""
from __future__ import annotations

import argparse

from .. import stake_rule
from ..console.errors import Status
from ..console.output import say
from ..setting import DEFAULT_TABLE_LIMIT, MODE_TABLE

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
     " units. A loss never changes the stake; it is only counted. After a win the balance is compared with"
     " the cycle's start. Above it, the cycle ends: the stake goes back to two base units and a new cycle"
     " starts at the new balance. Otherwise, the first win since the last loss raises the stake by two"
     " base units for every loss of the cycle so far (the count starts again only with a new cycle, so"
     " each raise is larger than the one before), and a further win, with no loss since the raise, does"
     " what the mode says."),
    ("What each mode changes",
     " ".join(["The modes differ in what a further win does to a stake already raised.",
               *(mode.changes for mode in MODE_TABLE)])),
    ("When a session stops",
     "Before every spin, three tests. At the goal: once the balance reaches the initial balance plus the"
     " goal. At the loss limit: before a stake whose loss would take the balance more than the loss limit"
     " below the initial balance, so a session can stop above that floor (its next stake would have"
     " crossed it). At the table limit (not in the simulator mode): when half the stake, in cents, is more"
     f" than the table's largest stake on one dozen (default {DEFAULT_TABLE_LIMIT})."),
    ("The module's estimate and the exact figures",
     "The module's own estimate, which the host shows, is the share of 10000 simulated sessions that"
     " reached the goal, played with the simulator's progression and no table limit: it carries sampling"
     " noise (about plus or minus one point) and measures a slightly different game. The exact figures of"
     " `advise`, `exact` and `sweep` are solved from the session's chain for the game you will play (your"
     " mode and the table's limit), with no sampling at all."),
)

# The worked example: a Conservative session whose eighth spin tells the
# rule apart from "resize only when a win would overshoot".
EXAMPLE_UNIT, EXAMPLE_BALANCE, EXAMPLE_GOAL, EXAMPLE_MAX_LOSS = 1, 100, 10, 50
EXAMPLE_SPINS = "LLWLLLWWW"


def show(amount: float) -> str:
    return f"{amount:g}"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """No options: the text is the same for every setting."""


def played(mode: str) -> list[tuple[stake_rule.State, stake_rule.State, str]]:
    """The example's spins in `mode`: (state before, state after, step)."""
    unit = EXAMPLE_UNIT
    state = stake_rule.start(unit, EXAMPLE_BALANCE)
    steps = []
    for spin in EXAMPLE_SPINS:
        if not stake_rule.goes_on(state, EXAMPLE_BALANCE, EXAMPLE_GOAL, EXAMPLE_MAX_LOSS, DEFAULT_TABLE_LIMIT):
            break
        new, step = stake_rule.after(state, spin == "W", unit, mode)
        steps.append((state, new, step))
        state = new
    return steps


def why(before: stake_rule.State, after: stake_rule.State, step: str) -> str:
    """What a spin did to the stake, with the rule's own numbers."""
    u = EXAMPLE_UNIT
    if step == "loss":
        return f"only counted ({after.losses} {'loss' if after.losses == 1 else 'losses'} this cycle)"
    if step == "new cycle":
        return (f"above the cycle's start {show(before.cycle_start)}: a new cycle starts at"
                f" {show(after.balance)}, the stake back to {show(after.stake)}")
    if step == "raise":
        return (f"the first win since a loss, not above {show(before.cycle_start)}: raised by 2 x"
                f" {before.losses} losses to {show(after.stake)}")
    mark = before.cycle_start + u
    pays = after.balance + 1.5 * before.stake
    if step == "resize":
        short = after.balance + before.stake / 2
        compared = "would have fallen short of" if short < mark else "would have passed"
        return (f"a further win: {show(after.balance)} + 1.5 x {show(before.stake)} = {show(pays)} is more than"
                f" {show(mark)}, so the stake becomes 2 x ({show(mark)} - {show(after.balance)}) ="
                f" {show(after.stake)}; a win at {show(before.stake)} ({show(short)}) {compared} {show(mark)}")
    return f"a further win: the stake stays {show(after.stake)}"


def example() -> list[str]:
    """The worked example's paragraphs, from the stake rule."""
    conservative = played("Conservative")
    lines = [f"A worked example: base unit {EXAMPLE_UNIT}, balance {EXAMPLE_BALANCE}, goal {EXAMPLE_GOAL},"
             f" loss limit {EXAMPLE_MAX_LOSS}, Conservative. Each line: the spin, its stake and the balance"
             f" after it, then what it did to the next stake."]
    for n, (before, after, step) in enumerate(conservative, 1):
        result = "loss" if step == "loss" else "win"
        lines.append(f"spin {n}: {result} at {show(before.stake)}, balance {show(after.balance)}:"
                     f" {why(before, after, step)}.")
    return lines


def aggressive_line() -> str | None:
    """Where Agressive mode parts from the example, from the stake rule."""
    conservative, aggressive = played("Conservative"), played(stake_rule.AGGRESSIVE)
    for n, ((_, c, _), (_, a, _)) in enumerate(zip(conservative, aggressive), 1):
        if c.stake != a.stake:
            text = f"In Agressive mode spin {n} keeps the stake at {show(a.stake)}"
            if n < len(aggressive):
                _, then, step = aggressive[n]
                text += (f": spin {n + 1} wins at {show(a.stake)} to {show(then.balance)}, "
                         + ("still in the cycle." if step != "new cycle" else "which ends the cycle."))
            return text
    return None


def run(args: argparse.Namespace) -> int:
    for n, (title, body) in enumerate(SECTIONS):
        if n:
            print()
        print(title)
        say(body, indent="  ", hanging="")
    print()
    first, *spins = example()
    say(first)
    for line in spins:
        say(line, indent="  ", hanging="    ")
    other = aggressive_line()
    if other is not None:
        say(other)
    return Status.OK
