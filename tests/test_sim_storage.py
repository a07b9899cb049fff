"""What the simulated host keeps of a session: the database, the report
messages in the outbox and the chart."""
import email
import email.policy
import os
import sqlite3

import pytest
from PIL import Image

from trevalle_sim.host import paths
from trevalle_sim.host.chart import StatsWindow
from trevalle_sim.host.clock import VirtualClock
from trevalle_sim.host.host import SimHost
from trevalle_sim.host.outbox import Outbox, Report, parse_body
from trevalle_sim.host.storage import SessionStore

RECORD = ["05/03/2024", "Trevalle Sim", "Trevalle", 1, 100, 10, 110.0, "Won", "0:11:20"]


@pytest.fixture
def store(tmp_path):
    return SessionStore(tmp_path / "data" / "sessions.sqlite3")


def test_a_session_is_one_row_with_its_series(store):
    store.save_series([0, 1, 2])
    store.save_series([100, 98, 101.0])
    first = store.save_session(RECORD, table_name="European Roulette")
    second = store.save_session(RECORD[:7] + ["Lost", "0:01:00"])

    sessions = store.sessions()
    assert [s.id for s in sessions] == [first, second]
    assert sessions[0][2:11] == tuple(RECORD)
    assert sessions[0].table_name == "European Roulette"
    assert store.series(first) == {"spins": [0, 1, 2], "balances": [100, 98, 101.0]}
    assert store.series(second) == {}  # the series went with the first record only


def test_numbers_keep_their_kind_and_other_values_become_text(store):
    store.save_session(["01/01/2025", ("tuple", "casino"), "Trevalle", 0.5, 100, 10, 99.5, "Tied", 61])
    session = store.sessions()[0]
    assert (session.casino, session.base_unit, session.initial_balance, session.duration) == (
        "('tuple', 'casino')", 0.5, 100, "61")


@pytest.mark.parametrize("record", [RECORD[:8], RECORD + ["extra"], []])
def test_a_record_of_the_wrong_length_stores_nothing(store, record):
    store.save_series([0])
    with pytest.raises(ValueError, match="nine|9"):
        store.save_session(record)
    assert not os.path.exists(store.path)


@pytest.mark.parametrize("values", [[0, "1"], [None], [True]])
def test_series_hold_numbers_only(store, values):
    with pytest.raises(TypeError):
        store.save_series(values)


def test_rounds_are_stored_with_the_session_and_paths_added_later(store, tmp_path):
    host = SimHost(clock=VirtualClock(start=0), seed=3, bankroll=50)
    host.table.select_chip(1)
    host.table.place_on_dozen(2)
    host.table.wait_until_closed()
    session = store.save_session(RECORD, rounds=host.table.rounds)
    store.set_paths(session, report_path=tmp_path / "r.eml", chart_path=tmp_path / "c.png")

    stored = store.sessions()[0]
    assert (stored.report_path, stored.chart_path) == (str(tmp_path / "r.eml"), str(tmp_path / "c.png"))
    (row,) = store.rounds(session)
    spun = host.table.rounds[0]
    assert row["result"] == spun.result and row["pocket"] == spun.pocket.label
    assert (row["stake_1"], row["stake_2"], row["stake_3"]) == (0, 1, 0)
    assert row["payout"] == (3 if spun.pocket.dozen == 2 else 0)


def test_reading_a_missing_or_foreign_file_fails_clearly(tmp_path):
    with pytest.raises(FileNotFoundError):
        SessionStore(tmp_path / "none.sqlite3").sessions()
    (tmp_path / "empty.sqlite3").write_bytes(b"")
    assert SessionStore(tmp_path / "empty.sqlite3").sessions() == []
    (tmp_path / "text.sqlite3").write_text("not a database, but long enough to have a header " * 3)
    with pytest.raises(sqlite3.DatabaseError):
        SessionStore(tmp_path / "text.sqlite3").sessions()


# -- outbox -------------------------------------------------------------------------
REPORT = Report("Trevalle Sim", "European Roulette", "player@example.org", "Won", "USD", 1, 100, 110.0, 10,
                "0:11:20", "Trevalle", "desk@example.org")


def read_message(path):
    with open(path, "rb") as file:
        return email.message_from_binary_file(file, policy=email.policy.default)


