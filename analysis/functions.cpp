// The module's functions, written over the interpreter's C API and built
// without C++ exceptions (CMakeLists.txt), as the strategy module is.
//
// A solve gives up the interpreter lock and takes it back at the end. Once
// the interpreter is exiting, taking it back ends a daemon thread there and
// then (pthread_exit on POSIX), by unwinding its stack: a frame with a
// noexcept or a catch-all on that stack, as every frame of a binding
// library's dispatch has, ends the process in std::terminate instead. So the
// lock is taken back only here, in a frame that the interpreter calls itself
// and that carries no cleanups: the unwinding passes it as it passes the
// interpreter's own C frames. The solve runs in between, in frames that have
// all returned by then (solve.hpp's attempt_solve), and touches no object.
#include "analysis/functions.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/figures.hpp"
#include "analysis/memory_budget.hpp"
#include "analysis/size_estimate.hpp"
#include "analysis/solve.hpp"

#if defined(__GNUC__) && defined(__cpp_exceptions)
#error "analysis/functions.cpp: build with -fno-exceptions; see the comment above"
#endif

namespace trevalle::exact {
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
};

// The solve's interruption check: true once a pending Ctrl+C became its
// KeyboardInterrupt, or the caller's progress callable raised (the lock
// then stays held). It tells the progress callable the work done so far.
bool interrupted(void* context) {
  Unlocked& u = *static_cast<Unlocked*>(context);
  PyEval_RestoreThread(u.saved);
  u.saved = nullptr;
  if (PyErr_CheckSignals() != 0) return true;
  if (u.progress != nullptr) {
    PyObject* done = PyLong_FromUnsignedLongLong(u.done.load(std::memory_order_relaxed));
    PyObject* answer = done != nullptr ? PyObject_CallOneArg(u.progress, done) : nullptr;
    Py_XDECREF(done);
    if (answer == nullptr) return true;
    Py_DECREF(answer);
  }
  u.saved = PyEval_SaveThread();
  return false;
}

// The ident of the interpreter's main thread (threading.main_thread()),
// read when the module starts: the thread that runs signal handlers.
unsigned long g_main_thread = 0;

// Reads g_main_thread. 0, or -1 with an exception.
int read_main_thread() noexcept {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  Py_DECREF(threading);
  if (main == nullptr) return -1;
  PyObject* ident = PyObject_GetAttrString(main, "ident");
  Py_DECREF(main);
  if (ident == nullptr) return -1;
  g_main_thread = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  return g_main_thread == static_cast<unsigned long>(-1) && PyErr_Occurred() ? -1 : 0;
}

// `text` cut to a sane length for a message; control characters escaped.
PyObject* shown(PyObject* value) noexcept {
  PyObject* text = PyObject_Repr(value);
  if (text == nullptr) {
    // An int of more digits than the interpreter converts.
    PyErr_Clear();
    return PyUnicode_FromFormat("<%s>", Py_TYPE(value)->tp_name);
  }
  constexpr Py_ssize_t kLongest = 80;
  if (PyUnicode_GetLength(text) <= kLongest) return text;
  PyObject* cut = PyUnicode_FromFormat("%.*U...", static_cast<int>(kLongest), text);
  Py_DECREF(text);
  return cut;
}

