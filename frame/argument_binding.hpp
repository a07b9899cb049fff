// Argument binding of the positional-and-keyword module functions
// (METH_FASTCALL | METH_KEYWORDS), all of whose parameters are required.
#pragma once

#include <Python.h>

#include <iterator>

namespace frame {

struct Signature {
  const char* function;       // "FTW_Dozens"
  const char* const* params;  // parameter names in declaration order
  Py_ssize_t count;           // number of parameters
  const char* file;           // where the function is defined, for the
  int line;                   //   traceback entry of a binding failure
  PyObject** names;           // interned parameter names, made at start-up
};

// Interns the parameter names of `sig` (done by the first call). 0 or -1.
int prepare(Signature& sig) noexcept;

// Binds a vectorcall's arguments to the parameters of `sig`, writing one
// borrowed reference per parameter into `out`. On failure raises the
// interpreter-style TypeError, adds the traceback entry at the definition
// line and returns -1.
int bind(Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
         PyObject** out) noexcept;

}  // namespace frame

// Declares `var`, the signature of the module function `fn`, at this line.
#define FRAME_SIGNATURE(var, fn, ...)                                                       \
  static const char* const var##_params[] = {__VA_ARGS__};                                  \
  static PyObject* var##_names[std::size(var##_params)];                                    \
  static ::frame::Signature var {                                                           \
    fn, var##_params, static_cast<Py_ssize_t>(std::size(var##_params)), __FILE__, __LINE__, \
        var##_names                                                                         \
  }
