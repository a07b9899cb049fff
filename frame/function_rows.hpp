// A module's functions and the builtins it resolves at start-up, each
// declared once as the rows of an X-macro list. From the rows the frame
// makes the enumeration that names them, the declarations of the bodies,
// the method table and the list of names, all in the order of the rows, so
// that no two of them can disagree (in the modules, one row a line):
//
//   #define MY_FUNCTIONS(X) X(kGetDozen, get_dozen, ONE_ARG, nullptr) X(kFTW, FTW, FASTCALL, kDoc)
//   FRAME_ROWS_ENUM(Function, MY_FUNCTIONS);
//   FRAME_ROWS_BODIES(MY_FUNCTIONS)
//   FRAME_ROWS_METHODS(g_functions, MY_FUNCTIONS);
//
// A function's row: its enumerator, its name (which is also its body's C++
// name), its calling convention (ONE_ARG, FASTCALL or KEYWORDS; the entries
// of frame/entry.hpp) and its docstring (nullptr for none). A builtin's row:
// its enumerator and its name.
#pragma once

#include <Python.h>

#include <cstddef>

#include "frame/entry.hpp"

// enum class `type` {<the rows' enumerators>, kCount}.
#define FRAME_ROWS_ENUM(type, ROWS) enum class type { ROWS(FRAME_ROW_ENUMERATOR) kCount }
// The declarations of the rows' bodies.
#define FRAME_ROWS_BODIES(ROWS) ROWS(FRAME_ROW_BODY)
// PyMethodDef `var`[]: the method table, nullptr-terminated.
#define FRAME_ROWS_METHODS(var, ROWS) \
  PyMethodDef var[] = {ROWS(FRAME_ROW_METHOD){nullptr, nullptr, 0, nullptr}}
// const char* const `var`[]: the rows' names, nullptr-terminated.
#define FRAME_ROWS_NAMES(var, ROWS) const char* const var[] = {ROWS(FRAME_ROW_NAME) nullptr}

#define FRAME_ROW_ENUMERATOR(id, ...) id,
#define FRAME_ROW_NAME(id, name, ...) #name,
#define FRAME_ROW_BODY(id, name, kind, doc) FRAME_BODY_##kind(name);
#define FRAME_ROW_METHOD(id, name, kind, doc) {#name, FRAME_##kind(name), FRAME_FLAGS_##kind, doc},

#define FRAME_BODY_ONE_ARG(name) PyObject* name(PyObject* self, PyObject* arg) noexcept
#define FRAME_BODY_FASTCALL(name)                                          \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, \
                 PyObject* kwnames) noexcept
#define FRAME_BODY_KEYWORDS(name) \
  PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs) noexcept
#define FRAME_FLAGS_ONE_ARG METH_O
#define FRAME_FLAGS_FASTCALL (METH_FASTCALL | METH_KEYWORDS)
#define FRAME_FLAGS_KEYWORDS (METH_VARARGS | METH_KEYWORDS)

namespace frame {

// One strong reference per row, kept for good: the resolved builtins, the
// bound function objects.
template <class Row>
struct Slots {
  PyObject* objects[static_cast<size_t>(Row::kCount)] = {};
  // Borrowed.
  PyObject* operator[](Row row) const noexcept { return objects[static_cast<size_t>(row)]; }
};

}  // namespace frame
