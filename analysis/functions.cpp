// A solve gives up the interpreter lock and takes it back at the end. Once
// the interpreter is exiting, taking it back ends a daemon thread there and
// then (pthread_exit on POSIX), by unwinding its stack: a frame built with
// C++ exceptions that has a noexcept or a catch-all on that stack ends the
// process in std::terminate instead. So the lock is taken back only here,
// in a frame that the interpreter calls through the frame's entry and that
// carries no cleanups (frame/ref.hpp refuses a build with exceptions): the
// unwinding passes it as it passes the interpreter's own C frames. The
// solve runs in between, in frames that have all returned by then
// (solve.hpp's attempt_solve), and touches no object.
#include "analysis/functions.hpp"

#include <Python.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "analysis/cycles.hpp"
#include "analysis/figures.hpp"
#include "analysis/memory_budget.hpp"
#include "analysis/size_estimate.hpp"
#include "analysis/solve.hpp"
#include "analysis/wide_lanes.hpp"
#include "frame/traceback.hpp"

namespace trevalle::exact {

using frame::Ref;

namespace {

PyObject* g_too_large = nullptr;  // SettingTooLarge, kept for good

// The interpreter lock given up for the solve. Only the main thread runs
// signal handlers, so only there is the lock taken for a moment, now and
// then, to look for Ctrl+C. The main thread is the one that ends the
// interpreter: it is never ended by the exit while it takes the lock.
struct Unlocked {
  PyThreadState* saved = nullptr;  // nullptr while this thread holds the lock
  PyObject* progress = nullptr;    // the caller's progress(done), borrowed; or nullptr
  std::atomic<uint64_t> done{0};   // the work done, in states moved
  uint64_t interruptions = 0;      // interrupt_solves() calls before the solve started
};

// How many times interrupt_solves() was called. A solve in any other thread
// than the main one stops once it differs from what it was when the solve
// started: such a thread cannot look for Ctrl+C itself, and taking the lock
// there in the middle of a solve is not safe at exit (see above).
std::atomic<uint64_t> g_interruptions{0};

// The interruption check of a solve in another thread than the main one.
bool interrupted_elsewhere(void* context) {
  const Unlocked& u = *static_cast<const Unlocked*>(context);
  return g_interruptions.load(std::memory_order_relaxed) != u.interruptions;
}

// The solve's interruption check: true once a pending Ctrl+C became its
// KeyboardInterrupt, or the caller's progress callable raised (the lock
// then stays held). It tells the progress callable the work done so far.
bool interrupted(void* context) {
  Unlocked& u = *static_cast<Unlocked*>(context);
  PyEval_RestoreThread(u.saved);
  u.saved = nullptr;
  if (PyErr_CheckSignals() != 0) return true;
  if (u.progress != nullptr) {
    Ref done = Ref::steal(PyLong_FromUnsignedLongLong(u.done.load(std::memory_order_relaxed)));
    if (!done || !Ref::steal(PyObject_CallOneArg(u.progress, done.get()))) return true;
  }
  u.saved = PyEval_SaveThread();
  return false;
}

// The ident of the interpreter's main thread (threading.main_thread()),
// read when the module starts: the thread that runs signal handlers.
unsigned long g_main_thread = 0;

// The check for a solve in the calling thread, `u` made ready for it.
StopCheck stop_check(Unlocked& u) noexcept {
  if (PyThread_get_thread_ident() == g_main_thread) return interrupted;
  u.interruptions = g_interruptions.load(std::memory_order_relaxed);
  return interrupted_elsewhere;
}

// A solve stopped by interrupt_solves() (in another thread than the main
// one) raises KeyboardInterrupt, as one stopped by Ctrl+C does.
void interrupted_here() noexcept {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

// Reads g_main_thread. 0, or -1 with an exception.
int read_main_thread() noexcept {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  return g_main_thread == static_cast<unsigned long>(-1) && PyErr_Occurred() ? -1 : 0;
}

// `value`'s repr cut to a sane length for a message.
Ref shown(PyObject* value) noexcept {
  Ref text = Ref::steal(PyObject_Repr(value));
  if (!text) {
    // An int of more digits than the interpreter converts raises ValueError;
    // what else a repr raises (a Ctrl+C meanwhile) stays set, the text null.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return text;
    PyErr_Clear();
    return Ref::steal(PyUnicode_FromFormat("<%s>", Py_TYPE(value)->tp_name));
  }
  constexpr Py_ssize_t kLongest = 80;
  if (PyUnicode_GetLength(text.get()) <= kLongest) return text;
  return Ref::steal(PyUnicode_FromFormat("%.*U...", static_cast<int>(kLongest), text.get()));
}

// Raises `type` with "`what`, got <value>". Always false.
bool refuse(PyObject* type, const char* what, PyObject* value) noexcept {
  Ref text = shown(value);
  if (text) PyErr_Format(type, "%s, got %U", what, text.get());
  return false;
}

// One amount: any real number, as a double.
bool amount_of(const char* name, PyObject* value, double& out) noexcept {
  out = PyFloat_AsDouble(value);
  if (out != -1.0 || !PyErr_Occurred()) return true;
  // Not a number, or one past a double's range; what else its __float__ or
  // __index__ raises (a Ctrl+C meanwhile, a MemoryError) stays as raised.
  const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
  if (!overflow && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  const std::string what =
      std::string(name) +
      (overflow ? " must be a finite amount of at most 2**50" : " must be a number");
  return refuse(overflow ? PyExc_ValueError : PyExc_TypeError, what.c_str(), value);
}

// The index of the row of `rows` whose `name` is `value`, or -1 with the
// ValueError that lists them.
template <class Rows>
int choice_of(const char* name, PyObject* value, const Rows& rows) noexcept {
  const size_t n = std::size(rows);
  if (PyUnicode_Check(value)) {
    for (size_t i = 0; i < n; ++i) {
      // Compares every character, a NUL among them.
      if (PyUnicode_CompareWithASCIIString(value, rows[i].name) == 0) return static_cast<int>(i);
    }
    if (PyErr_Occurred()) return -1;
  }
  std::string what = std::string(name) + " must be ";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) what += i + 1 == n ? " or " : ", ";
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap
    // (-Wrestrict) in "'" + std::string(...).
    what += '\'';
    what += rows[i].name;
    what += '\'';
  }
  refuse(PyUnicode_Check(value) ? PyExc_ValueError : PyExc_TypeError, what.c_str(), value);
  return -1;
}

// The rules a caller names, in the order of their numbers.
struct RuleRow {
  const char* name;
};
constexpr std::array<RuleRow, kRuleCount> rule_rows() noexcept {
  std::array<RuleRow, kRuleCount> rows{};
  for (Rule rule = 0; rule < kRuleCount; ++rule) rows[rule] = {rule_name(rule)};
  return rows;
}
constexpr std::array<RuleRow, kRuleCount> kRules = rule_rows();

// The methods a caller names.
struct MethodRow {
  const char* name;
  Method method;
};
constexpr MethodRow kMethods[] = {
    {"auto", Method::kAuto}, {"full", Method::kFullChain}, {"cycles", Method::kCycles}};
// The call's setting, checked as solve() checks it: true, or false with the
// exception (TypeError for a wrong kind, ValueError for a wrong value).
bool setting_of(const char* function, PyObject* const* amounts, PyObject* rule, PyObject* wheel,
                PyObject* max_dozen, Setting& st) noexcept {
  static const char* const kAmounts[] = {"base_unit", "initial_balance", "goal", "max_loss"};
  double* const fields[] = {&st.base_unit, &st.initial_balance, &st.goal, &st.max_loss};
  for (int i = 0; i < 4; ++i) {
    if (amounts[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function,
                   kAmounts[i]);
      return false;
    }
    if (!amount_of(kAmounts[i], amounts[i], *fields[i])) return false;
  }
  if (rule != nullptr) {
    const int i = choice_of("rule", rule, kRules);
    if (i < 0) return false;
    st.rule = i;
  }
  if (wheel != nullptr) {
    const int i = choice_of("wheel", wheel, kWheels);
    if (i < 0) return false;
    st.pockets = kWheels[i].pockets;
  }
  if (max_dozen != nullptr && max_dozen != Py_None &&
      !amount_of("max_dozen", max_dozen, st.max_dozen)) {
    return false;
  }
  const std::string problem = setting_problem(st);
  if (!problem.empty()) {
    PyErr_SetString(PyExc_ValueError, problem.c_str());
    return false;
  }
  return true;
}

// The held states allowed (no bound for None), or the bytes (`what` names
// the argument): an int that a uint64 holds.
bool limit_of(PyObject* value, const char* what, uint64_t& out) noexcept {
  out = UINT64_MAX;
  if (value == nullptr || value == Py_None) return true;
  const std::string kWhat = std::string(what) + " must be None or an int from 0 to 2**64 - 1";
  if (!PyLong_Check(value)) return refuse(PyExc_TypeError, kWhat.c_str(), value);
  out = PyLong_AsUnsignedLongLong(value);
  if (out != static_cast<uint64_t>(-1) || !PyErr_Occurred()) return true;
  PyErr_Clear();
  return refuse(PyExc_ValueError, kWhat.c_str(), value);
}

// The states the flat play's walk holds at most when max_states is None: the
// bound every solve had before the memory budget.
constexpr uint64_t kFlatMostStates = 10'000'000;

// The memory a solve may take: max_memory when given, else the default share
// of the memory available now (`available`; 0 when it was given or could not
// be read, and then no bound but what the solve can allocate).
struct Budget {
  uint64_t bytes = UINT64_MAX;
  uint64_t available = 0;
  bool given = false;
};

bool budget_of(PyObject* value, const Size& forecast, Budget& out) noexcept {
  out.given = value != nullptr && value != Py_None;
  if (out.given) return limit_of(value, "max_memory", out.bytes);
  if (available_memory(out.available, forecast.bytes >= kFreshReadingFrom) < 0) return false;
  out.bytes = out.available == 0
                  ? UINT64_MAX
                  : static_cast<uint64_t>(static_cast<double>(out.available) * kDefaultMemoryShare);
  return true;
}

std::string gigabytes(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

// Beyond these a size is a figure of the estimate's model, not of a machine
// (the estimate saturates at 10^18): it is told as "more than" the bound.
constexpr uint64_t kMostToldStates = 1'000'000'000'000;  // 10^12
constexpr uint64_t kMostToldBytes = 1'000'000'000'000;   // 1000 GB

// "about N states held at once (about X GB of memory)", or "more than" the
// bound for either part beyond a sane range.
std::string size_text(const Size& size, const char* held = "states held at once") {
  char bytes[64];
  if (size.bytes > kMostToldBytes) {
    std::snprintf(bytes, sizeof bytes, "more than %.0f GB",
                  static_cast<double>(kMostToldBytes) / 1e9);
  } else {
    std::snprintf(bytes, sizeof bytes, "about %.2f GB", static_cast<double>(size.bytes) / 1e9);
  }
  const std::string states = size.states > kMostToldStates ? std::string("more than 10^12")
                                                           : "about " + std::to_string(size.states);
  return states + " " + held + " (" + bytes + " of memory)";
}

// The threads a solve may use: 0 (one per core) for None, else an int from
// 1 that an unsigned holds.
bool threads_of(PyObject* value, unsigned& out) noexcept {
  out = 0;
  if (value == nullptr || value == Py_None) return true;
  constexpr const char* kWhat = "threads must be None or an int from 1 to 2**32 - 1";
  if (!PyLong_Check(value)) return refuse(PyExc_TypeError, kWhat, value);
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return refuse(PyExc_ValueError, kWhat, value);
  }
  if (n < 1 || n > UINT32_MAX) return refuse(PyExc_ValueError, kWhat, value);
  out = static_cast<unsigned>(n);
  return true;
}

// Raises SettingTooLarge with the size as its `states` and `bytes`, whether
// the solve ran out of memory rather than passing a limit, the memory it was
// allowed (`budget`, None when unbounded) and the memory available when the
// default budget was taken from it (`available`, else None).
void raise_too_large(const Size& size, bool out_of_memory, const Budget& budget,
                     const std::string& message) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(message.c_str()));
  if (!text) return;
  Ref error = Ref::steal(PyObject_CallOneArg(g_too_large, text.get()));
  if (!error) return;
  Ref states = Ref::steal(PyLong_FromUnsignedLongLong(size.states));
  Ref bytes = Ref::steal(PyLong_FromUnsignedLongLong(size.bytes));
  Ref allowed = Ref::steal(budget.bytes == UINT64_MAX ? Py_NewRef(Py_None)
                                                      : PyLong_FromUnsignedLongLong(budget.bytes));
  Ref available = Ref::steal(budget.given || budget.available == 0
                                 ? Py_NewRef(Py_None)
                                 : PyLong_FromUnsignedLongLong(budget.available));
  if (states && bytes && allowed && available &&
      PyObject_SetAttrString(error.get(), "states", states.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "bytes", bytes.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "budget", allowed.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "available", available.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "out_of_memory", out_of_memory ? Py_True : Py_False) ==
          0) {
    PyErr_SetObject(g_too_large, error.get());
  }
}

