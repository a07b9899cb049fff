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
