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

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/figures.hpp"
#include "analysis/size_estimate.hpp"
#include "analysis/solve.hpp"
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
};

// The solve's interruption check: true once a pending Ctrl+C became its
// KeyboardInterrupt (the lock then stays held).
bool interrupted(void* context) {
  Unlocked& u = *static_cast<Unlocked*>(context);
  PyEval_RestoreThread(u.saved);
  u.saved = nullptr;
  if (PyErr_CheckSignals() != 0) return true;
  u.saved = PyEval_SaveThread();
  return false;
}

// The ident of the interpreter's main thread (threading.main_thread()),
// read when the module starts: the thread that runs signal handlers.
unsigned long g_main_thread = 0;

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
    // An int of more digits than the interpreter converts.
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
  const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
  PyErr_Clear();
  const std::string what =
      std::string(name) +
      (overflow ? " must be a finite amount of at most 2**50" : " must be a number");
  return refuse(overflow ? PyExc_ValueError : PyExc_TypeError, what.c_str(), value);
}

// The index of `value` among `names` (nullptr-terminated), or -1 with the
// ValueError that lists them.
int choice_of(const char* name, PyObject* value, const char* const* names) noexcept {
  if (PyUnicode_Check(value)) {
    for (int i = 0; names[i] != nullptr; ++i) {
      // Compares every character, a NUL among them.
      if (PyUnicode_CompareWithASCIIString(value, names[i]) == 0) return i;
    }
    if (PyErr_Occurred()) return -1;
  }
  std::string what = std::string(name) + " must be ";
  for (int i = 0; names[i] != nullptr; ++i) {
    if (i > 0) what += names[i + 1] == nullptr ? " or " : ", ";
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap
    // (-Wrestrict) in "'" + std::string(...).
    what += '\'';
    what += names[i];
    what += '\'';
  }
  refuse(PyUnicode_Check(value) ? PyExc_ValueError : PyExc_TypeError, what.c_str(), value);
  return -1;
}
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
  static const char* const kRules[] = {"estimate", "Conservative", "Agressive", nullptr};
  static const Rule kRuleOf[] = {Rule::kEstimate, Rule::kConservative, Rule::kAgressive};
  if (rule != nullptr) {
    const int i = choice_of("rule", rule, kRules);
    if (i < 0) return false;
    st.rule = kRuleOf[i];
  }
  static const char* const kWheels[] = {"european", "american", nullptr};
  static const int kPocketsOf[] = {37, 38};
  if (wheel != nullptr) {
    const int i = choice_of("wheel", wheel, kWheels);
    if (i < 0) return false;
    st.pockets = kPocketsOf[i];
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

// The held states allowed: DEFAULT_MAX_STATES for None, else an int that a
// uint64 holds.
bool limit_of(PyObject* value, uint64_t& out) noexcept {
  out = kDefaultMaxStates;
  if (value == nullptr || value == Py_None) return true;
  constexpr const char* kWhat = "max_states must be None or an int from 0 to 2**64 - 1";
  if (!PyLong_Check(value)) return refuse(PyExc_TypeError, kWhat, value);
  out = PyLong_AsUnsignedLongLong(value);
  if (out != static_cast<uint64_t>(-1) || !PyErr_Occurred()) return true;
  PyErr_Clear();
  return refuse(PyExc_ValueError, kWhat, value);
}

// Beyond these a size is a figure of the estimate's model, not of a machine
// (the estimate saturates at 10^18): it is told as "more than" the bound.
constexpr uint64_t kMostToldStates = 1'000'000'000'000;  // 10^12
constexpr uint64_t kMostToldBytes = 1'000'000'000'000;   // 1000 GB

// "about N states held at once (about X GB of memory)", or "more than" the
// bound for either part beyond a sane range.
std::string size_text(const Size& size) {
  char bytes[64];
  if (size.bytes > kMostToldBytes) {
    std::snprintf(bytes, sizeof bytes, "more than %.0f GB",
                  static_cast<double>(kMostToldBytes) / 1e9);
  } else {
    std::snprintf(bytes, sizeof bytes, "about %.2f GB", static_cast<double>(size.bytes) / 1e9);
  }
  const std::string states = size.states > kMostToldStates ? std::string("more than 10^12")
                                                           : "about " + std::to_string(size.states);
  return states + " states held at once (" + bytes + " of memory)";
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

// Raises SettingTooLarge with the size as its `states` and `bytes`, and
// whether the solve ran out of memory rather than passing max_states.
void raise_too_large(const Size& size, bool out_of_memory, const std::string& message) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(message.c_str()));
  if (!text) return;
  Ref error = Ref::steal(PyObject_CallOneArg(g_too_large, text.get()));
  if (!error) return;
  Ref states = Ref::steal(PyLong_FromUnsignedLongLong(size.states));
  Ref bytes = Ref::steal(PyLong_FromUnsignedLongLong(size.bytes));
  if (states && bytes && PyObject_SetAttrString(error.get(), "states", states.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "bytes", bytes.get()) == 0 &&
      PyObject_SetAttrString(error.get(), "out_of_memory", out_of_memory ? Py_True : Py_False) ==
          0) {
    PyErr_SetObject(g_too_large, error.get());
  }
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
enum class Answer { kFigures, kHeldStates, kSizes, kDistribution };

// The answer of a solved call. New reference, or nullptr.
Ref answer_of(Answer answer, const Setting& st, const Attempt& attempt) noexcept {
  switch (answer) {
    case Answer::kFigures:
      return figures_dict(st, attempt.solution);
    case Answer::kHeldStates:
      return Ref::steal(PyLong_FromUnsignedLongLong(attempt.solution.held));
    case Answer::kSizes:
      return Ref::steal(
          Py_BuildValue("{sKsK}", "held", static_cast<unsigned long long>(attempt.solution.held),
                        "recorded", static_cast<unsigned long long>(attempt.solution.recorded)));
    case Answer::kDistribution:
      return distribution_dict(attempt.distribution);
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
           *threads_given = nullptr;
  const bool bound =
      method_name != nullptr
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, method_name, &amounts[0],
                                        &amounts[1], &amounts[2], &amounts[3], &rule, &wheel,
                                        &max_dozen, &max_states, &threads_given)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &amounts[0], &amounts[1],
                                        &amounts[2], &amounts[3], &rule, &wheel, &max_dozen,
                                        &max_states, &threads_given);
  if (!bound) return FAIL(function);
  Method method = Method::kAuto;
  if (method_name != nullptr) {
    static const char* const kMethods[] = {"auto", "full", "cycles", nullptr};
    static const Method kMethodOf[] = {Method::kAuto, Method::kFullChain, Method::kCycles};
    const int i = choice_of("method", *method_name, kMethods);
    if (i < 0) return FAIL(function);
    method = kMethodOf[i];
  }
  Setting st;
  uint64_t limit = 0;
  unsigned threads = 0;
  if (!setting_of(function, amounts, rule, wheel, max_dozen, st) || !limit_of(max_states, limit) ||
      !threads_of(threads_given, threads)) {
    return FAIL(function);
  }
  const bool main_thread = PyThread_get_thread_ident() == g_main_thread;

  Unlocked unlocked;
  const Stopper stopper{main_thread ? interrupted : nullptr, &unlocked};
  unlocked.saved = PyEval_SaveThread();
  const Attempt attempt = answer == Answer::kDistribution
                              ? attempt_distribution(st, limit, stopper)
                              : attempt_solve(st, limit, stopper, method, threads);
  if (unlocked.saved != nullptr) PyEval_RestoreThread(unlocked.saved);

  switch (attempt.end) {
    case Attempt::End::kSolved: {
      Ref result = answer_of(answer, st, attempt);
      if (!result) return FAIL(function);
      return result.release();
    }
    case Attempt::End::kInterrupted:
      return FAIL(function);  // the KeyboardInterrupt is set
    case Attempt::End::kBadSetting:
      PyErr_SetString(PyExc_ValueError, attempt.message.c_str());
      return FAIL(function);
    case Attempt::End::kFault:
      PyErr_SetString(PyExc_RuntimeError, attempt.message.c_str());
      return FAIL(function);
    case Attempt::End::kTooLarge:
      raise_too_large(attempt.size, false,
                      "the setting needs " + size_text(attempt.size) +
                          ", above max_states=" + std::to_string(limit));
      return FAIL(function);
    case Attempt::End::kOutOfMemory:
      raise_too_large(attempt.size, true,
                      "the solve ran out of memory: the setting needs " + size_text(attempt.size));
      return FAIL(function);
  }
  PyErr_SetString(PyExc_SystemError, "no such end of a solve");
  return FAIL(function);
}

