"""The size estimate against what solves hold and take: the committed table
of measured settings (bench/fit_size_model.py writes it, with the model's
constants), settings solved here, and the ends of a solve that outgrows its
estimate or the memory."""
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import trevalle_exact

ROOT = pathlib.Path(__file__).resolve().parents[1]
TABLE = json.loads((pathlib.Path(__file__).parent / "data" / "size_table.json").read_text())
ROWS = TABLE["rows"]
TOLERANCE = TABLE["tolerance"]
# A peak may be forecast higher than this by up to the table's own bound for
# the shapes the model errs high on (a forecast too low lets a solve pass a
# budget it does not fit; one too high only refuses it early).
TOLERANCE_HIGH = TABLE["tolerance_high"]


def shown(row):
    return ",".join(f"{k}={v}" for k, v in row["setting"].items())


def test_the_table_spans_the_rules_wheels_and_both_ways_of_solving():
    assert {r["setting"]["rule"] for r in ROWS} == {"estimate", "Conservative", "Agressive"}
    assert {r["setting"]["wheel"] for r in ROWS} == {"european", "american"}
    for rule in ("estimate", "Conservative", "Agressive"):
        assert {r["method"] for r in ROWS if r["setting"]["rule"] == rule} == {"cycles", "full"}
    assert max(r["peak_bytes"] for r in ROWS) > 5 * 10**8


def on_threads(row):
    """Whether the row's solve set out to carry its cycle on several threads
    (from 96 cycle starts), which one core does not."""
    s = row["setting"]
    return row["method"] == "cycles" and math.ceil(s["goal"] / s["base_unit"] - 1e-9) >= 96


def assert_peak_forecast(forecast, peak):
    assert -TOLERANCE <= forecast / peak - 1 <= TOLERANCE_HIGH, (forecast, peak)


@pytest.mark.parametrize("row", ROWS, ids=shown)
def test_the_estimate_is_within_the_tolerance_of_what_the_solve_held_and_took(row):
    if on_threads(row) and (os.cpu_count() or 1) < 2 <= TABLE["cores"]:
        pytest.skip("measured on several threads, estimated for one core")
    size = trevalle_exact.estimate_size(**row["setting"])
    assert size["states"] == pytest.approx(row["held"], rel=TOLERANCE)
    assert_peak_forecast(size["bytes"], row["peak_bytes"])


@pytest.mark.parametrize("row", [r for r in ROWS if "one_thread_peak_bytes" in r], ids=shown)
def test_the_estimate_on_one_thread_is_within_the_tolerance_of_what_that_solve_took(row):
    # As a distribution and the sweep's workers solve: the walk carries the masses itself.
    size = trevalle_exact.estimate_size(**row["setting"], threads=1)
    assert_peak_forecast(size["bytes"], row["one_thread_peak_bytes"])


@pytest.mark.skipif((os.cpu_count() or 1) < 2 or TABLE["cores"] < 2, reason="measured or estimated for one core")
def test_the_threads_forecast_are_those_the_solve_carried_its_cycle_on():
    # A record kept means the blocks carried the masses on several threads;
    # none (fewer than 96 cycle starts, or a record given up past its most
    # states) means the walk carried them on one. A record within the
    # tolerance of the most states recorded may be forecast either way.
    most = 12_000_000  # analysis/cycles.hpp
    wrong = [shown(r) for r in ROWS if r["method"] == "cycles" and not
             (1 - TOLERANCE) * most <= r["recorded"] <= (1 + TOLERANCE) * most and
             (trevalle_exact.estimate_size(**r["setting"])["threads"] > 1) != (r["recorded"] > 0)]
    assert not wrong


@pytest.mark.skipif(not (ROOT / "analysis" / "size_model.json").is_file(), reason="needs the source tree")
def test_the_module_is_built_with_the_committed_constants():
    committed = json.loads((ROOT / "analysis" / "size_model.json").read_text())["constants"]
    assert trevalle_exact._SIZE_MODEL == pytest.approx(committed, rel=1e-12)