def test_a_report_is_a_standard_message_with_the_reports_values(tmp_path):
    path = Outbox(tmp_path / "outbox").write(REPORT, "session-1")
    message = read_message(path)
    assert (message["From"], message["To"]) == ("desk@example.org", "player@example.org")
    assert "Won" in message["Subject"] and message["Date"] and message["Message-ID"]
    assert parse_body(message) == {
        "Strategy": "Trevalle", "Casino": "Trevalle Sim", "Table": "European Roulette", "Result": "Won",
        "Currency": "USD", "Base unit": "1.00", "Initial balance": "100.00", "Final balance": "110.00",
        "Goal": "10.00", "Duration": "0:11:20",
    }


@pytest.mark.parametrize("known, lines", [
    ({}, {}),  # a host that knows nothing more adds no line
    (dict(net=-12.5, spins=31, max_loss=50, mode="Agressive", seed=0),
     {"Net result": "-12.50", "Spins": "31", "Loss limit": "50.00", "Mode": "Agressive", "Seed": "0"}),
    (dict(spins=0, mode="Conservative"), {"Spins": "0", "Mode": "Conservative"}),
])
def test_a_report_carries_what_the_host_knows_of_the_session(tmp_path, known, lines):
    message = read_message(Outbox(tmp_path).write(REPORT._replace(**known), "session-1"))
    body = parse_body(message)
    assert {k: body[k] for k in body if k in ("Net result", "Spins", "Loss limit", "Mode", "Seed")} == lines


def test_the_chart_is_attached_to_the_report_without_changing_its_body(tmp_path):
    outbox = Outbox(tmp_path / "outbox")
    path = outbox.write(REPORT, "session-1")
    body = parse_body(read_message(path))
    chart = tmp_path / "session-1.png"
    chart.write_bytes(b"\x89PNG\r\n\x1a\n not much of a picture")
    outbox.attach(path, str(chart))
    message = read_message(path)
    assert parse_body(message) == body and message["Subject"] == read_message(path)["Subject"]
    (attached,) = message.iter_attachments()
    assert (attached.get_filename(), attached.get_content()) == ("session-1.png", chart.read_bytes())
    assert sorted(p.name for p in (tmp_path / "outbox").iterdir()) == ["session-1.eml"]


def test_a_report_never_overwrites_an_earlier_one(tmp_path):
    outbox = Outbox(tmp_path)
    first = outbox.write(REPORT, "session-1")
    second = outbox.write(REPORT._replace(result="Lost"), "session-1")
    assert first != second and second.endswith("session-1-2.eml")
    assert "Won" in read_message(first)["Subject"] and "Lost" in read_message(second)["Subject"]


def test_a_value_with_a_line_break_cannot_add_headers(tmp_path):
    with pytest.raises(ValueError):
        Outbox(tmp_path).write(REPORT._replace(to_addr="a@b\nBcc: c@d"), "session-1")
    assert list(tmp_path.iterdir()) == []


# -- chart -------------------------------------------------------------------------
def test_the_chart_is_a_png_of_the_last_update(tmp_path):
    drawn = []
    window = StatsWindow("Live Stats", "Trevalle", "icon.ico", 100,
                         chart_path=lambda: str(tmp_path / "charts" / "c.png"), on_drawn=drawn.append,
                         snapshot=lambda: (100, 0))
    window.update_graph("Trevalle", [0], [100], 0)
    window.update_graph("Trevalle", [0, 1, 2], [100, 98, 101.0], 2)
    window.keep_alive()
    window.run()

    assert drawn == [str(tmp_path / "charts" / "c.png")] and window.path == drawn[0]
    with Image.open(window.path) as image:
        assert image.format == "PNG" and image.size == (800, 560)
        image.verify()
    assert window.stakes == [(0, 0), (2, 2)]
    assert [p.balance for p in window.points] == [100, 101.0]


@pytest.mark.parametrize(
    "spins, balances, stake, error",
    [([0, 1], [100], 2, ValueError), ([0], ["100"], 2, TypeError), ([0], [100], None, TypeError)],
)
def test_the_graph_refuses_what_it_cannot_draw(spins, balances, stake, error):
    with pytest.raises(error):
        StatsWindow("Live Stats", "Trevalle", "icon.ico", 100).update_graph("Trevalle", spins, balances, stake)


def test_a_window_without_a_chart_path_draws_nothing():
    window = StatsWindow("Live Stats", "Trevalle", "icon.ico", 100)
    window.update_graph("Trevalle", [0], [100], 0)
    window.run()
    assert window.path is None