// Raises `type` with "`what`, got <value>". Always false.
bool refuse(PyObject* type, const char* what, PyObject* value) noexcept {
  PyObject* text = shown(value);
  if (text == nullptr) return false;
  PyErr_Format(type, "%s, got %U", what, text);
  Py_DECREF(text);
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

// The memory a solve may take: max_memory when given, else the default share
// of the memory available now (`available`; 0 when it was given).
struct Budget {
  uint64_t bytes = UINT64_MAX;
  uint64_t available = 0;
  bool given = false;
};

bool budget_of(PyObject* value, Budget& out) noexcept {
  out.given = value != nullptr && value != Py_None;
  if (out.given) return limit_of(value, "max_memory", out.bytes);
  out.available = available_memory();
  // Nothing read: the solve is bounded by what it can allocate.
  out.bytes = out.available == 0 ? UINT64_MAX
                                 : static_cast<uint64_t>(static_cast<double>(out.available) *
                                                         kDefaultMemoryShare);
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

// Raises SettingTooLarge with the size as its `states` and `bytes`, whether
// the solve ran out of memory rather than passing a limit, the memory it was
// allowed (`budget`, None when unbounded) and the memory available when the
// default budget was taken from it (`available`, else None). nullptr.
PyObject* raise_too_large(const Size& size, bool out_of_memory, const Budget& budget,
                          const std::string& message) noexcept {
  PyObject* text = PyUnicode_FromString(message.c_str());
  if (text == nullptr) return nullptr;
  PyObject* error = PyObject_CallOneArg(g_too_large, text);
  Py_DECREF(text);
  if (error == nullptr) return nullptr;
  PyObject* states = PyLong_FromUnsignedLongLong(size.states);
  PyObject* bytes = PyLong_FromUnsignedLongLong(size.bytes);
  PyObject* allowed = budget.bytes == UINT64_MAX ? Py_NewRef(Py_None)
                                                 : PyLong_FromUnsignedLongLong(budget.bytes);
  PyObject* available = budget.given || budget.available == 0
                            ? Py_NewRef(Py_None)
                            : PyLong_FromUnsignedLongLong(budget.available);
  if (states != nullptr && bytes != nullptr && allowed != nullptr && available != nullptr &&
      PyObject_SetAttrString(error, "states", states) == 0 &&
      PyObject_SetAttrString(error, "bytes", bytes) == 0 &&
      PyObject_SetAttrString(error, "budget", allowed) == 0 &&
      PyObject_SetAttrString(error, "available", available) == 0 &&
      PyObject_SetAttrString(error, "out_of_memory", out_of_memory ? Py_True : Py_False) == 0) {
    PyErr_SetObject(g_too_large, error);
  }
  Py_XDECREF(states);
  Py_XDECREF(bytes);
  Py_XDECREF(allowed);
  Py_XDECREF(available);
  Py_DECREF(error);
  return nullptr;
}

// New reference: the figures of a solved setting as a dict, in FIGURES order.
PyObject* figures_dict(const Setting& st, const Solution& sol) noexcept {
  const Figures f = figures_of(st, sol);
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const FigureValue& v = f.values[i];
    PyObject* value = !v.present                 ? Py_NewRef(Py_None)
                      : kFigures[i].is_integer() ? PyLong_FromLongLong(v.integer)
                                                 : PyFloat_FromDouble(v.real);
    if (value == nullptr || PyDict_SetItemString(d, kFigures[i].name, value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return d;
}

// solve() and _solve_with(): binds the arguments, solves with the lock
// given up, and gives the figures. New reference, or nullptr.
// New reference: the distribution as {"net": [...], "probability": [...]}.
PyObject* distribution_dict(const Distribution& d) noexcept {
  PyObject* lists[2] = {PyList_New(static_cast<Py_ssize_t>(d.net.size())),
                        PyList_New(static_cast<Py_ssize_t>(d.probability.size()))};
  const std::vector<double>* values[2] = {&d.net, &d.probability};
  for (int k = 0; k < 2 && lists[k] != nullptr; ++k) {
    for (size_t i = 0; i < values[k]->size(); ++i) {
      PyObject* x = PyFloat_FromDouble((*values[k])[i]);
      if (x == nullptr) {
        Py_CLEAR(lists[k]);
        break;
      }
      PyList_SET_ITEM(lists[k], static_cast<Py_ssize_t>(i), x);  // steals
    }
  }
  if (lists[0] == nullptr || lists[1] == nullptr) {
    Py_XDECREF(lists[0]);
    Py_XDECREF(lists[1]);
    return nullptr;
  }
  return Py_BuildValue("{sNsN}", "net", lists[0], "probability", lists[1]);  // N steals
}

// What a call answers after its solve.
enum class Answer { kFigures, kHeldStates, kSizes, kDistribution };

// `format` binds the setting, max_states and (but for distribution()) threads,
// after the method when `method_name` is given.
PyObject* solve_call(const char* function, PyObject* args, PyObject* kwargs, const char* format,
                     char** keywords, PyObject** method_name,
                     Answer answer = Answer::kFigures) noexcept {
  PyObject* amounts[4] = {};
  PyObject *rule = nullptr, *wheel = nullptr, *max_dozen = nullptr, *max_states = nullptr,
           *max_memory = nullptr, *progress = nullptr, *threads_given = nullptr;
  const bool bound =
      method_name != nullptr
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, method_name, &amounts[0],
                                        &amounts[1], &amounts[2], &amounts[3], &rule, &wheel,
                                        &max_dozen, &max_states, &max_memory, &progress,
                                        &threads_given)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &amounts[0], &amounts[1],
                                        &amounts[2], &amounts[3], &rule, &wheel, &max_dozen,
                                        &max_states, &max_memory, &progress, &threads_given);
  if (!bound) return nullptr;
  Method method = Method::kAuto;
  if (method_name != nullptr) {
    static const char* const kMethods[] = {"auto", "full", "cycles", nullptr};
    static const Method kMethodOf[] = {Method::kAuto, Method::kFullChain, Method::kCycles};
    const int i = choice_of("method", *method_name, kMethods);
    if (i < 0) return nullptr;
    method = kMethodOf[i];
  }
  Setting st;
  Limits limits;
  Budget budget;
  unsigned threads = 0;
  if (!setting_of(function, amounts, rule, wheel, max_dozen, st) ||
      !limit_of(max_states, "max_states", limits.max_states) || !budget_of(max_memory, budget) ||
      !threads_of(threads_given, threads)) {
    return nullptr;
  }
  limits.max_bytes = budget.bytes;
  if (progress == Py_None) progress = nullptr;
  if (progress != nullptr && !PyCallable_Check(progress)) {
    refuse(PyExc_TypeError, "progress must be None or a callable", progress);
    return nullptr;
  }
  const bool main_thread = PyThread_get_thread_ident() == g_main_thread;

  Unlocked unlocked;
  unlocked.progress = progress;
  const Stopper stopper{main_thread ? interrupted : nullptr, &unlocked, &unlocked.done};
  unlocked.saved = PyEval_SaveThread();
  const Attempt attempt = answer == Answer::kDistribution
                              ? attempt_distribution(st, limits, stopper)
                              : attempt_solve(st, limits, stopper, method, threads);
  if (unlocked.saved != nullptr) PyEval_RestoreThread(unlocked.saved);

  switch (attempt.end) {
    case Attempt::End::kSolved:
      switch (answer) {
        case Answer::kFigures:
          return figures_dict(st, attempt.solution);
        case Answer::kHeldStates:
          return PyLong_FromUnsignedLongLong(attempt.solution.held);
        case Answer::kSizes:
          return Py_BuildValue(
              "{sKsKsKsK}", "held", static_cast<unsigned long long>(attempt.solution.held),
              "recorded", static_cast<unsigned long long>(attempt.solution.recorded), "metered",
              static_cast<unsigned long long>(attempt.solution.metered), "work",
              static_cast<unsigned long long>(unlocked.done.load(std::memory_order_relaxed)));
        case Answer::kDistribution:
          return distribution_dict(attempt.distribution);
      }
      return nullptr;
    case Attempt::End::kInterrupted:
      return nullptr;  // the KeyboardInterrupt is set
    case Attempt::End::kBadSetting:
      PyErr_SetString(PyExc_ValueError, attempt.message.c_str());
      return nullptr;
    case Attempt::End::kFault:
      PyErr_SetString(PyExc_RuntimeError, attempt.message.c_str());
      return nullptr;
    case Attempt::End::kTooLarge: {
      std::string above;
      if (!attempt.memory) {
        above = "max_states=" + std::to_string(limits.max_states);
      } else if (budget.given) {
        above = "max_memory=" + std::to_string(budget.bytes) + " (" + gigabytes(budget.bytes) + ")";
      } else {
        above = "the " + gigabytes(budget.bytes) + " a solve may take by default (" +
                std::to_string(static_cast<int>(kDefaultMemoryShare * 100 + 0.5)) + "% of the " +
                gigabytes(budget.available) + " of memory available now; max_memory allows more)";
      }
      return raise_too_large(attempt.size, false, budget,
                             "the setting needs " + size_text(attempt.size) + ", above " + above);
    }
    case Attempt::End::kOutOfMemory:
      return raise_too_large(
          attempt.size, true, budget,
          "the solve ran out of memory: the setting needs " + size_text(attempt.size));
  }
  return nullptr;
}

char kBaseUnit[] = "base_unit", kInitialBalance[] = "initial_balance", kGoal[] = "goal",
     kMaxLoss[] = "max_loss", kRule[] = "rule", kWheel[] = "wheel", kMaxDozen[] = "max_dozen",
     kMaxStates[] = "max_states", kMaxMemory[] = "max_memory", kProgress[] = "progress",
     kThreads[] = "threads", kMethod[] = "method";

PyObject* solve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit,  kInitialBalance, kGoal,     kMaxLoss, kRule,  kWheel,
                             kMaxDozen,  kMaxStates,      kMaxMemory, kProgress, kThreads, nullptr};
  return solve_call("solve", args, kwargs, "|$OOOOOOOOOOO:solve", keywords, nullptr);
}