@pytest.mark.parametrize("row", [r for r in ROWS if r["held"] < 60000][::3], ids=shown)
def test_the_estimate_still_fits_the_solve_as_it_is(row):
    # A change to what the solve holds shows here until the model is refitted.
    held = trevalle_exact._held_states("auto", **row["setting"], max_states=10**9)
    assert trevalle_exact.estimate_size(**row["setting"])["states"] == pytest.approx(held, rel=TOLERANCE)


# What the fit tells the two ways of carrying a cycle apart by: the states
# recorded for the threads, from 96 cycle starts on and with more than one.
@pytest.mark.parametrize("goal, threads, records", [
    (100, 2, True), (100, None, (os.cpu_count() or 1) > 1), (100, 1, False), (95, 2, False),
])
def test_a_solve_records_its_cycle_only_to_carry_it_on_several_threads(goal, threads, records):
    setting = dict(base_unit=1, initial_balance=100, goal=goal, max_loss=4, threads=threads)
    sizes = trevalle_exact._sizes("auto", **setting)
    assert (sizes["recorded"] > sizes["held"]) == records and (sizes["recorded"] == 0) != records
    assert sizes["held"] == trevalle_exact._held_states("auto", **setting)


@pytest.mark.parametrize("base_unit", [1, 0.5, 0.015, 0.125])
def test_a_session_that_ends_at_once_is_one_state(base_unit):
    # A negative loss limit: the first stake is never affordable. (The
    # estimate once divided it into a NaN and cast that to an integer.)
    setting = dict(base_unit=base_unit, initial_balance=20, goal=0.5, max_loss=-2)
    size = trevalle_exact.estimate_size(**setting)
    assert size["states"] == 1 and 0 < size["bytes"] < 10**7
    figures = trevalle_exact.solve(**setting, max_states=1)
    assert (figures["p_loss_limit"], figures["expected_spins"]) == (1, 0)


def test_a_chain_larger_than_its_estimate_is_refused_by_its_own_count():
    short = [r for r in ROWS if r["method"] == "cycles"
             and trevalle_exact.estimate_size(**r["setting"])["states"] < r["held"]]
    if not short:
        pytest.skip("the estimate covers every setting of the table")
    row = min(short, key=lambda r: r["held"])
    estimate = trevalle_exact.estimate_size(**row["setting"])["states"]
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.solve(**row["setting"], max_states=estimate)
    assert refused.value.states == estimate + 1 and not refused.value.out_of_memory


def run_limited(code, megabytes):
    """`code` in a child whose address space is capped `megabytes` above its start."""
    prelude = textwrap.dedent(f"""
        import resource
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + {megabytes} * 2**20, resource.RLIM_INFINITY))
    """)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


needs_a_cap = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="caps the address space (Linux; AddressSanitizer reserves more than the cap)")

BIG = dict(base_unit=0.5, initial_balance=1500, goal=100, max_loss=500)  # about 450 MB


@needs_a_cap
def test_the_default_budget_is_a_share_of_the_memory_left_and_a_failed_allocation_a_refusal():
    # Under a cap of 150 MB the default budget refuses the setting before any
    # allocation; allowed more than the cap, its allocations fail and the
    # solve ends as a refusal, never a crash.
    done = run_limited(f"""
        import trevalle_exact
        setting = {BIG!r}
        size = trevalle_exact.estimate_size(**setting)
        for allowed in (None, 10**12):
            try:
                trevalle_exact.solve(**setting, max_memory=allowed)
            except trevalle_exact.SettingTooLarge as e:
                print(e.out_of_memory, e.states == size["states"], e.bytes == size["bytes"], e.budget, e.available)
                print(e)
    """, 150)
    lines = done.stdout.splitlines()
    assert len(lines) == 4, done.stdout + done.stderr
    refused, budget, available = lines[0].rsplit(" ", 2)
    assert refused == "False True True" and 0 < int(available) <= 150 * 2**20
    assert int(budget) == int(int(available) * trevalle_exact.DEFAULT_MEMORY_SHARE)
    assert "a solve may take by default" in lines[1] and "available now" in lines[1]
    assert lines[2] == "True True True 1000000000000 None", lines[2]
    assert "ran out of memory" in lines[3] and "GB of memory" in lines[3]


