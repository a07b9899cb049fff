// trevalle_exact: the exact figures of a session, from its Markov chain.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "analysis/distribution.hpp"
#include "analysis/solve.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace trevalle::exact {
namespace {

constexpr const char kVersion[] = TREVALLE_VERSION;  // from the build

// The SettingTooLarge class. A plain handle that keeps its reference for
// good: an object's destructor would drop it after the interpreter is gone.
nb::handle g_too_large;

// Turns the Python arguments into a checked Setting for all the entry points. It runs with the
// interpreter lock held and before any work starts, so a bad name or amount surfaces as a
// ValueError at once.
Setting setting_of(double base_unit, double initial_balance, double goal, double max_loss,
                   const std::string& rule, const std::string& wheel,
                   std::optional<double> max_dozen) {
  Setting st;
  st.base_unit = base_unit;
  st.initial_balance = initial_balance;
  st.goal = goal;
  st.max_loss = max_loss;
  // The names are matched exactly, case included: 'Conservative' is taken, 'conservative' is
  // refused.
  if (rule == "estimate") {
    st.rule = Rule::kEstimate;
  } else if (rule == "Conservative") {
    st.rule = Rule::kConservative;
  } else if (rule == "Agressive") {
    st.rule = Rule::kAgressive;
  } else {
    throw nb::value_error(
        ("rule must be 'estimate', 'Conservative' or 'Agressive', got '" + rule + "'").c_str());
  }
  if (wheel == "european") {
    st.american = false;
  } else if (wheel == "american") {
    st.american = true;
  } else {
    throw nb::value_error(("wheel must be 'european' or 'american', got '" + wheel + "'").c_str());
  }
  // None becomes infinity, a limit that no finite stake can pass, so the rest of the code needs no
  // separate case for it.
  st.max_dozen = max_dozen ? *max_dozen : std::numeric_limits<double>::infinity();
  // BadSetting is a plain C++ exception; it is turned into ValueError here so that callers of this
  // function need not handle it for the checks made here.
  try {
    check_setting(st);
  } catch (const BadSetting& e) {
    throw nb::value_error(e.what());
  }
  return st;
}

// Decimal gigabytes with two places: 2,500,000,000 bytes give "2.50 GB". Even the largest uint64_t
// has only 11 digits before the point here, so the buffer cannot overflow.
std::string gigabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

// Raises SettingTooLarge in Python with the estimate attached. The lock must be held, since it
// creates Python objects. It never returns, which is why the catch blocks that call it have no
// return of their own.
[[noreturn]] void raise_too_large(const Size& size, uint64_t max_states) {
  const std::string message = "the setting needs about " + std::to_string(size.states) +
                              " states held at once (about " + gigabytes(size.bytes) +
                              " of memory), above max_states=" + std::to_string(max_states);
  nb::object error = g_too_large(message);
  // The attributes carry the exact integers, so a caller can pick a new max_states without parsing
  // the message, where the bytes are rounded.
  error.attr("states") = size.states;
  error.attr("bytes") = size.bytes;
  // The error is first made the thread's pending one, because python_error takes over whatever is
  // pending when it is constructed.
  PyErr_SetObject(g_too_large.ptr(), error.ptr());
  throw nb::python_error();
}

// The interpreter lock, given up for the long loops of a solve so that other
// threads run meanwhile (several solves among them).
class Unlocked {
 public:
  // Only the main thread runs signal handlers: another one never needs the
  // lock back before the end.
  explicit Unlocked(bool main_thread) noexcept
      : main_thread_(main_thread), saved_(PyEval_SaveThread()) {}
  // A copy would hold the same saved thread state, and the lock would then be taken back twice for
  // one release.
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // Takes the lock back for good (again a no-op).
  void relock() noexcept {
    // Null means the lock is already held, after an earlier relock() or after interrupted() found
    // a signal. Restoring a null state would be a fatal interpreter error, so this test is what
    // lets callers relock on every path.
    if (saved_ == nullptr) return;
    take(saved_);
    saved_ = nullptr;
  }

