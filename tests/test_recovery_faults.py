"""Recovery files under faults: each session stored exactly once, whatever
runs at once and wherever a run is killed, and each file judged on its own,
so that one damaged file neither blocks the others nor raises a traceback."""
import copy
import json
import os
import pathlib
import sqlite3
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from cli_support import db_rows
from trevalle_sim.host.storage import SessionSettings, SessionStore, Unstored

RECORD = ["2027-01-04", "Casino", "Trevalle", 1, 100, 10, 110, "Won", "0:01:00"]


def kept_session(db, seed):
    """A recovery file as `play` leaves it when the database does not take
    the session (here a file that is not one); its path."""
    db.parent.mkdir(parents=True, exist_ok=True)
    blocked = not db.exists()
    if blocked:
        db.write_bytes(b"not a database")
    store = SessionStore(db)
    store.save_series([1, 2, 3])
    store.save_series([100, 99, 110])
    try:
        store.save_session(RECORD, table_name="Table 1", settings=SessionSettings(seed=seed, mode="Conservative"))
    except Unstored as unstored:
        return unstored.path
    finally:
        if blocked:
            db.unlink()
    raise AssertionError("the session was stored")


def sessions_by_seed(db):
    return sorted(row["seed"] for row in db_rows(db, "SELECT seed FROM sessions"))


def recovery_files(folder):
    return sorted(name for name in os.listdir(folder) if ".unstored-" in name)


# Each breaks a good file in one way, as a crash, a disk or a hand can.
def edited(change):
    def make(document):
        document = copy.deepcopy(document)
        change(document)
        return json.dumps(document).encode()
    return make


DAMAGES = {
    "a missing key": (edited(lambda d: d.pop("rounds")), "its rounds are not a list"),
    "a short record": (edited(lambda d: d["record"].pop()), "its session record does not hold 9 items"),
    "a wrong type": (edited(lambda d: d.update(series="spins")), "its series are not a list"),
    "a number beyond 64 bits": (edited(lambda d: d["record"].__setitem__(3, 2**70)),
                                "its session record holds a number beyond 64 bits"),
    "a number that is not finite": (lambda d: json.dumps(d).replace('"record": [', '"record": [NaN, ', 1).encode(),
                                    "it is not whole JSON: NaN is no amount"),
    "deep nesting": (lambda d: b"[" * 100_000 + b"]" * 100_000, "it nests values more than 4 deep, deeper than any session"),
    "not whole": (lambda d: json.dumps(d).encode()[:-20], "it is not whole JSON"),
    "not text": (lambda d: b"\xff\xfe" + json.dumps(d).encode(), "it is not UTF-8 text"),
    "another program's": (lambda d: b'{"kind": "something else"}', "it is not a session kept by this program"),
}


def test_each_damaged_file_is_named_moved_aside_and_the_good_ones_are_stored(cli, tmp_path):
    db = tmp_path / "data" / "sessions.sqlite3"
    good = kept_session(db, seed=1)
    document = json.loads(open(good).read())
    damaged = {}
    for n, (name, (damage, why)) in enumerate(DAMAGES.items()):
        path = db.parent / f"sessions.sqlite3.unstored-20000101-000000-1-{n}.json"
        path.write_bytes(damage(document))
        os.utime(path, (n, n))  # older than the good file: recovery goes oldest first
        damaged[str(path)] = why
    newer = kept_session(db, seed=2)

    done = cli("history", "--db", db)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    notes = done.stderr.splitlines()
    for path, why in damaged.items():
        (line,) = [line for line in notes if path in line]
        assert line.startswith(f"note: the session kept in {path} cannot be stored: {why}"), line
        assert line.endswith(f"; the file is moved aside to {path}.damaged")
    assert sessions_by_seed(db) == [1, 2]
    assert recovery_files(db.parent) == sorted(os.path.basename(p) + ".damaged" for p in damaged)
    assert {good, newer} <= {line.split(" kept in ")[1].split(" as session")[0] for line in notes if "stored the" in line}


# `history` killed at the worst moment: right after the session is committed,
# before its recovery file is removed.
KILLED_AFTER_COMMIT = """
import os
real_remove = os.remove
def remove(path, *args, **kwargs):
    if ".unstored-" in str(path):
        os._exit(9)
    return real_remove(path, *args, **kwargs)
os.remove = remove
"""


def test_a_session_stored_by_a_run_killed_before_it_removed_the_file_is_not_stored_again(cli, tmp_path):
    db = tmp_path / "data" / "sessions.sqlite3"
    path = kept_session(db, seed=3)
    assert cli("history", "--db", db, preamble=KILLED_AFTER_COMMIT).returncode == 9
    assert sessions_by_seed(db) == [3]
    done = cli("history", "--db", db)
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"note: the session kept in {path} was stored already, as session 1; its file is removed\n"
    assert sessions_by_seed(db) == [3]
    assert recovery_files(db.parent) == []


def test_storing_a_session_again_in_the_same_file_changes_nothing(tmp_path):
    db = tmp_path / "data" / "sessions.sqlite3"
    path = kept_session(db, seed=4)
    copy_path = path.replace(".json", "-copy.json")
    with open(path, "rb") as original, open(copy_path, "wb") as copy_file:
        copy_file.write(original.read())
    store = SessionStore(db)
    done = list(store.recover())
    assert [(d.session_id, d.already) for d in done] == [(1, False), (1, True)]
    assert sessions_by_seed(db) == [4]


