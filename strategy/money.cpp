/*
 * Rounds amounts and works out a session's first stake by calling Python's own `round` and
 * operators, so the host's number kinds keep their behaviour. Failures come back as an empty Ref
 * or -1 with the exception set.
 */
#include "strategy/money.hpp"

#include "frame/constants.hpp"
#include "strategy/builtins.hpp"

namespace trevalle::money {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kZero{0LL};
const Constant kTwo{2LL};
}  // namespace

Ref round2(PyObject* x) noexcept {
  PyObject* const args[] = {x, kTwo.get()};
  return Ref::steal(PyObject_Vectorcall(builtin(Builtin::kRound), args, 2, nullptr));
}

Ref round_whole(PyObject* x) noexcept {
  return Ref::steal(PyObject_CallOneArg(builtin(Builtin::kRound), x));
}

// `stake` is filled even when the answer is 0, so that `first_stake` can show it in its error:
// 0.002 doubles to 0.004 and rounds to 0.0, while 0.01 gives 0.02 and passes.
int first_stake_is_positive(PyObject* base_unit, Ref& stake) noexcept {
  Ref doubled = multiply(kTwo.get(), base_unit);
  if (!doubled) return -1;
  stake = round2(doubled.get());
  if (!stake) return -1;
  return holds(stake.get(), kZero.get(), Py_GT);
}

Ref first_stake(PyObject* base_unit) noexcept {
  Ref stake;
  const int positive = first_stake_is_positive(base_unit, stake);
  if (positive < 0) return Ref();
  if (!positive) {
    PyErr_Format(PyExc_ValueError,
                 "base_unit %R gives a first stake of %R; the stake round(2 * base_unit, 2) "
                 "must be above 0",
                 base_unit, stake.get());
    return Ref();
  }
  return stake;
}

}  // namespace trevalle::money
