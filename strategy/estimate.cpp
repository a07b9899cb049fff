// Trevalle_Percentage: the chance of reaching the goal, from 10000 sessions.
#include "strategy/estimate.hpp"

#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "strategy/functions.hpp"
#include "strategy/namespace_calls.hpp"
#include "strategy/simulator.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

constexpr long kSessions = 10000;

const Constant kYes{"yes"};
const Constant kWaitMessage{"Please wait while calculating the probability ..."};

}  // namespace

namespace estimate {

int run(const char* entry, PyObject* const args[4], double* percent,
        SignalCheck& signals) noexcept {
  // Read once for all the sessions that our own simulator plays.
  simulator::Plan plan = simulator::prepare(args);
  long successes = 0;
  for (long i = 0; i < kSessions; ++i) {
    // Sessions without a spin (a goal of 0) still look for Ctrl+C.
    if (signals.tick() < 0) return FAIL_INT(entry);
    Ref simulator;
    const int own = calls::binds_own(Function::kTrevalleSimulator, simulator);
    if (own < 0) return FAIL_INT(entry);
    int reached;
    if (own) {
      reached = simulator::play(plan, signals);
    } else {
      Ref outcome = Ref::steal(PyObject_Vectorcall(simulator.get(), args, 4, nullptr));
      if (!outcome) return FAIL_INT(entry);
      reached = PyObject_RichCompareBool(outcome.get(), kYes.get(), Py_EQ);
    }
    if (reached < 0) return FAIL_INT(entry);
    successes += reached;
  }
  // successes * 100 / 10000 as a true division: both operands are exact
  // doubles, so the one division gives the interpreter's result.
  *percent = static_cast<double>(successes * 100) / static_cast<double>(kSessions);
  return 0;
}

}  // namespace estimate

FRAME_SIGNATURE(kPercentageSignature, "Trevalle_Percentage", "base_unit", "initial_balance", "goal",
                "max_loss");
// New reference: the percentage of 10000 simulated sessions that reached the goal.
PyObject* Trevalle_Percentage(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  PyObject* bound[4];
  if (frame::bind(kPercentageSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  if (frame::print_message(kWaitMessage.get()) < 0) return FAIL("Trevalle_Percentage");
  double percent = 0;
  SignalCheck signals;
  if (estimate::run("Trevalle_Percentage", bound, &percent, signals) < 0) return nullptr;
  PyObject* result = PyFloat_FromDouble(percent);
  if (result == nullptr) return FAIL("Trevalle_Percentage");
  return result;
}

}  // namespace trevalle
