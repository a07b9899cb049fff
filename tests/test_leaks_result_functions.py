"""Calling the result functions many times, with good and with bad input, leaves
no objects behind (every error path releases what it holds)."""
import pytest

import Trevalle
from leak_check import blocks_after, swallow



@pytest.mark.parametrize(
    "call",
    [
        swallow(Trevalle.get_dozen, 13),
        swallow(Trevalle.get_dozen, 2.5e9),
        swallow(Trevalle.get_dozen, 10**30),
        swallow(Trevalle.get_dozen, None),
        swallow(Trevalle.last_two_hit, [1, 0, 2, 2, 3]),
        swallow(Trevalle.last_two_hit, 5),
        swallow(Trevalle.last_two_hit, [1, None]),
        swallow(Trevalle.first_two_dozens, [0, 30, 5, 15]),
        swallow(Trevalle.first_two_dozens, [20]),
        swallow(Trevalle.first_two_dozens, [5, "x"]),
        swallow(Trevalle.first_two_dozens, 7),
        swallow(Trevalle.process_data, {"mode": 1}),
        swallow(Trevalle.process_data, None),
        swallow(Trevalle.read_data_from_file, "/nonexistent/form_data.txt"),
        swallow(Trevalle.FTW_Dozens, "c"),
        swallow(Trevalle.FTW_Dozens, "c", table="t", casino="c"),
        swallow(Trevalle.FTW_Dozens, "c", "t", x=1),
    ],
)
def test_no_leak(call):
    assert blocks_after(call, 5000) < 50


def table_gone(*args):
    raise KeyError("table gone")  # a new exception each time, with a traceback of its own


@pytest.mark.parametrize("reads", [[5, 0, 7, 20], [30] * 13, [5, table_gone]])
def test_no_leak_in_ftw_dozens(host, clock, reads):
    def call():
        host.answers["Wheelkeep.result_check"].queue.clear()
        host.script("result_check", *reads)
        host.calls.clear()
        try:
            Trevalle.FTW_Dozens("c", "t")
        except KeyError:
            pass
    assert blocks_after(call, 2000) < 50


def test_no_leak_in_settings_file(tmp_path):
    good = tmp_path / "good.txt"
    good.write_text('{"mode": "Agressive"}')
    bad = tmp_path / "bad.txt"
    bad.write_text("{")
    assert blocks_after(swallow(Trevalle.read_data_from_file, str(good)), 2000) < 50
    assert blocks_after(swallow(Trevalle.read_data_from_file, str(bad)), 2000) < 50
