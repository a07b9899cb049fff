// Anchored insertion: add_code_after_line, add_code_after_two_lines and
// add_code_after_three_lines. They never raise an ordinary error: the outcome
// is the file and at most one printed line.
#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "installer/functions.hpp"
#include "installer/rewrite_paths.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kEmpty{""};
const Constant kNotes{"__notes__"};
const Constant kInPlaceNote{INSTALLER_IN_PLACE_NOTE};

// Appends `item` to `list`. 0 or -1.
int append(PyObject* list, PyObject* item) noexcept {
  return PyList_Append(list, item);
}

// New reference: `line` without its trailing LF characters.
Ref without_trailing_lf(PyObject* line) noexcept {
  if (!PyUnicode_Check(line)) {
    PyErr_Format(PyExc_TypeError, "a line must be str, not %.200s", Py_TYPE(line)->tp_name);
    return Ref();
  }
  Py_ssize_t end = PyUnicode_GET_LENGTH(line);
  while (end > 0 && PyUnicode_READ_CHAR(line, end - 1) == '\n') --end;
  return Ref::steal(PyUnicode_Substring(line, 0, end));
}

// Prints "Target line '<target_line>' not found in file. Code not added.". 0 or -1.
int print_not_found(PyObject* target_line) noexcept {
  Ref shown = Ref::steal(PyObject_Format(target_line, kEmpty.get()));
  if (!shown) return -1;
  Ref message = Ref::steal(
      PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()));
  if (!message) return -1;
  return frame::print_message(message.get());
}

// The whole procedure of the family: read, insert once after the first line
// holding `target_line` and the `follow` lines after it (when that many
// follow), rewrite; or print the not-found message. 0, or -1 with an
// exception set and the traceback entry of `function` added at the failing
// statement.
int insert_after_anchor(const char* function, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line, Py_ssize_t follow) noexcept {
  // A tuple, which no code run by the walk (a comparison, a collection
  // with its callbacks) can change under us.
  Ref lines = read_lines_snapshot(function, file_path);
  if (!lines) return -1;
  Ref new_lines = Ref::steal(PyList_New(0));
  if (!new_lines) return FAIL_INT(function);
  const Py_ssize_t count = PyTuple_GET_SIZE(lines.get());
  bool found = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* line = PyTuple_GET_ITEM(lines.get(), i);  // borrowed from the tuple
    if (found) {
      if (append(new_lines.get(), line) < 0) return FAIL_INT(function);
      continue;
    }
    const int holds = PySequence_Contains(line, target_line);
    if (holds < 0) return FAIL_INT(function);
    if (!holds) {
      if (append(new_lines.get(), line) < 0) return FAIL_INT(function);
      continue;
    }
    found = true;
    if (follow == 0) {
      // The anchor line gives up its line break: the code follows its text.
      Ref bare = without_trailing_lf(line);
      if (!bare || append(new_lines.get(), bare.get()) < 0) return FAIL_INT(function);
    } else {
      if (append(new_lines.get(), line) < 0) return FAIL_INT(function);
      // Only when enough lines follow are they moved ahead of the code.
      if (i + follow < count) {
        for (Py_ssize_t k = 1; k <= follow; ++k) {
          if (append(new_lines.get(), PyTuple_GET_ITEM(lines.get(), i + k)) < 0) {
            return FAIL_INT(function);
          }
        }
        i += follow;
      }
    }
    if (append(new_lines.get(), code_to_add) < 0) return FAIL_INT(function);
  }
  if (!found) return print_not_found(target_line) < 0 ? FAIL_INT(function) : 0;
  return rewrite_lines(function, file_path, new_lines.get());
}

// New reference: "An error occurred: <error>", followed by the note the page
// rewrite adds when the page had to be rewritten in place and that failed too.
// Other notes (the host's own, say) are not shown: the message is the error's
// own text.
Ref error_message(PyObject* error) noexcept {
  Ref shown = Ref::steal(PyObject_Format(error, kEmpty.get()));
  if (!shown) return shown;
  Ref message = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
  if (!message) return message;
  Ref notes = Ref::steal(PyObject_GetAttr(error, kNotes.get()));
  if (!notes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return notes;
    PyErr_Clear();
    return message;
  }
  if (!PyList_Check(notes.get())) return message;
  Ref snapshot = Ref::steal(PyList_AsTuple(notes.get()));
  if (!snapshot) return snapshot;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i) {
    PyObject* const note = PyTuple_GET_ITEM(snapshot.get(), i);  // held by the tuple
    if (!PyUnicode_Check(note)) continue;
    const Py_ssize_t ours = PyUnicode_Tailmatch(note, kInPlaceNote.get(), 0, PY_SSIZE_T_MAX, -1);
    if (ours < 0) return Ref();
    if (!ours) continue;
    message = Ref::steal(PyUnicode_FromFormat("%U (%U)", message.get(), note));
    if (!message) return message;
  }
  return message;
}

// The module function's body around the procedure: an ordinary error is
// reported as "An error occurred: <error>" and the call returns None; an
// interrupt or an exit request reaches the caller.
PyObject* run_insertion(const char* function, PyObject* const* bound, Py_ssize_t follow) noexcept {
  if (insert_after_anchor(function, bound[0], bound[1], bound[2], follow) == 0) Py_RETURN_NONE;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref message = error_message(error.get());
  if (!message) return FAIL(function);
  if (frame::print_message(message.get()) < 0) return FAIL(function);
  Py_RETURN_NONE;
}

}  // namespace

FRAME_SIGNATURE(kAfterLineSignature, "add_code_after_line", "file_path", "code_to_add",
                "target_line");
// New reference (None): inserts `code_to_add` right after the text of the
// first line holding `target_line`.
PyObject* add_code_after_line(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) noexcept {
  PyObject* bound[3];
  if (frame::bind(kAfterLineSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  return run_insertion("add_code_after_line", bound, 0);
}

FRAME_SIGNATURE(kAfterTwoLinesSignature, "add_code_after_two_lines", "file_path", "code_to_add",
                "target_line");
// New reference (None): inserts `code_to_add` after the first line holding
// `target_line` and the one line that follows it.
PyObject* add_code_after_two_lines(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) noexcept {
  PyObject* bound[3];
  if (frame::bind(kAfterTwoLinesSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  return run_insertion("add_code_after_two_lines", bound, 1);
}

FRAME_SIGNATURE(kAfterThreeLinesSignature, "add_code_after_three_lines", "file_path", "code_to_add",
                "target_line");
// New reference (None): inserts `code_to_add` after the first line holding
// `target_line` and the three lines that follow it.
PyObject* add_code_after_three_lines(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept {
  PyObject* bound[3];
  if (frame::bind(kAfterThreeLinesSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  return run_insertion("add_code_after_three_lines", bound, 3);
}

}  // namespace installer
