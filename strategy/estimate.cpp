// Trevalle_Percentage: the chance of reaching the goal, from 10000 sessions.
#include "strategy/estimate.hpp"

#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "frame/watched_lookup.hpp"
#include "strategy/functions.hpp"
#include "strategy/session.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

constexpr long kSessions = 10000;

const Constant kSimulatorName{"Trevalle_Simulator"};
const Constant kYes{"yes"};
const Constant kWaitMessage{"Please wait while calculating the probability ..."};

frame::WatchedName g_simulator{kSimulatorName};

}  // namespace

namespace estimate {

int run(PyObject* const args[4], double* percent, session::SignalCheck& signals) noexcept {
  // Read once for all the sessions that our own simulator plays.
  const session::Plan plan = session::prepare(args);
  long successes = 0;
  for (long i = 0; i < kSessions; ++i) {
    // Sessions without a spin (a goal of 0) still look for Ctrl+C.
    if (signals.tick() < 0) return -1;
    Ref simulator;
    const int own = g_simulator.binds(own_function(Function::kTrevalleSimulator), simulator);
    if (own < 0) return -1;
    int reached;
    if (own) {
      reached = session::play(plan, signals);
    } else {
      Ref outcome = Ref::steal(PyObject_Vectorcall(simulator.get(), args, 4, nullptr));
      if (!outcome) return -1;
      reached = PyObject_RichCompareBool(outcome.get(), kYes.get(), Py_EQ);
    }
    if (reached < 0) return -1;
    successes += reached;
  }
  // successes * 100 / 10000 as a true division: both operands are exact
  // doubles, so the one division gives the interpreter's result.
  *percent = static_cast<double>(successes * 100) / static_cast<double>(kSessions);
  return 0;
}

}  // namespace estimate

FRAME_SIGNATURE(kPercentageSignature, "Trevalle_Percentage", "base_unit", "initial_balance",
                "goal", "max_loss");
// New reference: the percentage of 10000 simulated sessions that reached the goal.
PyObject* Trevalle_Percentage(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  PyObject* bound[4];
  if (frame::bind(kPercentageSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  if (frame::print_message(kWaitMessage.get()) < 0) return FAIL("Trevalle_Percentage");
  double percent = 0;
  session::SignalCheck signals;
  if (estimate::run(bound, &percent, signals) < 0) return FAIL("Trevalle_Percentage");
  PyObject* result = PyFloat_FromDouble(percent);
  if (result == nullptr) return FAIL("Trevalle_Percentage");
  return result;
}

}  // namespace trevalle