def test_a_database_of_the_previous_version_is_upgraded_in_place_and_keeps_its_sessions(tmp_path):
    db = tmp_path / "sessions.sqlite3"
    store = SessionStore(db)
    store.save_session(RECORD, settings=SessionSettings(seed=5))
    connection = sqlite3.connect(db)
    with connection:  # as version 3 left it: no identity column
        connection.execute("DROP INDEX sessions_by_identity")
        connection.execute("ALTER TABLE sessions DROP COLUMN identity")
        connection.execute("PRAGMA user_version = 3")
    connection.close()
    store.save_session(RECORD, settings=SessionSettings(seed=6))
    assert sessions_by_seed(db) == [5, 6]
    assert db_rows(db, "PRAGMA user_version")[0]["user_version"] == 4
    assert [r["identity"] is None for r in db_rows(db, "SELECT identity FROM sessions ORDER BY id")] == [True, False]


@pytest.mark.parametrize("claimed_by", ["gone", "running"])
def test_a_file_claimed_by_a_run_that_is_gone_is_taken_over_and_one_a_run_holds_is_left(tmp_path, claimed_by):
    import subprocess
    import sys
    db = tmp_path / "data" / "sessions.sqlite3"
    path = kept_session(db, seed=7)
    if claimed_by == "gone":
        child = subprocess.Popen([sys.executable, "-c", "pass"])
        child.wait()
        owner = child.pid
    else:
        owner = 1  # runs all along
    os.replace(path, f"{path}.claimed-{owner}")
    store = SessionStore(db)
    done = list(store.recover())
    if claimed_by == "gone":
        assert [d.path for d in done] == [path]
        assert sessions_by_seed(db) == [7]
        assert recovery_files(db.parent) == []
    else:
        assert done == []
        assert recovery_files(db.parent) == [os.path.basename(path) + f".claimed-{owner}"]


# -- many `history` runs at once, some killed at random points ----------------------
RUNS = 8
KILLED_RUNS = 4
KEPT = 12


def test_history_runs_at_once_and_killed_at_random_points_store_each_session_once(cli, tmp_path):
    import random

    from kills_support import AT_THE_SIGNAL, campaign_seed, run_with_kills
    rng = random.Random(campaign_seed())
    killed_count = 0
    for round_ in range(3):
        db = tmp_path / f"data{round_}" / "sessions.sqlite3"
        for seed in range(KEPT):
            kept_session(db, seed)
        argv = cli.argv(["history", "--db", db], preamble=AT_THE_SIGNAL)
        children, killed = run_with_kills([argv] * RUNS, rng, KILLED_RUNS, within=0.1, cwd=tmp_path, env=cli.env)
        killed_count += len(killed)
        for k, child in enumerate(children):
            if k not in killed:
                assert child.returncode == 0, child.err
                assert "Traceback" not in child.err and "wait in recovery files" not in child.err, child.err
        # The next run stores what killed runs left; nothing is stored twice.
        done = cli("history", "--db", db)
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
        assert sessions_by_seed(db) == list(range(KEPT))
        assert recovery_files(db.parent) == []
    print(f"{killed_count} of {3 * RUNS} history runs killed")
    assert killed_count > 0


# -- any file at all -------------------------------------------------------------------
JSON = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**80), max_value=2**80) | st.floats() | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12)


@st.composite
def altered_documents(draw, document):
    """The good document with one value somewhere in it replaced by any JSON value."""
    document = copy.deepcopy(document)
    holder, key = None, None
    value = document
    for _ in range(draw(st.integers(1, 3))):
        if isinstance(value, dict) and value:
            holder, key = value, draw(st.sampled_from(sorted(value)))
        elif isinstance(value, list) and value:
            holder, key = value, draw(st.integers(0, len(value) - 1))
        else:
            break
        value = holder[key]
    if holder is not None:
        holder[key] = draw(JSON)
    return document


@pytest.fixture(scope="module")
def good_document(tmp_path_factory):
    folder = tmp_path_factory.mktemp("good")
    document = json.loads(open(kept_session(folder / "sessions.sqlite3", seed=9)).read())
    # Two rounds as the table settles them: number, pocket, stakes on the
    # three dozens, doubles, payout, rejected bets.
    document["rounds"] = [[1, "17", 17, 0.5, 0.5, 0, 0, 1.5, "[]"], [2, "0", 0, 1, 1, 0, 0, 0, "[]"]]
    return document


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_no_recovery_file_raises_anything_but_each_is_stored_or_moved_aside(tmp_path, good_document, data):
    document = data.draw(st.one_of(altered_documents(good_document), JSON))
    folder = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    path = folder / "sessions.sqlite3.unstored-20270101-000000-1-1.json"
    path.write_text(json.dumps(document))
    (done,) = SessionStore(folder / "sessions.sqlite3").recover()
    if done.damaged is None:
        assert done.session_id == 1 and not path.exists()
    else:
        assert done.why and os.path.exists(done.damaged) and not path.exists()
