// The entries through which the interpreter calls the module functions: one
// wrapper around every function body of the modules, so that the checks
// every call needs are written once.
#pragma once

#include <Python.h>

#include <cassert>

#include "frame/module_frame.hpp"

namespace frame {

using FastCallBody = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using OneArgBody = PyObject* (*)(PyObject*, PyObject*);
using KeywordsBody = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// A function object can outlive a failed start-up (someone took it from the
// namespace while the module body ran), and the failure forgot the namespace
// it works in: such a call fails with a RuntimeError instead of running.
// The module body itself calls functions while start-up runs, which is fine.
inline bool may_run() noexcept {
  return module() != nullptr || refuse_after_failed_start_up();
}

// The result of a body: NULL exactly when an exception is set.
inline PyObject* checked(PyObject* result) noexcept {
  assert((result == nullptr) == (PyErr_Occurred() != nullptr));
  return result;
}

template <FastCallBody body>
PyObject* fast_call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) noexcept {
  if (!may_run()) return nullptr;
  return checked(body(self, args, nargsf, kwnames));
}

template <OneArgBody body>
PyObject* one_arg_entry(PyObject* self, PyObject* arg) noexcept {
  if (!may_run()) return nullptr;
  return checked(body(self, arg));
}

template <KeywordsBody body>
PyObject* keywords_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  if (!may_run()) return nullptr;
  return checked(body(self, args, kwargs));
}

}  // namespace frame

// The method-table entries: a METH_FASTCALL | METH_KEYWORDS body and a
// METH_VARARGS | METH_KEYWORDS body, stored under the generic function type
// the table holds, and a METH_O body.
#define FRAME_FASTCALL(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::frame::fast_call_entry<body>))
#define FRAME_KEYWORDS(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::frame::keywords_entry<body>))
#define FRAME_ONE_ARG(body) (&::frame::one_arg_entry<body>)