  // Asked by the solve every millisecond or so of work: the lock is taken
  // for a moment, and a pending Ctrl+C becomes its KeyboardInterrupt, which
  // the solve then passes on (holding the lock from then on).
  static bool interrupted(void* self) {
    // `self` is the pointer stored in the Stopper beside this function. The thread state saved
    // there belongs to the thread that built the object, so this must run on that same thread when
    // it takes the lock.
    Unlocked& u = *static_cast<Unlocked*>(self);
    if (!u.main_thread_) return false;
    take(u.saved_);
    // A nonzero result leaves the handler's exception pending on this thread. The lock is kept and
    // saved_ cleared, so the later relock() does nothing and the exception stays in place until
    // python_error picks it up.
    if (PyErr_CheckSignals() != 0) {
      u.saved_ = nullptr;
      return true;
    }
    // Gives the lock up again and stores the state anew, ready for the next poll or the final
    // relock().
    u.saved_ = PyEval_SaveThread();
    return false;
  }

 private:
  static void take(PyThreadState* state) noexcept {
    // Once the interpreter is exiting, taking the lock would end this thread
    // by unwinding it through frames that cannot pass that on; it waits for
    // the process to end instead, as it would in the interpreter's own loop.
    while (finalizing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PyEval_RestoreThread(state);
  }
  static bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // The public name exists from Python 3.13; earlier versions have it with a leading underscore.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
  }

  bool main_thread_;
  // The thread state to restore while the lock is given up, null once it is held for good. There
  // is no destructor to restore it, so whoever creates an Unlocked must call relock() on both the
  // normal and the exceptional path.
  PyThreadState* saved_;
};

// Compares thread identifiers through Python's threading module, so the lock must be held when
// this is called.
bool in_main_thread() {
  nb::module_ threading = nb::module_::import_("threading");
  return threading.attr("main_thread")().attr("ident").equal(threading.attr("get_ident")());
}

// The solve, with the lock given up while it runs.
Solution solve_unlocked(const Setting& st, uint64_t limit, Method method, unsigned threads) {
  // The argument is evaluated before the constructor gives the lock up, which matters because
  // in_main_thread() calls into Python.
  Unlocked unlocked(in_main_thread());
  // The stopper keeps the address of `unlocked`, so both have to outlive the solve; here they
  // share its caller's frame.
  const Stopper stopper{Unlocked::interrupted, &unlocked};
  try {
    Solution solution = solve(st, limit, stopper, method, threads);
    unlocked.relock();
    return solution;
  } catch (...) {
    // The lock has to be back before the exception leaves, since the handlers in solve_with create
    // Python errors. After an interrupt it is already held and this does nothing.
    unlocked.relock();
    throw;
  }
}

Method method_of(const std::string& name) {
  if (name == "auto") return Method::kAuto;
  if (name == "full") return Method::kFullChain;
  if (name == "cycles") return Method::kCycles;
  throw nb::value_error("method must be 'auto', 'full' or 'cycles'");
}

// A mean given an ending is its weighted sum over its chance: 30 over 0.25 gives 120. With chance
// 0 there is no such mean, and None is returned instead of a NaN or infinity.
nb::object optional_ratio(double num, double den) {
  if (den == 0) return nb::none();
  return nb::float_(num / den);
}

nb::dict figures(const Setting& st, const Solution& sol) {
  const Expectation& e = sol.start;
  using E = Expectation;
  // Each kFinal entry is a balance already weighted by the chance of its ending, so the three
  // simply add up. If the goal is reached with chance 0.6 at 120 and the loss limit with 0.4 at
  // 50, the sum is 72 + 20 = 92; from an initial 100 the net is -8.
  const double final_balance = e[E::kFinalGoal] + e[E::kFinalLoss] + e[E::kFinalTable];
  const double net = final_balance - st.initial_balance;
  nb::dict d;
  d["p_goal"] = e[E::kGoal];
  d["p_loss_limit"] = e[E::kLoss];
  d["p_table_limit"] = e[E::kTable];
  d["expected_final_balance"] = final_balance;
  d["expected_net"] = net;
  d["expected_staked"] = e[E::kStaked];
  d["expected_spins"] = e[E::kSpins];
  d["expected_final_balance_given_goal"] = optional_ratio(e[E::kFinalGoal], e[E::kGoal]);
  // Both failures are pooled by adding weighted balances and chances before dividing; averaging
  // the two separate ratios would ignore how likely each one is.
  d["expected_final_balance_given_failure"] =
      optional_ratio(e[E::kFinalLoss] + e[E::kFinalTable], e[E::kLoss] + e[E::kTable]);
  // The three keys are present either way, with None when no quantiles were computed, so the dict
  // has the same shape for every setting.
  if (sol.lengths) {
    d["spins_median"] = sol.lengths->median;
    d["spins_p90"] = sol.lengths->p90;
    d["spins_p99"] = sol.lengths->p99;
  } else {
    d["spins_median"] = nb::none();
    d["spins_p90"] = nb::none();
    d["spins_p99"] = nb::none();
  }
  d["states"] = sol.states;
  // The expected loss should equal the house edge times the expected stakes, so this checks the
  // solve against itself. With an edge of 0.05 and 40 staked, a net of -2 gives -2 + 0.05 * 40 =
  // 0.
  d["wald_residual"] = net + st.house_edge() * e[E::kStaked];
  return d;
}

nb::dict solve_with(const std::string& method, double base_unit, double initial_balance,
                    double goal, double max_loss, const std::string& rule, const std::string& wheel,
                    std::optional<double> max_dozen, std::optional<uint64_t> max_states,
                    std::optional<unsigned> threads) {
  const Setting st = setting_of(base_unit, initial_balance, goal, max_loss, rule, wheel, max_dozen);
  const uint64_t limit = max_states ? *max_states : kDefaultMaxStates;
  const Method chosen = method_of(method);
  // Zero is refused here because it is the value passed on below to mean that None was given;
  // letting it through would silently select the default.
  if (threads && *threads == 0)
    throw nb::value_error("threads must be at least 1, or None for every core");
  try {
    // The lock is back by the time solve_unlocked returns, so figures() may build its dict.
    return figures(st, solve_unlocked(st, limit, chosen, threads ? *threads : 0));
  } catch (const TooLarge& t) {
    raise_too_large(t.size, limit);
  } catch (const Interrupted&) {
    // Interrupted carries nothing itself: the Python exception is already pending from
    // Unlocked::interrupted, and python_error picks it up.
    throw nb::python_error();
  }
}

// The distribution of a session's net result, with the lock given up while
// it is computed: {"net": [...], "probability": [...]}.
nb::dict distribution_of(double base_unit, double initial_balance, double goal, double max_loss,
                         const std::string& rule, const std::string& wheel,
                         std::optional<double> max_dozen, std::optional<uint64_t> max_states) {
  const Setting st = setting_of(base_unit, initial_balance, goal, max_loss, rule, wheel, max_dozen);
  const uint64_t limit = max_states ? *max_states : kDefaultMaxStates;
  // Declared outside the try so that the result outlives the unlocked part and can be turned into
  // lists once the lock is held.
  Distribution d;
  try {
    Unlocked unlocked(in_main_thread());
    const Stopper stopper{Unlocked::interrupted, &unlocked};
    try {
      d = session_distribution(st, limit, stopper);
      unlocked.relock();
    } catch (...) {
      // As in solve_unlocked, the lock comes back before any outer handler touches Python.
      unlocked.relock();
      throw;
    }
  } catch (const TooLarge& t) {
    raise_too_large(t.size, limit);
  } catch (const Interrupted&) {
    throw nb::python_error();
  } catch (const BadSetting& e) {
    // setting_of has already translated the refusals of its own check; this covers a BadSetting
    // thrown by the distribution itself.
    throw nb::value_error(e.what());
  }
  // The two lists run in parallel: probability[i] is the chance of net[i], so their order must
  // stay in step.
  nb::list net, probability;
  for (double x : d.net) net.append(x);
  for (double x : d.probability) probability.append(x);
  nb::dict out;
  out["net"] = net;
  out["probability"] = probability;
  return out;
}

}  // namespace
}  // namespace trevalle::exact

