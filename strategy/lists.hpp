// Small lists the strategy builds.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace trevalle {

// New reference: the list [a, b]; empty with an exception set on failure.
inline frame::Ref pair_list(PyObject* a, PyObject* b) noexcept {
  frame::Ref pair = frame::Ref::steal(PyList_New(2));
  if (!pair) return pair;
  PyList_SET_ITEM(pair.get(), 0, Py_NewRef(a));  // steals
  PyList_SET_ITEM(pair.get(), 1, Py_NewRef(b));  // steals
  return pair;
}

}  // namespace trevalle