// The private solves' arguments: a method, then solve's own.
char* kMethodKeywords[] = {kMethod,    kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,
                           kRule,      kWheel,    kMaxDozen,       kMaxStates, kMaxMemory,
                           kProgress,  kThreads,  nullptr};

PyObject* solve_with(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_solve_with", args, kwargs, "O|$OOOOOOOOOOO:_solve_with", kMethodKeywords,
                    &method);
}

PyObject* held_states(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_held_states", args, kwargs, "O|$OOOOOOOOOOO:_held_states", kMethodKeywords,
                    &method, Answer::kHeldStates);
}

PyObject* sizes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* method = nullptr;
  return solve_call("_sizes", args, kwargs, "O|$OOOOOOOOOOO:_sizes", kMethodKeywords, &method,
                    Answer::kSizes);
}

PyObject* distribution(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // Binds no threads: the pointer solve_call passes for it stays unread.
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,      kMaxLoss,   kRule,
                             kWheel,    kMaxDozen,       kMaxStates, kMaxMemory, kProgress,
                             nullptr};
  return solve_call("distribution", args, kwargs, "|$OOOOOOOOOO:distribution", keywords, nullptr,
                    Answer::kDistribution);
}

char kDistribution[] = "distribution";

PyObject* estimate(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static char* keywords[] = {kBaseUnit, kInitialBalance, kGoal,    kMaxLoss,      kRule,
                             kWheel,    kMaxDozen,       kThreads, kDistribution, nullptr};
  PyObject* amounts[4] = {};
  PyObject *rule = nullptr, *wheel = nullptr, *max_dozen = nullptr, *threads_given = nullptr;
  int distribution = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOp:estimate_size", keywords,
                                   &amounts[0], &amounts[1], &amounts[2], &amounts[3], &rule,
                                   &wheel, &max_dozen, &threads_given, &distribution)) {
    return nullptr;
  }
  Setting st;
  unsigned threads = 0;
  if (!setting_of("estimate_size", amounts, rule, wheel, max_dozen, st) ||
      !threads_of(threads_given, threads)) {
    return nullptr;
  }
  const Size size = estimate_size(st, Method::kAuto, threads, distribution != 0);
  return Py_BuildValue("{sKsKsKsdsI}", "states", static_cast<unsigned long long>(size.states),
                       "bytes", static_cast<unsigned long long>(size.bytes), "work",
                       static_cast<unsigned long long>(size.work), "seconds", size.seconds,
                       "threads", size.threads);
}

