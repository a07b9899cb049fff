// Money amounts with the interpreter's own number semantics: whatever number
// kind the host passed, with the arithmetic of the number protocol and the
// `round` resolved at start-up.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace trevalle::money {

// New reference: round(x, 2).
frame::Ref round2(PyObject* x) noexcept;

// New reference: round(x), a whole number with halves to even.
frame::Ref round_whole(PyObject* x) noexcept;

// New reference: the first stake round(2 * base_unit, 2). A stake that is
// not above 0 (a base unit of 0, below 0, too small to reach a cent, or NaN)
// would make a session that never ends: ValueError.
frame::Ref first_stake(PyObject* base_unit) noexcept;

}  // namespace trevalle::money
