// The "already listed" test of the import-time install: an entry counts only
// where the browser shows it, in the strategy list itself and not inside an
// HTML comment, so that an entry commented out or in another list of the
// page (a history filter, say) does not keep the strategy off the list.
#include "installer/already_listed.hpp"

#include "frame/constants.hpp"
#include "frame/ref.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kSelectOpen{"<select"};
const Constant kSelectClose{"</select>"};
const Constant kCommentOpen{"<!--"};
const Constant kCommentClose{"-->"};

// Where `needle` first occurs whole within `line[start:end]`, or -1. `line`
// and `needle` are exact str, so the search runs no Python code and cannot
// fail.
Py_ssize_t find(PyObject* line, PyObject* needle, Py_ssize_t start = 0,
                Py_ssize_t end = PY_SSIZE_T_MAX) noexcept {
  return PyUnicode_Find(line, needle, start, end, 1);
}

// Whether `option` occurs in `line` outside HTML comments (never, when
// `option` is null). `in_comment` says whether a comment is open where the
// line starts, and is left saying whether one is open where it ends.
bool holds_outside_comments(PyObject* line, PyObject* option, bool& in_comment) noexcept {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
  Py_ssize_t at = 0;
  bool holds = false;
  while (at < length) {
    if (in_comment) {
      const Py_ssize_t close = find(line, kCommentClose.get(), at);
      if (close < 0) return holds;
      at = close + PyUnicode_GET_LENGTH(kCommentClose.get());
      in_comment = false;
      continue;
    }
    const Py_ssize_t open = find(line, kCommentOpen.get(), at);
    const Py_ssize_t end = open < 0 ? length : open;
    if (option && !holds) holds = find(line, option, at, end) >= 0;
    if (open < 0) return holds;
    at = open + PyUnicode_GET_LENGTH(kCommentOpen.get());
    in_comment = true;
  }
  return holds;
}

}  // namespace

int page_lists_option(PyObject* page, PyObject* option, PyObject* anchor) noexcept {
  Ref lines = read_lines(page);
  if (!lines) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  // The scan calls nothing that runs Python code, so the list and its items
  // stay as they are while it runs.
  PyObject* const list = lines.get();
  const Py_ssize_t count = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Lines that are not exact str come from a replaced `open`: the insertion
    // then meets them and reports them.
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return 0;
  }
  Py_ssize_t anchor_line = 0;
  while (anchor_line < count && find(PyList_GET_ITEM(list, anchor_line), anchor) < 0) {
    ++anchor_line;
  }
  if (anchor_line == count) return 0;
  Py_ssize_t first = anchor_line;
  while (first > 0 && find(PyList_GET_ITEM(list, first), kSelectOpen.get()) < 0) --first;
  Py_ssize_t last = anchor_line;
  while (last < count - 1 && find(PyList_GET_ITEM(list, last), kSelectClose.get()) < 0) ++last;

  bool in_comment = false;
  for (Py_ssize_t i = 0; i <= last; ++i) {
    if (holds_outside_comments(PyList_GET_ITEM(list, i), i >= first ? option : nullptr,
                               in_comment)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace installer
