"""Set-up of a live session: arguments, the first-stake check, the mode
from the argument or the settings file, the table limit, the wait
condition, the statistics window and the starting balances."""
import json
import math

import pytest

import Trevalle
from fake_host import Call, FakeClock
from live_session_helpers import (
    AGGRESSIVE, ARGS, C, OTHER, T, WORKED_RESULTS, play, saved_balances, saved_data, sleep,
    stakes_offered, wk,
)


@pytest.fixture
def settings(tmp_path, monkeypatch):
    """APPDATA pointing at a folder that does not exist yet; the settings file's path."""
    appdata = tmp_path / "AppData" / "Roaming"
    monkeypatch.setenv("APPDATA", str(appdata))
    return appdata / "Marrowby_Roulette" / "form_data.txt"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_all_keywords_in_any_order_bind_like_positions(host, clock):
    args = dict(ARGS, max_loss=0)
    Trevalle.Trevalle_Strategy(*args.values())
    by_position = list(host.calls)
    host.calls.clear()
    Trevalle.Trevalle_Strategy(**dict(reversed(args.items())))
    assert host.calls == by_position
    assert by_position[-1].args[:3] == (C, T, "player@example.com")


def test_eleven_arguments_are_required(host, clock):
    with pytest.raises(TypeError) as caught:
        Trevalle.Trevalle_Strategy(*list(ARGS.values())[:10])
    assert str(caught.value) == (
        "Trevalle_Strategy() takes exactly 11 positional arguments (10 given)")
    assert host.calls == []


@pytest.mark.parametrize("base_unit", [0, 0.0, -1, 0.002, math.nan, -math.inf])
def test_base_unit_without_a_positive_first_stake_is_refused_first(
        host, monkeypatch, settings, base_unit):
    # Nothing may happen before the check: no clock, no settings file, no host.
    write(settings, '{"mode": "Agressive"}')
    clock = FakeClock(host.calls)
    read_clock = []
    monkeypatch.setattr(clock, "time", lambda: read_clock.append(1) or 0.0)
    monkeypatch.setattr(Trevalle, "time", clock)

    with pytest.raises(ValueError, match="base_unit"):
        play(base_unit=base_unit, number=0)
    assert host.calls == [] and read_clock == []
    assert settings.read_text() == '{"mode": "Agressive"}'


@pytest.mark.parametrize("number", [0, 0.0])
@pytest.mark.parametrize("content, expected", [
    ('{"mode": "Agressive"}', AGGRESSIVE),
    ('{"mode": "Conservative"}', OTHER),
    ('{"speed": 3}', OTHER),  # no mode at all: None, the other rule
])
def test_zero_takes_the_mode_from_the_settings_file_and_empties_it(
        host, clock, settings, number, content, expected):
    write(settings, content)
    host.script("result_check", *WORKED_RESULTS)
    play(number=number, goal=3)
    assert stakes_offered(host) == expected["stakes"]
    assert settings.exists() and settings.stat().st_size == 0


@pytest.mark.parametrize("number, expected", [
    ("Agressive", AGGRESSIVE),
    ("Conservative", OTHER),
    (1, OTHER),
])
def test_any_other_number_is_the_mode_and_leaves_the_file_alone(
        host, clock, monkeypatch, number, expected):
    # Without APPDATA, touching the settings file would fail.
    monkeypatch.delenv("APPDATA", raising=False)
    host.script("result_check", *WORKED_RESULTS)
    play(number=number, goal=3)
    assert stakes_offered(host) == expected["stakes"]


