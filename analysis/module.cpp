// trevalle_exact: the exact figures of a session, from its Markov chain.
// Its start-up and its table of functions; the functions are in
// analysis/functions.cpp.
#include <Python.h>

#include <iterator>

#include "analysis/functions.hpp"
#include "analysis/memory_budget.hpp"
#include "analysis/solve.hpp"
#include "frame/entry.hpp"
#include "frame/module_frame.hpp"

namespace trevalle::exact {
namespace {

using frame::Ref;

// The macro must expand to a string literal, quotes included, because it initialises a char array:
// "1.2" compiles, a bare 1.2 does not.
constexpr const char kVersion[] = TREVALLE_VERSION;  // from the build

constexpr const char kDoc[] =
    "Exact figures of a Trevalle session, solved from its Markov chain rather than sampled.";

// Shared by seven of the signatures below; best() and best_size() spell out their own. It is a
// macro because adjacent string literals are joined while compiling, which a named constant could
// not take part in. It ends without a comma, so what follows brings its own. The defaults are text
// for help() and have no effect on how arguments are parsed.
#define TREVALLE_SETTING_PARAMETERS \
  "base_unit, initial_balance, goal, max_loss, rule='estimate', wheel='european', max_dozen=None"

// Each row gives the Python name, the C++ function, its calling convention and its text; the two
// names may differ, as estimate_size is served by estimate. The flags must fit the wrapper:
// FRAME_KEYWORDS goes with METH_VARARGS | METH_KEYWORDS, FRAME_ONE_ARG with METH_NOARGS or METH_O.
// CPython recognises a signature when the text opens with the row's own name and a bracket and the
// signature closes with ")\n--\n\n", with no blank line before that marker. The row of nulls ends
// the table and must stay last.
PyMethodDef g_functions[] = {
    {"solve", FRAME_KEYWORDS(solve), METH_VARARGS | METH_KEYWORDS,
     "solve(*, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None,"
     " lengths=True, stakes=True, runs=True)\n--\n\n"
     "The exact figures of one session, as a dict keyed by the names of FIGURES (each with its\n"
     "kind and meaning there): the chance of each way the session ends (they sum to 1), the\n"
     "expected final balance, net, stakes and spins, quantiles of the session length (None for a\n"
     "chain above LENGTH_STATES_LIMIT states), of the largest stake and of the longest run of\n"
     "losses (None above 2 * 10**5 states), the states solved, and wald_residual\n"
     "(expected_net + house edge times expected_staked, 0 up to rounding when every amount is\n"
     "whole hundredths).\n\n"
     "rule: one of RULES: 'estimate' (the simulator's progression) or a mode of the live\n"
     "session (the names after it), which also ends when half the stake passes max_dozen (None:\n"
     "no table limit). wheel: one of WHEELS, on which a spin wins with 24 of its pockets (24/37\n"
     "on 'european').\n\n"
     "Raises SettingTooLarge when the forecast memory of the solve (estimate_size), or the\n"
     "memory it takes should it outgrow the forecast, passes max_memory bytes (None:\n"
     "DEFAULT_MEMORY_SHARE of the memory available now, available_memory()), when the states it\n"
     "holds at once pass max_states (None: no bound), or when it runs out of memory; ValueError\n"
     "for a bad rule, wheel, amount, max_states or max_memory, or a first stake\n"
     "round(2 * base_unit, 2) not above 0.\n\n"
     "progress: None, or a callable that a solve in the main thread calls now and then with the\n"
     "work done so far (states moved, as estimate_size()['work'] forecasts it); what it raises\n"
     "ends the solve.\n\n"
     "lengths: False leaves out the walk of the session's length spin by spin (spins_median,\n"
     "spins_p90 and spins_p99 are then None), most of the work of a small solve; stakes: False\n"
     "leaves out the figures of the largest stake (largest_stake_p50, _p90, _p99 and _max are\n"
     "then None), runs: False those of the losing runs (losing_run_p99).\n\n"
     "threads: how many threads a large solve uses (None: one per core); the figures are the same\n"
     "for any count. The interpreter lock is released while it solves, so that solves in several\n"
     "threads run in parallel; Ctrl+C (seen by the main thread only) stops a solve in the main\n"
     "thread, interrupt_solves() those in the others."},
    {"distribution", FRAME_KEYWORDS(distribution), METH_VARARGS | METH_KEYWORDS,
     "distribution(*, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None)\n--\n\n"
     "The exact distribution of one session's net result (final minus initial balance), as a\n"
     "dict {'net': [...], 'probability': [...]}: every net result the session can end with,\n"
     "ascending (in whole hundredths when the initial balance is), and its chance (they sum to\n"
     "1). The arguments, refusals, progress and lock handling are those of solve(). A base unit\n"
     "of whole hundredths takes it from the walk of the session's cycles (on one thread, at\n"
     "about the cost of such a solve); any other walks every state of the session's chain.\n"
     "estimate_size(..., distribution=True) forecasts it."},
    {"flat", FRAME_KEYWORDS(flat), METH_VARARGS | METH_KEYWORDS,
     "flat(*, " TREVALLE_SETTING_PARAMETERS ", max_states=None, max_memory=None)\n--\n\n"
     "The same session played with flat stakes, the baseline of the progression: the first\n"
     "stake round(2 * base_unit, 2), half on each of the same two dozens, on every spin, with the\n"
     "same goal, loss limit and table limit, solved exactly over the chain of its balances:\n"
     "{'p_goal', 'p_loss_limit', 'p_table_limit', 'expected_net', 'expected_spins', 'states'}.\n"
     "The arguments and refusals are those of solve() (max_states bounds the balances, 10**7\n"
     "when None; its balances and their band are held to max_memory as they grow)."},
    {"best", FRAME_KEYWORDS(best), METH_VARARGS | METH_KEYWORDS,
     "best(*, initial_balance, goal, max_loss, max_stake=None, grid, wheel='european',\n"
     "     bets=None, max_memory=None, progress=None)\n--\n\n"
     "The best any betting can do: the highest chance of reaching the goal before the loss limit\n"
     "over every way of betting one bet per spin on the table's bets ('even' 1:1, 'dozen' 2:1\n"
     "(or a column), 'six_line' 5:1, 'corner' 8:1, 'street' 11:1, 'split' 17:1, 'straight'\n"
     "35:1; bets: a list of them, None for all), any stake a whole number of `grid` that cannot\n"
     "break the loss limit (at most the balance) and is at most max_stake (None: no limit). The\n"
     "goal is rounded up to the grid, the limits down. Solved by policy iteration, each policy's\n"
     "chances to their fixed point; of the policies with the best chance, the one that stakes\n"
     "least in all. {'p_goal', 'expected_net', 'expected_spins', 'expected_staked', 'grid',\n"
     "'rounds', 'moves': [(net, bet, stake), ...] for every net result that bets}. ValueError for\n"
     "amounts the grid cannot hold or too many steps; SettingTooLarge when its tables\n"
     "(best_size()) pass max_memory (None: DEFAULT_MEMORY_SHARE of the memory available now).\n"
     "progress is told the moves weighed so far, as solve()'s is; the lock is released while it\n"
     "solves."},
    {"best_size", FRAME_KEYWORDS(best_size_of), METH_VARARGS | METH_KEYWORDS,
     "best_size(*, initial_balance, goal, max_loss, max_stake=None, grid, wheel='european',\n"
     "     bets=None)\n--\n\n"
     "The forecast of best() for the same arguments, made without solving: {'steps': the net\n"
     "results on the grid, 'bytes': the memory of its tables, 'work': the moves it weighs (as a\n"
     "progress callable is told them), 'seconds': its time on a machine like the one it was\n"
     "measured on, 'threads': 1}. ValueError as best() refuses the amounts."},
    {"estimate_size", FRAME_KEYWORDS(estimate), METH_VARARGS | METH_KEYWORDS,
     "estimate_size(*, " TREVALLE_SETTING_PARAMETERS ", threads=None, distribution=False)\n--\n\n"
     "The forecast of a solve of this setting on `threads` threads (None: one per core), or of\n"
     "its distribution() with `distribution`, made without solving: {'states': the states held\n"
     "at once, 'bytes': the peak memory, 'work': the states moved (as a progress callable is\n"
     "told them), 'seconds': the time it takes on a machine like the one it was measured on\n"
     "(good to some tens of percent), 'threads': the threads it runs on}."},
    {"interrupt_solves", FRAME_ONE_ARG(interrupt_solves), METH_NOARGS,
     "interrupt_solves()\n--\n\n"
     "Stops every solve (solve, distribution, flat, best) running now in a thread other than\n"
     "the main one: each raises KeyboardInterrupt in its thread within moments. Solves started\n"
     "afterwards run as usual. Ctrl+C reaches only the main thread: a caller that solves on other\n"
     "threads calls this when it is interrupted, so that its threads end at once."},
    {"available_memory", FRAME_ONE_ARG(available), METH_NOARGS,
     "available_memory()\n--\n\n"
     "The memory available to this process now, in bytes, of which the default max_memory is\n"
     "DEFAULT_MEMORY_SHARE: the physical memory free or reclaimable, within the room left by\n"
     "the process's control group and address-space limits (0 when it cannot be read), read\n"
     "afresh. What stops the reading other than a source this platform lacks (a Ctrl+C, a\n"
     "MemoryError) is raised as it was."},
    {"_solve_with", FRAME_KEYWORDS(solve_with), METH_VARARGS | METH_KEYWORDS,
     "_solve_with(method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None,"
     " lengths=True, stakes=True, runs=True)\n--\n\n"
     "solve() by a given method: 'auto', 'full' (the whole chain) or 'cycles' (for a base unit of\n"
     "whole hundredths); for checking one against the other."},
    {"_held_states", FRAME_KEYWORDS(held_states), METH_VARARGS | METH_KEYWORDS,
     "_held_states(method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None,"
     " lengths=True, stakes=True, runs=True)\n--\n\n"
     "_solve_with(), answering the most states the solve held at once, as max_states counts\n"
     "them; for fitting the size estimate (bench/fit_size_model.py)."},
    {"_sizes", FRAME_KEYWORDS(sizes), METH_VARARGS | METH_KEYWORDS,
     "_sizes(method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None,"
     " lengths=True, stakes=True, runs=True)\n--\n\n"
     "_solve_with(), answering {'held': the most states held at once, 'recorded': the states\n"
     "recorded for the threads that carry the cycle's masses (0 when the walk carried them),\n"
     "'metered': the most bytes its large containers held at once, as max_memory counts them,\n"
     "'work': the states it moved}; for fitting the size estimate (bench/fit_size_model.py)."},
    {"_plain_copies", FRAME_ONE_ARG(plain_copies), METH_O,
     "_plain_copies(on, /)\n--\n\n"
     "With a true `on`, every solve after it runs the plain copies of the loops that also have an\n"
     "AVX2 copy (the processor's choice again with a false one); for checking that both give\n"
     "the same figures."},
    {nullptr, nullptr, 0, nullptr},
};

// One slot per function, null at first: the table has 13 rows, the last being its end marker, so
// the size comes to 12 and follows the table when rows change.
PyObject* g_function_objects[std::size(g_functions) - 1] = {};

// Binds a new reference under `name`. 0 or -1.
int bind_new(const char* name, Ref value) noexcept {
  // An empty value means that the call which made the object failed and left its exception set, so
  // -1 passes that on and nothing is bound. The parameter owns its reference and drops it on
  // return, so the namespace must hold one of its own.
  return value ? frame::bind_in_namespace(name, value.get()) : -1;
}

// The steps run in order, and the first that fails ends the start-up with FAIL_INIT(), leaving the
// later names unbound. Since this is noexcept, a C++ exception escaping from a step would
// terminate the process, so failures have to come back as a negative result or an empty Ref.
int body(PyObject*) noexcept {
  if (bind_new("__doc__", Ref::steal(PyUnicode_FromString(kDoc))) < 0) return FAIL_INIT();
  if (bind_new("__version__", Ref::steal(PyUnicode_FromString(kVersion))) < 0) return FAIL_INIT();
  // A copy of the C++ constant, 0.5: with 8 GB available, a solve without max_memory is held to 4
  // GB. Rebinding the Python name leaves the constant as it is.
  if (bind_new("DEFAULT_MEMORY_SHARE", Ref::steal(PyFloat_FromDouble(kDefaultMemoryShare))) < 0) {
    return FAIL_INIT();
  }
  // Stands before the first use of setting_too_large(), the tables and size_model(), and before
  // the functions are bound. Whatever these need prepared has to be ready by then, so keep it
  // ahead of them.
  if (prepare_functions() < 0) return FAIL_INIT();
  // Handed over as a plain pointer, so this line releases no reference, unlike the values that go
  // through bind_new.
  if (frame::bind_in_namespace("SettingTooLarge", setting_too_large()) < 0) return FAIL_INIT();
  // The text of solve() refers to FIGURES, LENGTH_STATES_LIMIT, WHEELS and RULES by name, so
  // renaming one of these bindings means changing that text too.
  if (bind_new("FIGURES", figure_table()) < 0) return FAIL_INIT();
  // Lets callers compare a forecast with the bound above which solve() documents None for its
  // length quantiles. The conversion goes through unsigned long long, at least 64 bits wide even
  // where long has 32.
  if (bind_new("LENGTH_STATES_LIMIT", Ref::steal(PyLong_FromUnsignedLongLong(kLengthStatesLimit))) <
      0) {
    return FAIL_INIT();
  }
  if (bind_new("WHEELS", wheel_table()) < 0) return FAIL_INIT();
  if (bind_new("RULES", rule_table()) < 0) return FAIL_INIT();
  if (bind_new("_SIZE_MODEL", size_model()) < 0) return FAIL_INIT();
  // Bound last, so that a failure in a step above ends the start-up before any function of the
  // table is in the namespace.
  if (frame::bind_functions(g_functions, g_function_objects) < 0) return FAIL_INIT();
  return 0;
}

// A list with no names still carries its null end marker, so a reader that walks up to the null
// stops at once.
const char* const kNoBuiltins[] = {nullptr};
// The fields are given by position, so their order has to follow frame::ModuleSpec. The name has
// to agree with the suffix of PyInit_trevalle_exact. Static storage keeps the spec valid after the
// entry point has returned.
const frame::ModuleSpec kSpec = {"trevalle_exact", kNoBuiltins, nullptr, body};

}  // namespace
}  // namespace trevalle::exact

// The interpreter looks up PyInit_ plus the module's name, so the function needs the C linkage and
// export that PyMODINIT_FUNC gives it. Renaming the module means changing this name and the one in
// kSpec.
PyMODINIT_FUNC PyInit_trevalle_exact(void) {
  // The result goes to the interpreter as it is: by CPython's convention, null with an exception
  // set makes the import fail with that exception.
  return frame::init(&trevalle::exact::kSpec);
}
