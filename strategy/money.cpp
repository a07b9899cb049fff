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

Ref first_stake(PyObject* base_unit) noexcept {
  Ref doubled = Ref::steal(PyNumber_Multiply(kTwo.get(), base_unit));
  if (!doubled) return doubled;
  Ref stake = round2(doubled.get());
  if (!stake) return stake;
  const int positive = PyObject_RichCompareBool(stake.get(), kZero.get(), Py_GT);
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
