// Trevalle_Optimal_Base_Unit: the base unit with the best estimate among
// those the table allows and the session's limits admit.
#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "strategy/builtins.hpp"
#include "strategy/estimate.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/money.hpp"
#include "strategy/simulator.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

constexpr const char kName[] = "Trevalle_Optimal_Base_Unit";

const Constant kNoEstimate{0.0};
const Constant kWaitMessage{"Please wait while calculating the optimal base unit ..."};

// 1 when `unit` is at most goal, initial_balance and max_loss (tested in this
// order, stopping at the first that fails) and its first stake
// round(2 * unit, 2) is above 0; a smaller stake could never end a session.
// 0 when not, -1 on error with our traceback entry added where it failed.
int eligible(PyObject* unit, PyObject* initial_balance, PyObject* goal,
             PyObject* max_loss) noexcept {
  for (PyObject* limit : {goal, initial_balance, max_loss}) {
    const int within = PyObject_RichCompareBool(unit, limit, Py_LE);
    if (within < 0) return FAIL_INT(kName);
    if (!within) return 0;
  }
  Ref stake;
  const int positive = money::first_stake_is_positive(unit, stake);
  if (positive < 0) return FAIL_INT(kName);
  return positive;
}

}  // namespace

FRAME_SIGNATURE(kSearchSignature, "Trevalle_Optimal_Base_Unit", "casino", "table", "currency",
                "initial_balance", "goal", "max_loss");
// New reference: (the host's base unit with the highest estimate, first among
// equals; that estimate as a float).
PyObject* Trevalle_Optimal_Base_Unit(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept {
  PyObject* bound[6];
  if (frame::bind(kSearchSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  PyObject* initial_balance = bound[3];
  PyObject* goal = bound[4];
  PyObject* max_loss = bound[5];

  if (frame::print_message(kWaitMessage.get()) < 0) return FAIL(kName);
  Ref estimates = Ref::steal(PyList_New(0));
  if (!estimates) return FAIL(kName);
  Ref base_units = host::get_base_units(bound[0], bound[1], bound[2]);
  if (!base_units) return FAIL(kName);
  Ref walk = Ref::steal(PyObject_GetIter(base_units.get()));
  if (!walk) return FAIL(kName);
  // A long host list of units that are not eligible runs no estimate, so
  // the walk itself looks for Ctrl+C too; the estimates count on with it.
  SignalCheck signals;
  while (true) {
    if (signals.tick() < 0) return FAIL(kName);
    Ref unit = Ref::steal(PyIter_Next(walk.get()));
    if (!unit) {
      if (PyErr_Occurred()) return FAIL(kName);
      break;
    }
    const int admitted = eligible(unit.get(), initial_balance, goal, max_loss);
    if (admitted < 0) return nullptr;
    Ref estimate = Ref::borrow(kNoEstimate.get());
    if (admitted) {
      PyObject* const session_args[] = {unit.get(), initial_balance, goal, max_loss};
      double percent = 0;
      if (estimate::run(kName, session_args, &percent, signals) < 0) return nullptr;
      estimate = Ref::steal(PyFloat_FromDouble(percent));
      if (!estimate) return FAIL(kName);
    }
    if (PyList_Append(estimates.get(), estimate.get()) < 0) return FAIL(kName);
  }

  // The builtin max resolved at start-up, so its empty-sequence ValueError.
  PyObject* const max_args[] = {estimates.get()};
  Ref largest = Ref::steal(PyObject_Vectorcall(builtin(Builtin::kMax), max_args, 1, nullptr));
  if (!largest) return FAIL(kName);
  const Py_ssize_t position = PySequence_Index(estimates.get(), largest.get());
  if (position < 0) return FAIL(kName);
  Ref index = Ref::steal(PyLong_FromSsize_t(position));
  if (!index) return FAIL(kName);
  Ref chosen = Ref::steal(PyObject_GetItem(base_units.get(), index.get()));
  if (!chosen) return FAIL(kName);
  PyObject* result = PyTuple_Pack(2, chosen.get(), largest.get());
  if (result == nullptr) return FAIL(kName);
  return result;
}

}  // namespace trevalle
