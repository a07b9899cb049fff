// The module functions of Trevalle, in the order in which they are bound.
#pragma once

#include <Python.h>

namespace trevalle {

enum class Function {
  kReadDataFromFile,
  kProcessData,
  kGetDozen,
  kLastTwoHit,
  kFirstTwoDozens,
  kFTWDozens,
  kTrevalleStrategy,
  kTrevalleSimulator,
  kTrevallePercentage,
  kTrevalleOptimalBaseUnit,
  kCount
};

// Borrowed: the function object that start-up bound for `which`, and its
// entry in the function table. Calls through the namespace are in
// strategy/namespace_calls.hpp.
extern PyObject* g_function_objects[static_cast<int>(Function::kCount)];
inline PyObject* own_function(Function which) noexcept {
  return g_function_objects[static_cast<int>(which)];
}
const PyMethodDef& function_def(Function which) noexcept;

// Bodies of the module functions (see the files named after them).
PyObject* read_data_from_file(PyObject* self, PyObject* file_path) noexcept;
PyObject* process_data(PyObject* self, PyObject* data) noexcept;
PyObject* get_dozen(PyObject* self, PyObject* result) noexcept;
PyObject* last_two_hit(PyObject* self, PyObject* lst) noexcept;
PyObject* first_two_dozens(PyObject* self, PyObject* results) noexcept;
PyObject* FTW_Dozens(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) noexcept;
PyObject* Trevalle_Strategy(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) noexcept;

PyObject* Trevalle_Simulator(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) noexcept;
PyObject* Trevalle_Percentage(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept;
PyObject* Trevalle_Optimal_Base_Unit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept;

extern const char kFirstTwoDozensDoc[];

}  // namespace trevalle