PyObject* available(PyObject*, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(available_memory());
}

// New reference: FIGURES, a tuple of (name, kind, meaning) in the order of
// solve()'s answer.
PyObject* figure_table() noexcept {
  PyObject* table = PyTuple_New(static_cast<Py_ssize_t>(kFigureCount));
  if (table == nullptr) return nullptr;
  for (size_t i = 0; i < kFigureCount; ++i) {
    const Figure& f = kFigures[i];
    PyObject* row = Py_BuildValue("(sss)", f.name, kind_name(f.kind), f.meaning);
    if (row == nullptr) {
      Py_DECREF(table);
      return nullptr;
    }
    PyTuple_SET_ITEM(table, static_cast<Py_ssize_t>(i), row);  // steals
  }
  return table;
}

// New reference: the size model's constants as the build took them.
PyObject* size_model() noexcept {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (size_t i = 0; i < kSizeModelCount; ++i) {
    PyObject* value = PyFloat_FromDouble(kSizeModel[i].value);
    if (value == nullptr || PyDict_SetItemString(d, kSizeModel[i].name, value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(d);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return d;
}

#define TREVALLE_SETTING_PARAMETERS \
  "base_unit, initial_balance, goal, max_loss, rule='estimate', wheel='european', max_dozen=None"

PyMethodDef kFunctions[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve)),
     METH_VARARGS | METH_KEYWORDS,
     "solve($module, /, *, " TREVALLE_SETTING_PARAMETERS ", max_states=None, max_memory=None, progress=None, threads=None)\n--\n\n"
     "The exact figures of one session, as a dict keyed by the names of FIGURES (each with its\n"
     "kind and meaning there): the chance of each way the session ends (they sum to 1), the\n"
     "expected final balance, net, stakes and spins, quantiles of the session length (None for a\n"
     "chain above 10**6 states), the states solved, and wald_residual (expected_net + house edge\n"
     "times expected_staked, 0 up to rounding when every amount is whole hundredths).\n\n"
     "rule: 'estimate' (the simulator's progression), 'Conservative' or 'Agressive' (the live\n"
     "session's, which also ends when half the stake passes max_dozen; None: no table limit).\n"
     "wheel: 'european' (a spin wins with 24/37) or 'american' (24/38). Raises SettingTooLarge\n"
     "when the estimated memory of the solve (or, should it outgrow the estimate, the memory it\n"
     "takes) passes max_memory bytes (None: DEFAULT_MEMORY_SHARE of the memory available now),\n"
     "when its states held at once pass max_states (None: no bound), or when it runs out of\n"
     "memory; ValueError for a bad rule, wheel, amount, max_states or max_memory, or a first\n"
     "stake round(2 * base_unit, 2) not above 0.\n\n"
     "progress: None, or a callable that a solve in the main thread calls now and then with the\n"
     "work done so far (states moved, as estimate_size()['work'] forecasts it); what it raises\n"
     "ends the solve.\n\n"
     "threads: how many threads a large solve uses (None: one per core); the figures are the same\n"
     "for any count. The interpreter lock is released while it solves, so that solves in several\n"
     "threads run in parallel; Ctrl+C (seen by the main thread only) stops a solve in the main\n"
     "thread."},
    {"distribution", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(distribution)),
     METH_VARARGS | METH_KEYWORDS,
     "distribution($module, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None)\n--\n\n"
     "The exact distribution of one session's net result (final minus initial balance), as a\n"
     "dict {'net': [...], 'probability': [...]}: every net result the session can end with,\n"
     "ascending (in whole hundredths when the initial balance is), and its chance (they sum to\n"
     "1). The arguments, refusals and lock handling are those of solve(); its work grows with\n"
     "every state of the session's chain, not only those a solve holds at once."},
    {"estimate_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(estimate)),
     METH_VARARGS | METH_KEYWORDS,
     "estimate_size($module, /, *, " TREVALLE_SETTING_PARAMETERS
     ", threads=None, distribution=False)\n--\n\n"
     "The forecast of a solve of this setting on `threads` threads (None: one per core), or of\n"
     "its distribution() with `distribution`, made without solving: {'states': the states held\n"
     "at once, 'bytes': the peak memory, 'work': the states moved (as a progress callable is\n"
     "told them), 'seconds': the time it takes on a machine like the one the time was measured\n"
     "on (good to some tens of percent), 'threads': the threads it runs on}."},
    {"available_memory", available, METH_NOARGS,
     "available_memory($module, /)\n--\n\n"
     "The memory available to this process now, in bytes, as the default max_memory takes its\n"
     "share of it: the physical memory free or reclaimable, within the room left by the\n"
     "process's control group and address-space limits (0 when it cannot be read). Read at most\n"
     "once a second."},
    {"_solve_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(solve_with)),
     METH_VARARGS | METH_KEYWORDS,
     "_solve_with($module, method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None)\n--\n\n"
     "solve() by a given method: 'auto', 'full' (the whole chain) or 'cycles' (for a base unit of\n"
     "whole hundredths); for checking one against the other."},
    {"_held_states", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(held_states)),
     METH_VARARGS | METH_KEYWORDS,
     "_held_states($module, method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None)\n--\n\n"
     "_solve_with(), answering the most states the solve held at once, as max_states counts\n"
     "them; for fitting the size estimate (bench/fit_size_model.py)."},
    {"_sizes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sizes)),
     METH_VARARGS | METH_KEYWORDS,
     "_sizes($module, method, /, *, " TREVALLE_SETTING_PARAMETERS
     ", max_states=None, max_memory=None, progress=None, threads=None)\n--\n\n"
     "_solve_with(), answering {'held': the most states held at once, 'recorded': the states\n"
     "recorded for the threads that carry the cycle's masses (0 when the walk carried them),\n"
     "'metered': the most bytes its large containers held at once, as max_memory counts them}; for\n"
     "fitting the size estimate (bench/fit_size_model.py)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_functions(PyObject* module, PyObject* too_large) noexcept {
  g_too_large = too_large;
  if (read_main_thread() < 0) return -1;
  PyObject* table = figure_table();
  if (table == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "FIGURES", table) < 0) {
    Py_DECREF(table);
    return -1;
  }
  Py_DECREF(table);
  PyObject* model = size_model();
  if (model == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "_SIZE_MODEL", model);
  Py_DECREF(model);
  if (added < 0) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace trevalle::exact
