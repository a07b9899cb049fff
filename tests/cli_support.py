"""Running the `trevalle` command in a child interpreter, as a user would."""
import importlib.util
import json
import os
import sqlite3
import subprocess
import sys

import Trevalle
import trevalle_sim


class Command:
    """Runs `python -m trevalle_sim ARGS` in a child interpreter that finds
    our package and the extension modules as this interpreter found them,
    and nothing else: the child must bring its own host modules."""

    SENDER = "desk@trevalle.example"

    def __init__(self, tmp_path):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TREVALLE_FROM_ADDR")}
        roots = {os.path.dirname(os.path.dirname(trevalle_sim.__file__)), os.path.dirname(Trevalle.__file__)}
        for name in ("Add_strategy_Trevalle", "trevalle_exact"):
            spec = importlib.util.find_spec(name)
            if spec is not None and spec.origin:
                roots.add(os.path.dirname(spec.origin))
        env["PYTHONPATH"] = os.pathsep.join(sorted(roots))
        env["TREVALLE_FROM_ADDR"] = self.SENDER
        # Where the default data folder would be, should a command fall back to it.
        env["XDG_DATA_HOME"] = env["APPDATA"] = str(tmp_path / "user-data")
        env["HOME"] = str(tmp_path / "home")
        self.env = env
        self.cwd = tmp_path

    def argv(self, args, preamble: str | None = None) -> list[str]:
        """The child's command line; `preamble` is Python run in the child
        before the command (to inject a fault)."""
        args = [str(a) for a in args]
        if preamble is None:
            return [sys.executable, "-m", "trevalle_sim", *args]
        code = f"{preamble}\nimport sys\nfrom trevalle_sim.cli import main\nsys.exit(main(sys.argv[1:]))"
        return [sys.executable, "-c", code, *args]

    def __call__(self, *args, preamble: str | None = None):
        return subprocess.run(self.argv(args, preamble), cwd=self.cwd, env=self.env,
                              capture_output=True, text=True, timeout=600)


def fields(stdout: str) -> dict:
    """The "name: value" lines of the play summary."""
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def play(cli, tmp_path, *extra, seed=4, preamble=None):
    return cli("play", "--base-unit", 1, "--balance", 100, "--goal", 10, "--max-loss", 50, "--seed", seed,
               "--data-dir", tmp_path / "data", "--to", "player@example.org", *extra, preamble=preamble)


def db_rows(path, sql, *params):
    connection = sqlite3.connect(path)
    try:
        connection.row_factory = sqlite3.Row
        return [dict(row) for row in connection.execute(sql, params)]
    finally:
        connection.close()


def check_books(db, session_id, initial, first_stake):
    """The strategy's stored balance series against the table's stored rounds:
    each stake booked is the chips on the layout, and the balance after each
    spin is what the table paid."""
    (balances,) = [r["points"] for r in db_rows(db, "SELECT points FROM series WHERE session_id = ? AND name = ?",
                                                session_id, "balances")]
    balances = json.loads(balances)
    rounds = [r for r in db_rows(db, "SELECT * FROM rounds WHERE session_id = ? ORDER BY round", session_id)
              if r["stake_1"] or r["stake_2"] or r["stake_3"]]
    assert all(r["rejected"] == "[]" for r in db_rows(db, "SELECT rejected FROM rounds WHERE session_id = ?",
                                                      session_id))
    for r in rounds:  # half the stake on each of two dozens
        stakes = sorted(s for s in (r["stake_1"], r["stake_2"], r["stake_3"]) if s)
        assert len(stakes) == 2 and stakes[0] == stakes[1]
    assert 2 * max(rounds[0]["stake_1"], rounds[0]["stake_2"]) == first_stake
    # Betting steps of the first round that placed nothing lead the series.
    lead = len(balances) - len(rounds) - 1
    assert lead >= 0 and balances[:lead + 1] == [initial] * (lead + 1)
    cash = initial
    for r, booked in zip(rounds, balances[lead + 1:]):
        cash = round(cash - r["stake_1"] - r["stake_2"] - r["stake_3"] + r["payout"], 2)
        assert booked == cash
    return len(rounds)
