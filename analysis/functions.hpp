// The module's functions (solve, distribution, flat, best, estimate_size and
// the private ones), the tables it shows (FIGURES, _SIZE_MODEL) and what its start-up
// makes for them.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace trevalle::exact {

// Makes SettingTooLarge, which the functions raise (borrowed afterwards: the
// module keeps it for good), and reads the interpreter's main thread. 0, or
// -1 with an exception set.
int prepare_functions() noexcept;
PyObject* setting_too_large() noexcept;

// New references: FIGURES, a tuple of (name, kind, meaning) in the order of
// solve()'s answer; WHEELS, a tuple of (name, pockets, house edge); and the
// size model's constants as the build took them.
frame::Ref figure_table() noexcept;
frame::Ref wheel_table() noexcept;
// RULES: the names of the rules, in the order of their numbers (chain.hpp).
frame::Ref rule_table() noexcept;
frame::Ref size_model() noexcept;

// The bodies (METH_VARARGS | METH_KEYWORDS).
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* distribution(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* estimate(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* flat(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* best(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* best_size_of(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* solve_with(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* held_states(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* sizes(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* available(PyObject* self, PyObject* unused) noexcept;         // METH_NOARGS
PyObject* interrupt_solves(PyObject* self, PyObject* unused) noexcept;  // METH_NOARGS
PyObject* plain_copies(PyObject* self, PyObject* on) noexcept;          // METH_O

}  // namespace trevalle::exact
