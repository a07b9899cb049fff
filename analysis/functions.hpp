// The module's functions (solve, distribution, estimate_size and the private
// ones) and FIGURES.
#pragma once

#include <Python.h>

namespace trevalle::exact {

// Adds the functions and FIGURES to `module`; `too_large` is SettingTooLarge,
// which they raise (borrowed, and kept alive by the caller for good). 0 or -1.
int add_functions(PyObject* module, PyObject* too_large) noexcept;

}  // namespace trevalle::exact
