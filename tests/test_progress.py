"""Progress bars: what is printed while a bar shows goes above it in whole
lines, and a long step keeps the bar's clock moving."""
import io
import time

import pytest

from trevalle_sim.console import progress

tqdm = pytest.importorskip("tqdm").tqdm


def test_printed_lines_go_out_whole_with_the_bar_cleared_around_them(capsys):
    drawn = io.StringIO()
    bar = tqdm(total=10, desc="estimating", file=drawn, mininterval=0)
    try:
        with progress.Bar(bar).printing():
            print("Please wait while calculating", end="")
            print(" ...")
            print("second line")
    finally:
        bar.close()
    assert capsys.readouterr().out == "Please wait while calculating ...\nsecond line\n"
    # The bar was cleared before each line and drawn again after it.
    assert drawn.getvalue().count("estimating") >= 3


def test_a_ticking_bar_is_drawn_again_while_a_step_runs(monkeypatch):
    monkeypatch.setattr(progress, "TICK_SECONDS", 0.05)
    drawn = io.StringIO()
    bar = tqdm(total=1, desc="solving", file=drawn, mininterval=0)
    try:
        before = drawn.getvalue().count("solving")
        with progress.Bar(bar).ticking():
            time.sleep(0.5)  # one long step, no update
        assert drawn.getvalue().count("solving") >= before + 3
    finally:
        bar.close()


def test_no_bar_when_standard_error_is_not_a_terminal(capsys):
    with progress.progress(5, "estimating") as bar, bar.printing():
        bar.advance(3)
        print("a line")
    captured = capsys.readouterr()
    assert captured.out == "a line\n" and captured.err == ""


def test_a_work_bar_moves_with_each_stage_share_of_the_forecast():
    drawn = io.StringIO()
    bar = tqdm(total=10.0, file=drawn, mininterval=0)
    work = progress.WorkBar(bar)
    try:
        with work.stage(4.0, 1000) as told:  # 4 s of the 10 forecast, over 1000 states
            told(250)
            assert bar.n == pytest.approx(1.0)
            told(5000)  # past its forecast: the stage keeps to its share
            assert bar.n == pytest.approx(4.0)
        work.grow(2.0)  # a stage known only now
        assert bar.total == pytest.approx(12.0)
        with work.stage(6.0, 0):
            pass
        assert bar.n == pytest.approx(10.0)  # a stage's whole share once it ends
        work.advance(2.0)
        assert bar.n == pytest.approx(12.0)
    finally:
        bar.close()


@pytest.mark.parametrize("seconds, size, threads, text", [
    (0.84, 5e8, None, "about 0.8 s and 500 MB"),
    (40, 2.1e9, 15, "about 40 s and 2.10 GB on 15 threads"),
    (200, 3e12, 1, "about 3 min 20 s and more than 1000 GB on 1 thread"),
    (7300, 4e5, None, "about 2 h 01 min and 400 kB"),
])
def test_a_forecast_is_told_in_one_phrase(seconds, size, threads, text):
    assert progress.forecast_text(seconds, size, threads) == text
