"""Every JSON document the commands write, read as a program would: a
top-level `schema` key of the one version, and every chance a fraction."""
import csv
import json
import math

import pytest

from cli_support import play
from trevalle_sim.console.output import SCHEMA

CHANCES = {"estimate", "estimate_interval"}  # the module's estimate; besides these every p_ key is a chance


def chances(value, key=None):
    """(key, number) of every chance in the document."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from chances(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from chances(v, key)
    elif isinstance(value, (int, float)) and not isinstance(value, bool) and key is not None \
            and (key.startswith("p_") or key in CHANCES):
        yield key, value


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    from cli_support import Command
    folder = tmp_path_factory.mktemp("json")
    done = play(Command(folder), folder)
    assert done.returncode == 0, done.stderr
    return folder / "data" / "sessions.sqlite3"


@pytest.mark.parametrize("args, least", [
    (["advise", "--units", "1,5", "--seed", "3", "--json"], {"p_goal", "estimate", "estimate_interval"}),
    (["exact", "--base-unit", "2", "--json"], {"p_goal", "p_loss_limit", "p_table_limit"}),
    (["bankroll", "--bankroll", "400", "--sessions", "5", "--units", "5", "--json"], {"p_target", "p_ahead"}),
    (["history", "--json"], set()),
    (["history", "1", "--json"], set()),
    (["luck", "--json"], {"p_value", "p_goal", "p_loss_limit", "p_table_limit"}),
    (["fairness", "--json"], {"p_value"}),
    (["sweep", "--balance", "60", "--goals", "4,8", "--max-losses", "8", "--units", "1,2", "--workers", "1",
      "--modes", "conservative,simulator"], {"p_goal"}),
])
def test_every_document_has_the_schema_and_chances_as_fractions(cli, tmp_path, database, args, least):
    if args[0] in ("history", "luck", "fairness"):
        args = [*args, "--db", database]
    if args[0] == "sweep":
        args = [*args, "--out", tmp_path / "sweep"]
    done = cli(*args)
    assert done.returncode == 0, done.stderr
    if args[0] == "sweep":
        document = json.loads((tmp_path / "sweep" / "sweep.json").read_text())
        with open(tmp_path / "sweep" / "results.csv", newline="") as file:
            found = [(k, float(v)) for row in csv.DictReader(file) for k, v in row.items()
                     if k.startswith("p_") and v]
    else:
        document = json.loads(done.stdout)
        found = list(chances(document))
    assert document["schema"] == SCHEMA
    assert least <= {key for key, _ in found}
    outside = [(key, value) for key, value in found if not (0 <= value <= 1 and math.isfinite(value))]
    assert not outside
