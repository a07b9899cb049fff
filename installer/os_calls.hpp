// Calls of the interpreter's `os` and `os.path`, with `os` looked up in the
// module namespace at the moment of the call.
#pragma once

#include <Python.h>

#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/ref.hpp"

namespace installer {

inline const frame::Constant kOsName{"os"};
inline const frame::Constant kPathName{"path"};

// New reference: `os.<function>(*args)`.
inline frame::Ref call_os(const frame::Constant& function, PyObject* const* args,
                          size_t count) noexcept {
  frame::Ref callable = frame::lookup_attr(kOsName.get(), function.get());
  if (!callable) return callable;
  return frame::Ref::steal(PyObject_Vectorcall(callable.get(), args, count, nullptr));
}

// New reference: `os.path.<function>(*args)`.
inline frame::Ref call_os_path(const frame::Constant& function, PyObject* const* args,
                               size_t count) noexcept {
  frame::Ref path_module = frame::lookup_attr(kOsName.get(), kPathName.get());
  if (!path_module) return path_module;
  frame::Ref callable = frame::Ref::steal(PyObject_GetAttr(path_module.get(), function.get()));
  if (!callable) return callable;
  return frame::Ref::steal(PyObject_Vectorcall(callable.get(), args, count, nullptr));
}

}  // namespace installer