NB_MODULE(trevalle_exact, m) {
  using namespace trevalle::exact;
  m.doc() =
      "Exact figures of a Trevalle session, solved from its Markov chain rather than sampled.";
  m.attr("__version__") = kVersion;
  m.attr("DEFAULT_MAX_STATES") = kDefaultMaxStates;

  nb::object value_error = nb::borrow(PyExc_ValueError);
  nb::dict namespace_;
  // Without this entry the class would not reliably be reported as belonging to trevalle_exact, in
  // tracebacks for instance.
  namespace_["__module__"] = "trevalle_exact";
  namespace_["__doc__"] =
      "The setting's chain is larger than max_states allows: `states` and `bytes` are its "
      "estimate.";
  // Calls type(name, bases, namespace) to create the class. With ValueError as its base, an
  // `except ValueError` catches it too. release() hands the reference to the plain handle, and
  // this must happen before any function can raise through g_too_large.
  g_too_large = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
                    "SettingTooLarge", nb::make_tuple(value_error), namespace_)
                    .release();
  m.attr("SettingTooLarge") = g_too_large;

  m.def(
      "solve",
      [](double base_unit, double initial_balance, double goal, double max_loss,
         const std::string& rule, const std::string& wheel, std::optional<double> max_dozen,
         std::optional<uint64_t> max_states, std::optional<unsigned> threads) {
        // The public function always lets the solver choose its method; only _solve_with exposes
        // the choice.
        return solve_with("auto", base_unit, initial_balance, goal, max_loss, rule, wheel,
                          max_dozen, max_states, threads);
      },
      nb::kw_only(), "base_unit"_a, "initial_balance"_a, "goal"_a, "max_loss"_a,
      "rule"_a = "estimate", "wheel"_a = "european", "max_dozen"_a = nb::none(),
      "max_states"_a = nb::none(), "threads"_a = nb::none(),
      "The exact figures of one session, as a dict:\n\n"
      "p_goal, p_loss_limit, p_table_limit: the chance of each way the session ends (they sum to "
      "1);\n"
      "expected_final_balance, expected_net (final minus initial), expected_staked (sum of all "
      "stakes),\n"
      "expected_spins, expected_final_balance_given_goal / _given_failure (None when that ending "
      "has\n"
      "chance 0); spins_median, spins_p90, spins_p99 (quantiles of the session length; None for a\n"
      "chain above 10**6 states); states (states solved) and wald_residual (expected_net + house "
      "edge\n"
      "times expected_staked, 0 up to rounding when every amount is whole hundredths).\n\n"
      "rule: 'estimate' (the simulator's progression), 'Conservative' or 'Agressive' (the live\n"
      "session's, which also ends when half the stake passes max_dozen; None: no table limit).\n"
      "wheel: 'european' (a spin wins with 24/37) or 'american' (24/38). Raises SettingTooLarge "
      "when\n"
      "the estimated size passes max_states (default DEFAULT_MAX_STATES), ValueError for a bad "
      "rule,\n"
      "wheel or amount, or a first stake round(2 * base_unit, 2) not above 0.\n\n"
      "threads: how many threads a large solve uses (None: one per core); the figures are the "
      "same\n"
      "for any count. The interpreter lock is released while it solves, so that solves in several\n"
      "threads run in parallel; Ctrl+C (seen by the main thread only) stops a solve in the main\n"
      "thread.");

  m.def("distribution", &distribution_of, nb::kw_only(), "base_unit"_a, "initial_balance"_a,
        "goal"_a, "max_loss"_a, "rule"_a = "estimate", "wheel"_a = "european",
        "max_dozen"_a = nb::none(), "max_states"_a = nb::none(),
        "The exact distribution of one session's net result (final minus initial balance), as a\n"
        "dict {'net': [...], 'probability': [...]}: every net result the session can end with,\n"
        "ascending (in whole hundredths when the initial balance is), and its chance (they sum to\n"
        "1). The arguments, refusals and lock handling are those of solve(); its work grows with\n"
        "every state of the session's chain, not only those a solve holds at once.");

  // Takes no max_states, so a huge setting is reported here rather than refused; bad arguments
  // still raise ValueError through setting_of.
  m.def(
      "estimate_size",
      [](double base_unit, double initial_balance, double goal, double max_loss,
         const std::string& rule, const std::string& wheel, std::optional<double> max_dozen) {
        const Setting st =
            setting_of(base_unit, initial_balance, goal, max_loss, rule, wheel, max_dozen);
        const Size size = estimate_size(st);
        nb::dict d;
        d["states"] = size.states;
        d["bytes"] = size.bytes;
        return d;
      },
      nb::kw_only(), "base_unit"_a, "initial_balance"_a, "goal"_a, "max_loss"_a,
      "rule"_a = "estimate", "wheel"_a = "european", "max_dozen"_a = nb::none(),
      "The states a solve of this setting would hold at once and their memory in bytes, estimated\n"
      "without solving: {'states': int, 'bytes': int}.");

  // `method` comes before kw_only(), so it may be passed by position, while everything after it
  // must be named.
  m.def("_solve_with", &solve_with, "method"_a, nb::kw_only(), "base_unit"_a, "initial_balance"_a,
        "goal"_a, "max_loss"_a, "rule"_a = "estimate", "wheel"_a = "european",
        "max_dozen"_a = nb::none(), "max_states"_a = nb::none(), "threads"_a = nb::none(),
        "solve() by a given method: 'auto', 'full' (the whole chain) or 'cycles' (for a base unit "
        "of\n"
        "whole hundredths); for checking one against the other.");
}