char kBaseUnit[] = "base_unit", kInitialBalance[] = "initial_balance", kGoal[] = "goal",
     kMaxLoss[] = "max_loss", kRule[] = "rule", kWheel[] = "wheel", kMaxDozen[] = "max_dozen",
     kMaxStates[] = "max_states", kThreads[] = "threads", kMethod[] = "method";

// The private solves' arguments: a method, then solve's own.
char* kMethodKeywords[] = {kMethod, kBaseUnit, kInitialBalance, kGoal,    kMaxLoss, kRule,
                           kWheel,  kMaxDozen, kMaxStates,      kThreads, nullptr};

}  // namespace

PyObject* solve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss, kRule,
                             kWheel,    kMaxDozen,       kMaxStates, kThreads, nullptr};
  return solve_call("solve", args, kwargs, "|$OOOOOOOOO:solve", keywords, nullptr);
}

PyObject* solve_with(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_solve_with", args, kwargs, "O|$OOOOOOOOO:_solve_with", kMethodKeywords,
                    &method);
}

PyObject* held_states(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_held_states", args, kwargs, "O|$OOOOOOOOO:_held_states", kMethodKeywords,
                    &method, Answer::kHeldStates);
}

PyObject* sizes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_sizes", args, kwargs, "O|$OOOOOOOOO:_sizes", kMethodKeywords, &method,
                    Answer::kSizes);
}