// Raises SettingTooLarge for a refused or failed attempt: what the setting
// needs and the limit it passed, in one line. `states_limit` names the bound
// on states it passed when the memory was not what refused it; `held`, what
// its states are.
void raise_refusal(const Attempt& attempt, const Budget& budget, const std::string& states_limit,
                   const char* held = "states held at once") noexcept {
  if (attempt.end == Attempt::End::kOutOfMemory) {
    raise_too_large(
        attempt.size, true, budget,
        "the solve ran out of memory: the setting needs " + size_text(attempt.size, held));
    return;
  }
  std::string above;
  if (!attempt.memory) {
    above = states_limit;
  } else if (budget.given) {
    above = "max_memory=" + std::to_string(budget.bytes) + " (" + gigabytes(budget.bytes) + ")";
  } else {
    above = "the " + gigabytes(budget.bytes) + " a solve may take by default (" +
            std::to_string(static_cast<int>(kDefaultMemoryShare * 100 + 0.5)) + "% of the " +
            gigabytes(budget.available) + " of memory available now; max_memory allows more)";
  }
  raise_too_large(attempt.size, false, budget,
                  "the setting needs " + size_text(attempt.size, held) + ", above " + above);
}

// New reference: the figures of a solved setting as a dict, in FIGURES order.
Ref figures_dict(const Setting& st, const Solution& sol) noexcept {
  const Figures f = figures_of(st, sol);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const FigureValue& v = f.values[i];
    Ref value = Ref::steal(!v.present                 ? Py_NewRef(Py_None)
                           : kFigures[i].is_integer() ? PyLong_FromLongLong(v.integer)
                                                      : PyFloat_FromDouble(v.real));
    if (!value || PyDict_SetItemString(d.get(), kFigures[i].name, value.get()) < 0) return Ref();
  }
  return d;
}

