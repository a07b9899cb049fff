// HTML comments as the install follows them: "<!--" opens one, the next
// "-->" closes it, across lines, from the top of the page. Text inside a
// comment is not shown by the browser, so neither an anchor nor an entry
// counts there.
#pragma once

#include <Python.h>

#include "frame/constants.hpp"

namespace installer {

inline const frame::Constant kCommentOpen{"<!--"};
inline const frame::Constant kCommentClose{"-->"};

// Where `needle` first occurs whole within `text[start:end]`, or -1. Both
// are exact str, so the search runs no Python code and cannot fail.
inline Py_ssize_t find_in(PyObject* text, PyObject* needle, Py_ssize_t start = 0,
                          Py_ssize_t end = PY_SSIZE_T_MAX) noexcept {
  return PyUnicode_Find(text, needle, start, end, 1);
}

// Calls `visit(start, end)` for each stretch `line[start:end]` outside
// comments, in order, until it returns true. `in_comment` says whether a
// comment is open where the line starts and is left saying whether one is
// open where it ends (also when the visit stops early: then it is the state
// at the end of the visited stretch). Returns whether a visit returned true.
template <typename Visit>
bool visit_uncommented(PyObject* line, bool& in_comment, Visit&& visit) noexcept {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
  const Py_ssize_t open_length = PyUnicode_GET_LENGTH(kCommentOpen.get());
  const Py_ssize_t close_length = PyUnicode_GET_LENGTH(kCommentClose.get());
  Py_ssize_t at = 0;
  while (at < length) {
    if (in_comment) {
      const Py_ssize_t close = find_in(line, kCommentClose.get(), at);
      if (close < 0) return false;
      at = close + close_length;
      in_comment = false;
      continue;
    }
    const Py_ssize_t open = find_in(line, kCommentOpen.get(), at);
    const Py_ssize_t end = open < 0 ? length : open;
    if (at < end && visit(at, end)) return true;
    if (open < 0) return false;
    at = open + open_length;
    in_comment = true;
  }
  return false;
}

// Whether `needle` occurs whole in a stretch of `line` outside comments;
// `in_comment` as for visit_uncommented, followed to the line's end.
inline bool holds_uncommented(PyObject* line, PyObject* needle, bool& in_comment) noexcept {
  bool holds = false;
  visit_uncommented(line, in_comment, [&](Py_ssize_t start, Py_ssize_t end) {
    if (!holds) holds = find_in(line, needle, start, end) >= 0;
    return false;
  });
  return holds;
}

}  // namespace installer
