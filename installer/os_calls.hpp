// Calls of the interpreter's `os` and `os.path`, with `os` looked up in the
// module namespace at the moment of the call, and of the file objects that
// the start-up `open` gives.
#pragma once

#include <Python.h>

#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/ref.hpp"
#include "installer/functions.hpp"

namespace installer {

inline const frame::Constant kOsName{"os"};
inline const frame::Constant kPathName{"path"};

// New reference: `os.<name>` (a function or a constant such as O_CREAT).
inline frame::Ref os_attr(const frame::Constant& name) noexcept {
  return frame::lookup_attr(kOsName.get(), name.get());
}

// New reference: `os.<function>(*args)`.
inline frame::Ref call_os(const frame::Constant& function, PyObject* const* args,
                          size_t count) noexcept {
  frame::Ref callable = os_attr(function);
  if (!callable) return callable;
  return frame::Ref::steal(PyObject_Vectorcall(callable.get(), args, count, nullptr));
}

// New reference: `os.path.<function>(*args)`.
inline frame::Ref call_os_path(const frame::Constant& function, PyObject* const* args,
                               size_t count) noexcept {
  frame::Ref path_module = os_attr(kPathName);
  if (!path_module) return path_module;
  frame::Ref callable = frame::Ref::steal(PyObject_GetAttr(path_module.get(), function.get()));
  if (!callable) return callable;
  return frame::Ref::steal(PyObject_Vectorcall(callable.get(), args, count, nullptr));
}

// Drops an ordinary failure of such a call (0); -1 keeps an interrupt or an
// exit request pending.
inline int drop_ordinary_failure() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

// After a call made again failed again: the first failure, `first`
// (stolen), is the one pending, unless the second ended in an interrupt or
// an exit request, which stays pending instead.
inline void keep_first_failure(PyObject* first) noexcept {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    PyErr_SetRaisedException(first);  // steals
  } else {
    Py_DECREF(first);
  }
}

// Whether the pending error is an OSError whose `attribute` (errno,
// winerror) is `code`; it stays pending.
inline bool os_error_is(const frame::Constant& attribute, long code) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject* error = PyErr_GetRaisedException();
  frame::Ref number = frame::Ref::steal(PyObject_GetAttr(error, attribute.get()));
  const long found = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : 0;
  PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return found == code;
}

// New reference: `open(file, mode)` through the builtin resolved at start-up.
inline frame::Ref open_file(PyObject* file, const frame::Constant& mode) noexcept {
  PyObject* const args[] = {file, mode.get()};
  return frame::Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), args, 2, nullptr));
}

inline const frame::Constant kDefaultBuffering{-1LL};

// New reference: `open(file, mode, -1, encoding)`, a text file in `encoding`
// (None: the interpreter's default text encoding).
inline frame::Ref open_text_file(PyObject* file, const frame::Constant& mode,
                                 PyObject* encoding) noexcept {
  PyObject* const args[] = {file, mode.get(), kDefaultBuffering.get(), encoding};
  return frame::Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), args, 4, nullptr));
}

// New reference: the result of `object.<method>()`.
inline frame::Ref call_method(PyObject* object, const frame::Constant& method) noexcept {
  return frame::Ref::steal(PyObject_CallMethodNoArgs(object, method.get()));
}

inline const frame::Constant kClose{"close"};

// Closes `file` on a way out that reports another failure, or none: a
// failure of the close itself is dropped. Call it with no exception pending.
inline void close_quietly(PyObject* file) noexcept {
  if (!call_method(file, kClose)) PyErr_Clear();
}

}  // namespace installer
