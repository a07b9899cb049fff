"""The `trevalle` command's commands, one module each, and the one table
that registers them.

Each row names the command, the module that holds it and its one-line
summary. The module gives the command's options (`add_arguments(parser)`)
and runs it (`run(args) -> exit status`); a module holding two commands
names its functions in the row. Modules are imported when the parser is
built, and import what is slow to load (the engine, matplotlib, the sweep's
libraries) only when their command runs.
"""
from __future__ import annotations

from typing import NamedTuple


class Command(NamedTuple):
    name: str
    module: str  # relative to this package
    summary: str
    add_arguments: str = "add_arguments"
    run: str = "run"


COMMANDS = (
    Command("advise", ".advise", "advise the base unit with the best chance of reaching the goal"),
    Command("play", ".play", "play one live session against the simulated table"),
    Command("history", ".history", "list the stored sessions, or show one session's rounds"),
    Command("exact", ".exact", "the exact chance and expectations of a session, solved, not sampled"),
    Command("best", ".best", "the best any betting can do at this table: the highest chance of the goal over"
            " every way of betting, exactly, and its policy"),
    Command("front", ".front", "the settings worth playing: the base units, loss limits and modes that no other"
            " beats on both the chance of the goal and the expected loss"),
    Command("sweep", "..sweep.command", "solve a whole grid of goals, loss limits, base units and modes exactly"),
    Command("bankroll", ".bankroll", "what many sessions do to a bankroll: the chance of a target before ruin,"
            " and the bankroll after each session, exactly"),
    Command("luck", ".luck", "was it luck: the stored sessions' total and endings against their exact distribution"),
    Command("fairness", ".fairness", "is the wheel fair: the spins of the stored rounds or of a file against the wheel"),
    Command("report", ".report", "one self-contained HTML page of the advice, the bankroll, the sessions' luck"
            " and the wheel's fairness"),
    Command("explain", ".explain", "what the strategy bets, how its stake grows, and what the figures mean"),
    Command("install", ".page", "add the strategy's option to a host page", "install_arguments", "run_install"),
    Command("remove", ".page", "remove marked blocks from a host page or script", "remove_arguments",
            "run_remove"),
)
