// The dozen of a spin result, for callers inside the module.
#pragma once

#include <Python.h>

namespace trevalle {

// The dozen 0..3 of `result` by Python's comparisons with 1, 12, 13, 24, 25
// and 36; -1 with an exception set when a comparison fails.
int dozen_of(PyObject* result) noexcept;

}  // namespace trevalle