@needs_a_cap
def test_the_exact_command_says_what_memory_the_setting_needs_and_what_is_available(tmp_path):
    done = run_limited("""
        import sys
        from trevalle_sim.cli import main
        sys.exit(main(["exact", "--base-unit", "0.5", "--balance", "1500", "--goal", "100",
                       "--max-loss", "500"]))
    """, 150)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    said = (done.stdout + done.stderr).strip()
    assert said.count("\n") == 0 and re.search(r"needs about [0-9.]+ [MG]B of memory, and [0-9.]+ MB is"
                                                r" available now", said), said
    assert "--max-memory" in said, said


def test_a_solve_that_outgrows_its_forecast_is_stopped_at_its_budget():
    # The containers' meter sees every growth: a budget between the forecast
    # and what the solve takes refuses it as it passes the budget.
    setting = dict(base_unit=0.25, initial_balance=600, goal=12.5, max_loss=200)
    forecast = trevalle_exact.estimate_size(**setting)["bytes"]
    metered = trevalle_exact._sizes("auto", **setting)["metered"]
    assert forecast < metered  # this setting's solve takes a little more than forecast
    budget = (forecast + metered) // 2
    with pytest.raises(trevalle_exact.SettingTooLarge) as refused:
        trevalle_exact.solve(**setting, max_memory=budget)
    assert refused.value.budget == budget and refused.value.bytes > budget and not refused.value.out_of_memory
    assert trevalle_exact.solve(**setting, max_memory=metered)["p_goal"] > 0


# A Ctrl+C or a host's error raised while the memory available is read must
# reach the caller as it was raised; a source this platform lacks (a missing
# file) only moves the reading on to the next source.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the reading goes through /proc on Linux")
@pytest.mark.parametrize("raised", [KeyboardInterrupt(), RuntimeError("the host's io failed"), MemoryError()],
                         ids=["ctrl-c", "host error", "memory"])
def test_what_stops_the_memory_reading_reaches_the_caller(monkeypatch, raised):
    import io

    real_open = io.open

    def opened(path, *args, **kwargs):
        if str(path).startswith("/proc/"):
            raise raised
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(io, "open", opened)
    with pytest.raises(BaseException) as caught:
        trevalle_exact.available_memory()
    assert caught.value is raised
    # A solve whose forecast takes a fresh reading (BIG: about 450 MB), stopped
    # before it allocates anything.
    with pytest.raises(BaseException) as caught:
        trevalle_exact.solve(**BIG)
    assert caught.value is raised


# A Ctrl+C that arrives as the file is closed after an ordinary failed read
# is kept, not dropped with the read's failure.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the reading goes through /proc on Linux")
def test_a_ctrl_c_while_closing_after_a_failed_read_reaches_the_caller(monkeypatch):
    import io

    real_open = io.open
    raised = KeyboardInterrupt()

    class Failing:
        def read(self):
            raise OSError(5, "Input/output error")

        def close(self):
            raise raised

    def opened(path, *args, **kwargs):
        return Failing() if str(path).startswith("/proc/") else real_open(path, *args, **kwargs)

    monkeypatch.setattr(io, "open", opened)
    with pytest.raises(KeyboardInterrupt) as caught:
        trevalle_exact.available_memory()
    assert caught.value is raised


# A limit past a double's range (as a host's resource module may report
# one) bounds nothing: the reading goes on without it instead of failing.
@pytest.mark.skipif(sys.platform == "win32", reason="no resource module on Windows")
def test_a_limit_past_a_double_bounds_nothing(monkeypatch):
    import resource

    unbounded = trevalle_exact.available_memory()
    monkeypatch.setattr(resource, "getrlimit", lambda which: (10**400, 10**400))
    assert 0 < trevalle_exact.available_memory() <= 1.1 * unbounded


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the reading goes through /proc on Linux")
def test_a_missing_memory_file_falls_back_on_the_free_pages(monkeypatch):
    import io

    real_open = io.open

    def opened(path, *args, **kwargs):
        if str(path) == "/proc/meminfo":
            raise FileNotFoundError(2, "No such file or directory", path)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(io, "open", opened)
    pages, page = os.sysconf("SC_AVPHYS_PAGES"), os.sysconf("SC_PAGE_SIZE")
    # Within the cgroup's and the address space's room, so at most the free pages
    # (read a moment apart: within a tenth).
    assert 0 < trevalle_exact.available_memory() <= 1.1 * pages * page