# -- where the files go by default ----------------------------------------------------
@pytest.mark.parametrize(
    "platform, env, expected",
    [
        ("win32", {"APPDATA": os.path.join("C:", "Users", "u", "AppData", "Roaming")},
         os.path.join("C:", "Users", "u", "AppData", "Roaming", "trevalle")),
        ("linux", {"XDG_DATA_HOME": os.path.abspath("xdg")}, os.path.join(os.path.abspath("xdg"), "trevalle")),
        ("linux", {"XDG_DATA_HOME": "relative"}, os.path.join("HOME", ".local", "share", "trevalle")),
        ("linux", {}, os.path.join("HOME", ".local", "share", "trevalle")),
        ("darwin", {"XDG_DATA_HOME": os.path.abspath("xdg")},
         os.path.join("HOME", "Library", "Application Support", "trevalle")),
    ],
)
def test_the_default_data_folder_follows_the_platform(monkeypatch, platform, env, expected):
    monkeypatch.setattr(paths.sys, "platform", platform)
    for name in ("APPDATA", "XDG_DATA_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(paths.os.path, "expanduser", lambda p: p.replace("~", "HOME", 1))
    assert paths.default_data_dir() == expected
    assert paths.default_db() == os.path.join(expected, "sessions.sqlite3")


@pytest.mark.parametrize(
    "balance, shown",
    [(67.0, "67.00"), (10.005, "10.01"), (2.675, "2.67"), (1000000000000.0, "1000000000000.00"),
     (10**20 + 1, "100000000000000000001.00"), (0.1 + 0.2, "0.30")],
)
def test_the_reports_money_has_the_currencys_two_decimals(tmp_path, balance, shown):
    path = Outbox(tmp_path).write(REPORT._replace(balance=balance), "session-1")
    body = parse_body(read_message(path))
    assert body["Final balance"] == shown and body["Duration"] == "0:11:20"


def test_the_chart_names_the_session_and_draws_its_limits_outside_the_data():
    from trevalle_sim.host.chart import ChartLabels, build_figure

    window = StatsWindow("Live Stats", "Trevalle", "icon.ico", 100)
    for n in range(1, 8):  # a few spins, so that matplotlib would pick fractional ticks
        window.update_graph("Trevalle", list(range(n)), [100 + (-1) ** k * k for k in range(n)], 2)
    labels = ChartLabels("Casino $ A, European Roulette: base unit 1, Won", "EUR", 110, 50, "balance 100, goal 10")
    figure = build_figure(window, labels)
    axes, stake_axes = figure.axes
    assert axes.get_title() == "Casino \\$ A, European Roulette: base unit 1, Won\nbalance 100, goal 10"
    assert "EUR" in axes.get_ylabel() and "EUR" in stake_axes.get_ylabel()
    levels = {line.get_label(): line.get_ydata()[0] for line in axes.get_lines()}
    assert (levels["goal 110.00"], levels["loss limit 50.00"], levels["initial balance"]) == (110, 50, 100)
    # The stake has its own panel, one bar per spin from the first: none at spin 0.
    bars = stake_axes.patches
    assert [b.get_x() + b.get_width() / 2 for b in bars] == list(range(1, 7))
    ticks = [t for t in axes.get_xticks() if axes.get_xlim()[0] <= t <= axes.get_xlim()[1]]
    assert ticks and all(float(t).is_integer() for t in ticks)
    figure.canvas.draw()
    legend = figure.legends[0].get_window_extent()
    assert not legend.overlaps(axes.get_window_extent())  # it covers no data
    assert not legend.overlaps(stake_axes.get_window_extent())
    assert legend.y0 >= 0  # and stays on the figure


def test_a_session_is_stored_whole_or_not_at_all(store):
    from trevalle_sim.host.table import Round

    store.prepare()
    store.save_series([0, 1])
    store.save_series([100, 98])
    unspun = Round(number=1)  # no pocket: its row cannot be written
    with pytest.raises(ValueError, match="round 1 is not spun yet"):
        store.save_session(RECORD, rounds=[unspun])
    connection = sqlite3.connect(store.path)
    try:
        counts = [connection.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("sessions", "series", "rounds")]
    finally:
        connection.close()
    assert counts == [0, 0, 0]