// New reference: a list of floats.
Ref float_list(const std::vector<double>& values) noexcept {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* x = PyFloat_FromDouble(values[i]);
    if (x == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);  // steals
  }
  return list;
}

// New reference: the distribution as {"net": [...], "probability": [...]}.
Ref distribution_dict(const Distribution& d) noexcept {
  Ref net = float_list(d.net);
  if (!net) return net;
  Ref probability = float_list(d.probability);
  if (!probability) return probability;
  return Ref::steal(Py_BuildValue("{sOsO}", "net", net.get(), "probability", probability.get()));
}

// What a call answers after its solve.
enum class Answer { kFigures, kHeldStates, kSizes, kDistribution, kFlat };

// New reference: flat betting's figures.
Ref flat_dict(const Setting& st, const FlatPlay& f) noexcept {
  return Ref::steal(Py_BuildValue(
      "{sdsdsdsdsdsK}", "p_goal", f.p_goal, "p_loss_limit", f.p_loss_limit, "p_table_limit",
      f.p_table_limit, "expected_net", f.expected_final_balance - st.initial_balance,
      "expected_spins", f.expected_spins, "states", static_cast<unsigned long long>(f.states)));
}

// The answer of a solved call, which did `work`. New reference, or nullptr.
Ref answer_of(Answer answer, const Setting& st, const Attempt& attempt, uint64_t work) noexcept {
  switch (answer) {
    case Answer::kFigures:
      return figures_dict(st, attempt.solution);
    case Answer::kHeldStates:
      return Ref::steal(PyLong_FromUnsignedLongLong(attempt.solution.held));
    case Answer::kSizes:
      return Ref::steal(Py_BuildValue(
          "{sKsKsKsK}", "held", static_cast<unsigned long long>(attempt.solution.held), "recorded",
          static_cast<unsigned long long>(attempt.solution.recorded), "metered",
          static_cast<unsigned long long>(attempt.solution.metered), "work",
          static_cast<unsigned long long>(work)));
    case Answer::kDistribution:
      return distribution_dict(attempt.distribution);
    case Answer::kFlat:
      return flat_dict(st, attempt.flat);
  }
  PyErr_SetString(PyExc_SystemError, "no such answer");
  return Ref();
}

