// The module functions of Add_strategy_Trevalle, in the order in which they
// are bound, and the builtins the module resolves once at start-up.
#pragma once

#include <Python.h>

namespace installer {

enum class Function {
  kAddCodeAfterLine,
  kAddCodeAfterTwoLines,
  kAddCodeAfterThreeLines,
  kDeleteBlocksFromHtmlFile,
  kDeleteBlocksFromJsFile,
  kCount
};

// Resolved at start-up; a later replacement of a builtin does not reach them.
// `enumerate` is part of the start-up contract (a missing one fails the
// import); the line walks index our own line lists directly, which is what
// enumerating them would give.
enum class Builtin { kOpen, kEnumerate, kCount };

extern PyObject* g_builtins[static_cast<int>(Builtin::kCount)];

// Borrowed.
inline PyObject* builtin(Builtin which) noexcept {
  return g_builtins[static_cast<int>(which)];
}

// Bodies of the module functions (anchored_insertion.cpp, block_removal.cpp).
PyObject* add_code_after_line(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept;
PyObject* add_code_after_two_lines(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) noexcept;
PyObject* add_code_after_three_lines(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept;
PyObject* delete_blocks_from_html_file(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept;
PyObject* delete_blocks_from_js_file(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept;

extern const char kDeleteBlocksFromHtmlFileDoc[];
extern const char kDeleteBlocksFromJsFileDoc[];

}  // namespace installer