@pytest.mark.parametrize("stale", ["", "null"])
def test_empty_settings_are_read_again_until_the_host_writes_them(
        host, clock, monkeypatch, settings, stale):
    # The file holds nothing usable: it is emptied, then read again and
    # again; the host writes its settings during the third read.
    write(settings, stale)
    real_read = Trevalle.read_data_from_file
    reads = []

    def read_while_the_host_writes(path):
        reads.append(path)
        if len(reads) == 3:
            write(settings, '{"mode": "Agressive"}')
        return real_read(path)

    monkeypatch.setattr(Trevalle, "read_data_from_file", read_while_the_host_writes)
    host.script("result_check", *WORKED_RESULTS)
    play(number=0, goal=3)

    assert reads == [str(settings)] * 3
    assert host.names()[0] == "Wheelkeep.max_bets"  # all reads came before the table
    assert stakes_offered(host) == AGGRESSIVE["stakes"]
    assert settings.read_text() == '{"mode": "Agressive"}'  # written after the emptying


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),  # the folder is made, but the file is missing
    ("{mode: Agressive", json.JSONDecodeError),
])
def test_unreadable_settings_fail_before_the_table(host, clock, settings, content, error):
    if content is not None:
        write(settings, content)
    with pytest.raises(error):
        play(number=0)
    assert settings.parent.is_dir()
    assert host.calls == []
    if content is not None:
        assert settings.read_text() == content  # the failed read left it as it was


def test_missing_appdata_fails_with_its_key_error(host, clock, monkeypatch):
    monkeypatch.delenv("APPDATA", raising=False)
    with pytest.raises(KeyError) as caught:
        play(number=0)
    assert caught.value.args == ("APPDATA",)
    assert host.calls == []


def test_wait_condition_mutes_and_speaks_once(host, clock):
    host.script("is_light", True, True, True, False)
    play(max_loss=0)
    assert host.calls[:9] == [
        wk("max_bets", C, T),
        wk("is_light", C, T),
        wk("mute", C, T),
        wk("speak_message"),
        sleep(7),
        wk("speak_message"),
        wk("is_light", C, T),
        wk("is_light", C, T),
        wk("is_light", C, T),
    ]
    assert host.calls[9].name == "Wheelkeep.format_time"


@pytest.mark.parametrize("live_stats", [False, 0, "", None, []])
def test_falsy_live_stats_makes_no_window_call(host, clock, live_stats):
    host.script("result_check", *WORKED_RESULTS)
    play(liveStats=live_stats, goal=3)
    assert len(stakes_offered(host)) == 7
    assert [n for n in host.names() if n.startswith(("window.", "Trendpane."))] == []


def test_truthy_live_stats_draws_every_point_and_runs_the_window_last(host, clock):
    host.script("result_check", *WORKED_RESULTS)
    play(liveStats="yes", goal=3)
    graphs = [c.args for c in host.calls_to("window.update_graph")]
    balances = OTHER["balances"]
    # the opening point, one per betting step with its stake, the final point
    assert graphs[0] == ("Trevalle", [0], [100], 0)
    assert [g[2] for g in graphs[1:]] == [balances[:i] for i in range(1, len(balances) + 1)]
    assert [g[3] for g in graphs[1:]] == OTHER["stakes"] + [2]
    assert host.names().count("window.keep_alive") == len(graphs)
    assert host.names()[-1] == "window.run"
    assert host.calls_to("Trendpane.Trendpane") == [
        Call("Trendpane.Trendpane", ("Live Stats", "Trevalle", "assets/Wheelkeep_logo.ico", 100), {})]


@pytest.mark.parametrize("initial_balance, booked", [
    (100, 100),
    (100.005, 100.0),  # stored just below the half
    (100.015, 100.02),  # stored just above it
])
def test_starting_balance_is_rounded_to_cents(host, clock, initial_balance, booked):
    play(initial_balance=initial_balance, max_loss=0)
    (start,) = saved_balances(host)
    assert start == booked and type(start) is type(booked)
    assert saved_data(host)[4] == initial_balance  # the record keeps the argument


@pytest.mark.parametrize("limits", [
    [0, 0, 0, 0, 0, 50],
    (0, 0, 0, 0, 0, 50, 999),
    {5: 50},
])
def test_table_limit_is_item_five_of_max_bets(host, clock, limits):
    # A stake of 102 has a half of 51, above the limit of 50.
    host.answer("max_bets", limits)
    play(base_unit=51, initial_balance=1000, goal=100, max_loss=500)
    assert host.calls_to("can_I_bet") == []
    assert saved_data(host)[7] == "Table Limit"