// `format` binds the setting, max_states and (but for distribution()) threads,
// after the method when `method_name` is given.
PyObject* solve_call(const char* function, PyObject* args, PyObject* kwargs, const char* format,
                     char** keywords, PyObject** method_name,
                     Answer answer = Answer::kFigures) noexcept {
  PyObject* amounts[4] = {};
  PyObject *rule = nullptr, *wheel = nullptr, *max_dozen = nullptr, *max_states = nullptr,
           *max_memory = nullptr, *progress = nullptr, *threads_given = nullptr;
  int lengths = 1, stakes = 1, runs = 1;
  const bool bound =
      method_name != nullptr
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, method_name, &amounts[0],
                                        &amounts[1], &amounts[2], &amounts[3], &rule, &wheel,
                                        &max_dozen, &max_states, &max_memory, &progress,
                                        &threads_given, &lengths, &stakes, &runs)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &amounts[0], &amounts[1],
                                        &amounts[2], &amounts[3], &rule, &wheel, &max_dozen,
                                        &max_states, &max_memory, &progress, &threads_given,
                                        &lengths, &stakes, &runs);
  if (!bound) return FAIL(function);
  Method method = Method::kAuto;
  if (method_name != nullptr) {
    const int i = choice_of("method", *method_name, kMethods);
    if (i < 0) return FAIL(function);
    method = kMethods[i].method;
  }
  Setting st;
  Limits limits;
  Budget budget;
  unsigned threads = 0;
  if (!setting_of(function, amounts, rule, wheel, max_dozen, st) ||
      !limit_of(max_states, "max_states", limits.max_states) ||
      !threads_of(threads_given, threads)) {
    return FAIL(function);
  }
  // (A method that does not apply is refused by the solve, before the forecast is read.)
  const bool distribution = answer == Answer::kDistribution;
  const Method forecast_method =
      method == Method::kCycles && !cycles_apply(st) ? Method::kAuto : method;
  const Size forecast =
      estimate_size(st, forecast_method, distribution ? 1 : threads, distribution);
  limits.forecast = &forecast;
  if (!budget_of(max_memory, forecast, budget)) return FAIL(function);
  limits.max_bytes = budget.bytes;
  limits.lengths = lengths != 0;
  limits.extremes = {stakes != 0, runs != 0};
  if (progress == Py_None) progress = nullptr;
  if (progress != nullptr && !PyCallable_Check(progress)) {
    refuse(PyExc_TypeError, "progress must be None or a callable", progress);
    return FAIL(function);
  }
  const bool main_thread = PyThread_get_thread_ident() == g_main_thread;
  Unlocked unlocked;
  unlocked.progress = progress;
  const Stopper stopper{stop_check(unlocked), &unlocked, &unlocked.done};
  unlocked.saved = PyEval_SaveThread();
  const Attempt attempt =
      answer == Answer::kDistribution ? attempt_distribution(st, limits, stopper)
      : answer == Answer::kFlat
          // The flat play's own walk, bounded as before by the former default of max_states.
          ? attempt_flat(st, std::min<uint64_t>(limits.max_states, kFlatMostStates),
                         limits.max_bytes, stopper)
          : attempt_solve(st, limits, stopper, method, threads);
  if (unlocked.saved != nullptr) PyEval_RestoreThread(unlocked.saved);

  switch (attempt.end) {
    case Attempt::End::kSolved: {
      const uint64_t done = unlocked.done.load(std::memory_order_relaxed);
      // The checks above tell the work now and then; a bar is told once more
      // that the whole of it is done.
      if (progress != nullptr && main_thread) {
        Ref told = Ref::steal(PyLong_FromUnsignedLongLong(done));
        if (!told || !Ref::steal(PyObject_CallOneArg(progress, told.get()))) return FAIL(function);
      }
      Ref result = answer_of(answer, st, attempt, done);
      if (!result) return FAIL(function);
      return result.release();
    }
    case Attempt::End::kInterrupted:
      interrupted_here();  // the KeyboardInterrupt, or what progress raised, is set
      return FAIL(function);
    case Attempt::End::kBadSetting:
      PyErr_SetString(PyExc_ValueError, attempt.message.c_str());
      return FAIL(function);
    case Attempt::End::kFault:
      PyErr_SetString(PyExc_RuntimeError, attempt.message.c_str());
      return FAIL(function);
    case Attempt::End::kTooLarge:
    case Attempt::End::kOutOfMemory: {
      const bool flat = answer == Answer::kFlat;
      const uint64_t states =
          flat ? std::min<uint64_t>(limits.max_states, kFlatMostStates) : limits.max_states;
      raise_refusal(attempt, budget, "max_states=" + std::to_string(states),
                    flat ? "balances" : "states held at once");
      return FAIL(function);
    }
  }
  PyErr_SetString(PyExc_SystemError, "no such end of a solve");
  return FAIL(function);
}

