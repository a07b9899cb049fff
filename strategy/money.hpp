// Money amounts with the interpreter's own number semantics: whatever number
// kind the host passed, with the arithmetic of the number protocol and the
// `round` resolved at start-up.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace trevalle::money {

// Small wrappers over the number protocol; each gives a new reference or an
// empty Ref with the exception set.
inline frame::Ref add(PyObject* a, PyObject* b) noexcept {
  return frame::Ref::steal(PyNumber_Add(a, b));
}
inline frame::Ref subtract(PyObject* a, PyObject* b) noexcept {
  return frame::Ref::steal(PyNumber_Subtract(a, b));
}
inline frame::Ref multiply(PyObject* a, PyObject* b) noexcept {
  return frame::Ref::steal(PyNumber_Multiply(a, b));
}
inline frame::Ref divide(PyObject* a, PyObject* b) noexcept {
  return frame::Ref::steal(PyNumber_TrueDivide(a, b));
}

// Truth of `a <op> b` as an `if` sees it (no identity shortcut, unlike
// PyObject_RichCompareBool: a NaN differs from itself); -1 on error.
inline int holds(PyObject* a, PyObject* b, int op) noexcept {
  frame::Ref r = frame::Ref::steal(PyObject_RichCompare(a, b, op));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// New reference: round(x, 2).
frame::Ref round2(PyObject* x) noexcept;

// New reference: round(x), a whole number with halves to even.
frame::Ref round_whole(PyObject* x) noexcept;

// Whether the first stake round(2 * base_unit, 2) is above 0: 1 or 0, with
// the stake in `stake` (a new reference); -1 on error.
int first_stake_is_positive(PyObject* base_unit, frame::Ref& stake) noexcept;

// New reference: the first stake round(2 * base_unit, 2). A stake that is
// not above 0 (a base unit of 0, below 0, too small to reach a cent, or NaN)
// would make a session that never ends: ValueError.
frame::Ref first_stake(PyObject* base_unit) noexcept;

}  // namespace trevalle::money
