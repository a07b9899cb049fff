// The insertion's steps, shared by the three insertion functions
// (anchored_insertion.cpp) and the install at import (page_install.cpp),
// which choose the anchor line each by their own rule.
#pragma once

#include <Python.h>

#include "installer/text_file.hpp"

namespace installer {

// Rewrites `file_path` as `text` with `code_to_add` after line `at`: right
// after its text, the line giving up its line break, when `follow` is 0;
// else after it and the `follow` lines that follow it when that many do,
// and right after its line break when fewer do. 0, or -1 with an exception
// set and the traceback entry of `function` added at the failing statement.
int insert_at(const char* function, PyObject* file_path, const TextLines& text, Py_ssize_t at,
              PyObject* code_to_add, Py_ssize_t follow) noexcept;

// Prints "Target line '<target_line>' not found in file. Code not added.".
// 0 or -1.
int print_not_found(PyObject* target_line) noexcept;

// Reports the pending exception the way the insertion functions report a
// failure: an ordinary error is printed as "An error occurred: <error>" and
// cleared (0); an interrupt or an exit request stays pending (-1), as does a
// failure to print, with the traceback entry of `function`.
int report_failure(const char* function) noexcept;

}  // namespace installer