char kBaseUnit[] = "base_unit", kInitialBalance[] = "initial_balance", kGoal[] = "goal",
     kMaxLoss[] = "max_loss", kRule[] = "rule", kWheel[] = "wheel", kMaxDozen[] = "max_dozen",
     kMaxStates[] = "max_states", kMaxMemory[] = "max_memory", kProgress[] = "progress",
     kThreads[] = "threads", kMethod[] = "method", kDistribution[] = "distribution",
     kLengths[] = "lengths", kStakes[] = "stakes", kRuns[] = "runs", kMaxStake[] = "max_stake",
     kGrid[] = "grid", kBetsAllowed[] = "bets";

// An amount of grid steps as money: the product snapped to ten decimals, so
// that 3 steps of 0.1 read 0.3.
double money_of(double steps, double grid) noexcept {
  return std::round(steps * grid * 1e10) / 1e10;
}

// The bets allowed: all for None, else a list of kBets' names. The mask, or
// 0 with the exception.
uint32_t bets_of(PyObject* value) noexcept {
  if (value == nullptr || value == Py_None) return kAllBets;
  if (!PyList_Check(value) || PyList_GET_SIZE(value) == 0) {
    refuse(PyExc_TypeError, "bets must be None or a non-empty list of bet names", value);
    return 0;
  }
  uint32_t mask = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    // A new reference: choice_of's message may run the item's repr.
    Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
    const int k = choice_of("bets", item.get(), kBets);
    if (k < 0) return 0;
    mask |= 1u << k;
  }
  return mask;
}

