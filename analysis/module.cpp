// trevalle_exact: the exact figures of a session, from its Markov chain.
// Its start-up and its table of functions; the functions are in
// analysis/functions.cpp.
#include <Python.h>

#include <iterator>

#include "analysis/functions.hpp"
#include "analysis/solve.hpp"
#include "frame/entry.hpp"
#include "frame/module_frame.hpp"

namespace trevalle::exact {
namespace {

using frame::Ref;

constexpr const char kVersion[] = TREVALLE_VERSION;  // from the build

constexpr const char kDoc[] =
    "Exact figures of a Trevalle session, solved from its Markov chain rather than sampled.";

#define TREVALLE_SETTING_PARAMETERS \
  "base_unit, initial_balance, goal, max_loss, rule='estimate', wheel='european', max_dozen=None"

PyMethodDef g_functions[] = {
    {"solve", FRAME_KEYWORDS(solve), METH_VARARGS | METH_KEYWORDS,
     "solve(*, " TREVALLE_SETTING_PARAMETERS ", max_states=None, threads=None)\n--\n\n"
     "The exact figures of one session, as a dict keyed by the names of FIGURES (each with its\n"
     "kind and meaning there): the chance of each way the session ends (they sum to 1), the\n"
     "expected final balance, net, stakes and spins, quantiles of the session length (None for a\n"
     "chain above 10**6 states), the states solved, and wald_residual (expected_net + house edge\n"
     "times expected_staked, 0 up to rounding when every amount is whole hundredths).\n\n"
     "rule: 'estimate' (the simulator's progression), 'Conservative' or 'Agressive' (the live\n"
     "session's, which also ends when half the stake passes max_dozen; None: no table limit).\n"
     "wheel: 'european' (a spin wins with 24/37) or 'american' (24/38). Raises SettingTooLarge\n"
     "when the estimated size passes max_states (default DEFAULT_MAX_STATES) or the solve runs\n"
     "out of memory, ValueError for a bad rule, wheel, amount or max_states, or a first stake\n"
     "round(2 * base_unit, 2) not above 0.\n\n"
     "threads: how many threads a large solve uses (None: one per core); the figures are the same\n"
     "for any count. The interpreter lock is released while it solves, so that solves in several\n"
     "threads run in parallel; Ctrl+C (seen by the main thread only) stops a solve in the main\n"
     "thread."},
    {"distribution", FRAME_KEYWORDS(distribution), METH_VARARGS | METH_KEYWORDS,
     "distribution(*, " TREVALLE_SETTING_PARAMETERS ", max_states=None)\n--\n\n"
     "The exact distribution of one session's net result (final minus initial balance), as a\n"
     "dict {'net': [...], 'probability': [...]}: every net result the session can end with,\n"
     "ascending (in whole hundredths when the initial balance is), and its chance (they sum to\n"
     "1). The arguments, refusals and lock handling are those of solve(); its work grows with\n"
     "every state of the session's chain, not only those a solve holds at once."},
    {"estimate_size", FRAME_KEYWORDS(estimate), METH_VARARGS | METH_KEYWORDS,
     "estimate_size(*, " TREVALLE_SETTING_PARAMETERS ")\n--\n\n"
     "The states a solve of this setting would hold at once and the peak memory of the solve in\n"
     "bytes (solved as by default, on every core), estimated without solving: {'states': int,\n"
     "'bytes': int}."},
    {"_solve_with", FRAME_KEYWORDS(solve_with), METH_VARARGS | METH_KEYWORDS,
     "_solve_with(method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, threads=None)\n--\n\n"
     "solve() by a given method: 'auto', 'full' (the whole chain) or 'cycles' (for a base unit of\n"
     "whole hundredths); for checking one against the other."},
    {"_held_states", FRAME_KEYWORDS(held_states), METH_VARARGS | METH_KEYWORDS,
     "_held_states(method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, threads=None)\n--\n\n"
     "_solve_with(), answering the most states the solve held at once, as max_states counts\n"
     "them; for fitting the size estimate (bench/fit_size_model.py)."},
    {"_sizes", FRAME_KEYWORDS(sizes), METH_VARARGS | METH_KEYWORDS,
     "_sizes(method, /, *, " TREVALLE_SETTING_PARAMETERS ", max_states=None, threads=None)\n--\n\n"
     "_solve_with(), answering {'held': the most states held at once, 'recorded': the states\n"
     "recorded for the threads that carry the cycle's masses (0 when the walk carried them)}; for\n"
     "fitting the size estimate (bench/fit_size_model.py)."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* g_function_objects[std::size(g_functions) - 1] = {};

// Binds a new reference under `name`. 0 or -1.
int bind_new(const char* name, Ref value) noexcept {
  return value ? frame::bind_in_namespace(name, value.get()) : -1;
}

int body(PyObject*) noexcept {
  if (bind_new("__doc__", Ref::steal(PyUnicode_FromString(kDoc))) < 0) return FAIL_INIT();
  if (bind_new("__version__", Ref::steal(PyUnicode_FromString(kVersion))) < 0) return FAIL_INIT();
  if (bind_new("DEFAULT_MAX_STATES", Ref::steal(PyLong_FromUnsignedLongLong(kDefaultMaxStates))) <
      0) {
    return FAIL_INIT();
  }
  if (prepare_functions() < 0) return FAIL_INIT();
  if (frame::bind_in_namespace("SettingTooLarge", setting_too_large()) < 0) return FAIL_INIT();
  if (bind_new("FIGURES", figure_table()) < 0) return FAIL_INIT();
  if (bind_new("_SIZE_MODEL", size_model()) < 0) return FAIL_INIT();
  if (frame::bind_functions(g_functions, g_function_objects) < 0) return FAIL_INIT();
  return 0;
}

const char* const kNoBuiltins[] = {nullptr};
const frame::ModuleSpec kSpec = {"trevalle_exact", kNoBuiltins, nullptr, body};

}  // namespace
}  // namespace trevalle::exact

PyMODINIT_FUNC PyInit_trevalle_exact(void) {
  return frame::init(&trevalle::exact::kSpec);
}
