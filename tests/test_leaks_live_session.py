"""Whole live sessions run many times, finishing or failing at various
points, leave no objects behind."""
import copy

import pytest

from test_live_failures import FULL_SESSION, FULL_SESSION_ARGS, HostDown, script_full_session
from leak_check import blocks_after
from live_session_helpers import fix_date, play


# A session that leaked one object would leave at least ROUNDS blocks; the
# allowance covers what the allocator and the fakes vary by on their own.
ROUNDS = 2000


def fresh(host):
    host.calls.clear()
    host.windows.clear()
    for answers in host.answers.values():
        answers.queue.clear()


@pytest.mark.parametrize("position", [None, 0, 3, len(FULL_SESSION) // 2, len(FULL_SESSION) - 1])
def test_no_leak_in_whole_sessions(host, clock, monkeypatch, position):
    fix_date(monkeypatch)

    def call():
        fresh(host)
        script_full_session(host)
        if position is not None:
            host.fail_call(position, HostDown("down"))
        try:
            play(**FULL_SESSION_ARGS)
        except HostDown:
            pass

    assert blocks_after(call, ROUNDS) < ROUNDS // 4


@pytest.mark.parametrize("function, answer", [
    ("max_bets", [0, 0, 0]),
    ("max_bets", [0, 0, 0, 0, 0, "x"]),
    ("optimize_bet_placement", ([1], [1], [1])),
    ("optimize_bet_placement", ([1, 1], [1])),
    ("optimize_bet_placement", ([1], [0.5])),
    ("find_best_combination", {1: 1, 2: 0.5}),
    ("find_best_combination", [1]),
])
def test_no_leak_in_refused_answers(host, clock, function, answer):
    def call():
        fresh(host)
        host.script("result_check", 5, 20)
        host.answer(function, copy.deepcopy(answer))  # new objects, so a kept one shows
        try:
            play()
        except (TypeError, ValueError, IndexError, KeyError, AttributeError):
            pass

    assert blocks_after(call, ROUNDS) < ROUNDS // 4


def test_no_leak_in_the_settings_file_and_the_refused_base_unit(host, clock, monkeypatch,
                                                               tmp_path):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    settings = tmp_path / "Marrowby_Roulette" / "form_data.txt"

    def call():
        fresh(host)
        settings.parent.mkdir(exist_ok=True)
        settings.write_text('{"mode": "Agressive"}')
        play(number=0, max_loss=0)
        try:
            play(base_unit=0)
        except ValueError:
            pass

    assert blocks_after(call, ROUNDS) < ROUNDS // 4