// New reference: best()'s answer.
Ref best_dict(const GridSetting& st, const BestPlay& play, double grid, double edge) noexcept {
  Ref moves = Ref::steal(PyList_New(0));
  if (!moves) return moves;
  for (size_t i = 0; i < play.moves.size(); ++i) {
    const Move& m = play.moves[i];
    if (m.kind < 0) continue;
    Ref row = Ref::steal(Py_BuildValue(
        "(dsd)", money_of(static_cast<double>(static_cast<int64_t>(i) - st.loss), grid),
        kBets[static_cast<size_t>(m.kind)].name, money_of(static_cast<double>(m.stake), grid)));
    if (!row || PyList_Append(moves.get(), row.get()) < 0) return Ref();
  }
  const double staked = play.expected_staked * grid;
  return Ref::steal(Py_BuildValue("{sdsdsdsdsdsisO}", "p_goal", play.p_goal, "expected_net",
                                  -edge * staked, "expected_spins", play.expected_spins,
                                  "expected_staked", staked, "grid", grid, "rounds", play.rounds,
                                  "moves", moves.get()));
}

// The private solves' arguments: a method, then solve's own.
char* kMethodKeywords[] = {kMethod,  kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,  kRule,
                           kWheel,   kMaxDozen, kMaxStates,      kMaxMemory, kProgress, kThreads,
                           kLengths, kStakes,   kRuns,           nullptr};

}  // namespace

PyObject* solve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,   kRule,
                             kWheel,    kMaxDozen,       kMaxStates, kMaxMemory, kProgress,
                             kThreads,  kLengths,        kStakes,    kRuns,      nullptr};
  return solve_call("solve", args, kwargs, "|$OOOOOOOOOOOppp:solve", keywords, nullptr);
}

PyObject* solve_with(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_solve_with", args, kwargs, "O|$OOOOOOOOOOOppp:_solve_with", kMethodKeywords,
                    &method);
}

PyObject* held_states(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_held_states", args, kwargs, "O|$OOOOOOOOOOOppp:_held_states", kMethodKeywords,
                    &method, Answer::kHeldStates);
}

PyObject* sizes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_sizes", args, kwargs, "O|$OOOOOOOOOOOppp:_sizes", kMethodKeywords, &method,
                    Answer::kSizes);
}

PyObject* distribution(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // Binds no threads, lengths, stakes or runs: the pointers solve_call passes for them
  // stay unread.
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,  kRule,  kWheel,
                             kMaxDozen, kMaxStates,      kMaxMemory, kProgress, nullptr};
  return solve_call("distribution", args, kwargs, "|$OOOOOOOOOO:distribution", keywords, nullptr,
                    Answer::kDistribution);
}

PyObject* flat(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // Binds none of progress, threads, lengths, stakes and runs: the pointers
  // solve_call passes for them stay unread.
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,   kRule,
                             kWheel,    kMaxDozen,       kMaxStates, kMaxMemory, nullptr};
  return solve_call("flat", args, kwargs, "|$OOOOOOOOO:flat", keywords, nullptr, Answer::kFlat);
}