PyObject* distribution(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // Binds no threads: the pointer solve_call passes for it stays unread.
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss, kRule,
                             kWheel,    kMaxDozen,       kMaxStates, nullptr};
  return solve_call("distribution", args, kwargs, "|$OOOOOOOO:distribution", keywords, nullptr,
                    Answer::kDistribution);
}

PyObject* estimate(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,     kMaxLoss,
                             kRule,     kWheel,          kMaxDozen, nullptr};
  PyObject* amounts[4] = {};
  PyObject *rule = nullptr, *wheel = nullptr, *max_dozen = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOO:estimate_size", keywords, &amounts[0],
                                   &amounts[1], &amounts[2], &amounts[3], &rule, &wheel,
                                   &max_dozen)) {
    return FAIL("estimate_size");
  }
  Setting st;
  if (!setting_of("estimate_size", amounts, rule, wheel, max_dozen, st)) {
    return FAIL("estimate_size");
  }
  const Size size = estimate_size(st);
  PyObject* result = Py_BuildValue("{sKsK}", "states", static_cast<unsigned long long>(size.states),
                                   "bytes", static_cast<unsigned long long>(size.bytes));
  return result != nullptr ? result : FAIL("estimate_size");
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
        "The setting's chain is larger than max_states allows, or its solve ran out of memory: "
        "`states` and `bytes` are what it needs, `out_of_memory` tells which.",
        PyExc_ValueError, nullptr);
    if (g_too_large == nullptr) return -1;
  }
  return read_main_thread();
}

PyObject* setting_too_large() noexcept {
  return g_too_large;
}

}  // namespace trevalle::exact