namespace {

// best()'s and best_size()'s setting, checked: true, or false with the exception.
struct BestArguments {
  double amounts[4] = {};  // the balance, the goal, the loss limit and the grid
  double most = std::numeric_limits<double>::infinity();
  int pockets = kWheels[0].pockets;
  uint32_t mask = kAllBets;
};

bool best_arguments(const char* function, PyObject* const* given, PyObject* max_stake,
                    PyObject* wheel, PyObject* bets, BestArguments& out) noexcept {
  const char* const names[] = {"initial_balance", "goal", "max_loss", "grid"};
  for (int i = 0; i < 4; ++i) {
    if (given[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function,
                   names[i]);
      return false;
    }
    if (!amount_of(names[i], given[i], out.amounts[i])) return false;
  }
  if (max_stake != nullptr && max_stake != Py_None &&
      !amount_of("max_stake", max_stake, out.most)) {
    return false;
  }
  if (wheel != nullptr) {
    const int i = choice_of("wheel", wheel, kWheels);
    if (i < 0) return false;
    out.pockets = kWheels[i].pockets;
  }
  out.mask = bets_of(bets);
  return out.mask != 0;
}

// The setting on the grid, or false with its ValueError.
bool best_grid(const BestArguments& a, GridSetting& out) noexcept {
  const Attempt checked = attempt_grid(a.amounts[0], a.amounts[1], a.amounts[2], a.most,
                                       a.amounts[3], a.pockets, a.mask, out);
  if (checked.end == Attempt::End::kSolved) return true;
  PyErr_SetString(PyExc_ValueError, checked.message.c_str());
  return false;
}

}  // namespace

PyObject* best(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kInitialBalance, kGoal,        kMaxLoss,   kMaxStake, kGrid,
                             kWheel,          kBetsAllowed, kMaxMemory, kProgress, nullptr};
  PyObject *given[4] = {}, *max_stake = nullptr, *wheel = nullptr, *bets = nullptr,
           *max_memory = nullptr, *progress = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOO:best", keywords, &given[0], &given[1],
                                   &given[2], &max_stake, &given[3], &wheel, &bets, &max_memory,
                                   &progress)) {
    return FAIL("best");
  }
  BestArguments a;
  GridSetting used;
  if (!best_arguments("best", given, max_stake, wheel, bets, a) || !best_grid(a, used)) {
    return FAIL("best");
  }
  const BestSize forecast = best_size(used);
  Size size;  // as a refusal tells it
  size.states = forecast.steps;
  size.bytes = forecast.bytes;
  Budget budget;
  if (!budget_of(max_memory, size, budget)) return FAIL("best");
  if (progress == Py_None) progress = nullptr;
  if (progress != nullptr && !PyCallable_Check(progress)) {
    refuse(PyExc_TypeError, "progress must be None or a callable", progress);
    return FAIL("best");
  }

  Unlocked unlocked;
  unlocked.progress = progress;
  const Stopper stopper{stop_check(unlocked), &unlocked, &unlocked.done};
  unlocked.saved = PyEval_SaveThread();
  const Attempt attempt = attempt_best(used, budget.bytes, size, stopper);
  if (unlocked.saved != nullptr) PyEval_RestoreThread(unlocked.saved);
  switch (attempt.end) {
    case Attempt::End::kSolved: {
      Ref result = best_dict(used, attempt.best, a.amounts[3], (a.pockets - 36.0) / a.pockets);
      return result ? result.release() : FAIL("best");
    }
    case Attempt::End::kInterrupted:
      interrupted_here();  // the KeyboardInterrupt is set
      return FAIL("best");
    case Attempt::End::kBadSetting:
      PyErr_SetString(PyExc_ValueError, attempt.message.c_str());
      return FAIL("best");
    case Attempt::End::kTooLarge:
    case Attempt::End::kOutOfMemory:
      raise_refusal(attempt, budget, "", "net results");
      return FAIL("best");
    case Attempt::End::kFault:
      PyErr_SetString(PyExc_RuntimeError, attempt.message.c_str());
      return FAIL("best");
  }
  PyErr_SetString(PyExc_SystemError, "no such end of a solve");
  return FAIL("best");
}

PyObject* interrupt_solves(PyObject*, PyObject*) noexcept {
  g_interruptions.fetch_add(1, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* best_size_of(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kInitialBalance, kGoal,  kMaxLoss,     kMaxStake,
                             kGrid,           kWheel, kBetsAllowed, nullptr};
  PyObject *given[4] = {}, *max_stake = nullptr, *wheel = nullptr, *bets = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOO:best_size", keywords, &given[0],
                                   &given[1], &given[2], &max_stake, &given[3], &wheel, &bets)) {
    return FAIL("best_size");
  }
  BestArguments a;
  GridSetting used;
  if (!best_arguments("best_size", given, max_stake, wheel, bets, a) || !best_grid(a, used)) {
    return FAIL("best_size");
  }
  const BestSize size = best_size(used);
  PyObject* result = Py_BuildValue(
      "{sKsKsKsdsI}", "steps", static_cast<unsigned long long>(size.steps), "bytes",
      static_cast<unsigned long long>(size.bytes), "work",
      static_cast<unsigned long long>(size.work), "seconds", size.seconds, "threads", 1u);
  return result != nullptr ? result : FAIL("best_size");
}

PyObject* estimate(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,    kMaxLoss,      kRule,
                             kWheel,    kMaxDozen,       kThreads, kDistribution, nullptr};
  PyObject* amounts[4] = {};
  PyObject *rule = nullptr, *wheel = nullptr, *max_dozen = nullptr, *threads_given = nullptr;
  int distribution = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOp:estimate_size", keywords, &amounts[0],
                                   &amounts[1], &amounts[2], &amounts[3], &rule, &wheel, &max_dozen,
                                   &threads_given, &distribution)) {
    return FAIL("estimate_size");
  }
  Setting st;
  unsigned threads = 0;
  if (!setting_of("estimate_size", amounts, rule, wheel, max_dozen, st) ||
      !threads_of(threads_given, threads)) {
    return FAIL("estimate_size");
  }
  const Size size = estimate_size(st, Method::kAuto, threads, distribution != 0);
  PyObject* result = Py_BuildValue(
      "{sKsKsKsdsI}", "states", static_cast<unsigned long long>(size.states), "bytes",
      static_cast<unsigned long long>(size.bytes), "work",
      static_cast<unsigned long long>(size.work), "seconds", size.seconds, "threads", size.threads);
  return result != nullptr ? result : FAIL("estimate_size");
}

PyObject* available(PyObject*, PyObject*) noexcept {
  uint64_t bytes = 0;
  if (available_memory(bytes) < 0) return FAIL("available_memory");
  PyObject* result = PyLong_FromUnsignedLongLong(bytes);
  return result != nullptr ? result : FAIL("available_memory");
}

PyObject* plain_copies(PyObject*, PyObject* on) noexcept {
  const int plain = PyObject_IsTrue(on);
  if (plain < 0) return FAIL("_plain_copies");
  g_plain_copies_only.store(plain != 0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

Ref figure_table() noexcept {
  Ref table = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kFigureCount)));
  if (!table) return table;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const Figure& f = kFigures[i];
    PyObject* row = Py_BuildValue("(sss)", f.name, kind_name(f.kind), f.meaning);
    if (row == nullptr) return Ref();
    PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(i), row);  // steals
  }
  return table;
}

Ref wheel_table() noexcept {
  Ref table = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(kWheels))));
  if (!table) return table;
  for (size_t i = 0; i < std::size(kWheels); ++i) {
    const Wheel& w = kWheels[i];
    PyObject* row = Py_BuildValue("(sid)", w.name, w.pockets, house_edge(w.pockets));
    if (row == nullptr) return Ref();
    PyTuple_SET_ITEM(table.get(), static_cast<Py_ssize_t>(i), row);  // steals
  }
  return table;
}

Ref rule_table() noexcept {
  Ref table = Ref::steal(PyTuple_New(kRuleCount));
  if (!table) return table;
  for (Rule rule = 0; rule < kRuleCount; ++rule) {
    PyObject* name = PyUnicode_FromString(rule_name(rule));
    if (name == nullptr) return Ref();
    PyTuple_SET_ITEM(table.get(), rule, name);  // steals
  }
  return table;
}

Ref size_model() noexcept {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  for (size_t i = 0; i < kSizeModelCount; ++i) {
    Ref value = Ref::steal(PyFloat_FromDouble(kSizeModel[i].value));
    if (!value || PyDict_SetItemString(d.get(), kSizeModel[i].name, value.get()) < 0) return Ref();
  }
  return d;
}

int prepare_functions() noexcept {
  if (g_too_large == nullptr) {
    g_too_large = PyErr_NewExceptionWithDoc(
        "trevalle_exact.SettingTooLarge",
        "The setting's solve would take more memory than max_memory allows (or hold more states "
        "than max_states), or it ran out of memory: `states` and `bytes` are what it needs, "
        "`budget` the bytes it was allowed (None: no bound), `available` the memory available "
        "when the default budget was taken from it (else None), `out_of_memory` whether it ran "
        "out.",
        PyExc_ValueError, nullptr);
    if (g_too_large == nullptr) return -1;
  }
  return read_main_thread();
}

PyObject* setting_too_large() noexcept {
  return g_too_large;
}

}  // namespace trevalle::exact
