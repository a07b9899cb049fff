// Anchored insertion: add_code_after_line, add_code_after_two_lines and
// add_code_after_three_lines. They never raise an ordinary error: the outcome
// is the file and at most one printed line.
#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "installer/functions.hpp"
#include "installer/insertion.hpp"
#include "installer/rewrite_paths.hpp"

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
  Py_ssize_t end = PyUnicode_GET_LENGTH(line);
  while (end > 0 && PyUnicode_READ_CHAR(line, end - 1) == '\n') --end;
  return Ref::steal(PyUnicode_Substring(line, 0, end));
}

// The index of the first line holding `target_line`, -1 when none does, or
// -2 with an exception set (a `target_line` that is no str).
Py_ssize_t first_line_holding(PyObject* lines, PyObject* target_line) noexcept {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lines); ++i) {
    const int holds = PySequence_Contains(PyTuple_GET_ITEM(lines, i), target_line);
    if (holds < 0) return -2;
    if (holds) return i;
  }
  return -1;
}

// The whole procedure of the family: read, insert once after the first line
// holding `target_line` and the `follow` lines after it (when that many
// follow), rewrite; or print the not-found message. 0, or -1 with an
// exception set and the traceback entry of `function` added at the failing
// statement.
int insert_after_anchor(const char* function, PyObject* file_path, PyObject* code_to_add,
                        PyObject* target_line, Py_ssize_t follow) noexcept {
  // A tuple, which no code run by the search (a comparison) can change.
  TextLines text;
  if (read_text_lines(function, file_path, text) < 0) return -1;
  const Py_ssize_t at = first_line_holding(text.lines.get(), target_line);
  if (at == -2) return FAIL_INT(function);
  if (at == -1) return print_not_found(target_line) < 0 ? FAIL_INT(function) : 0;
  return insert_at(function, file_path, text, at, code_to_add, follow);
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

// The module function's body around the procedure: binds its three
// arguments; an ordinary error is reported as "An error occurred: <error>"
// and the call returns None; an interrupt or an exit request reaches the
// caller.
PyObject* run_insertion(frame::Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames, Py_ssize_t follow) noexcept {
  PyObject* bound[3];
  if (frame::bind(signature, args, nargsf, kwnames, bound) < 0) return nullptr;
  const char* const function = signature.function;
  if (insert_after_anchor(function, bound[0], bound[1], bound[2], follow) < 0 &&
      report_failure(function) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

int insert_at(const char* function, PyObject* file_path, const TextLines& text, Py_ssize_t at,
              PyObject* code_to_add, Py_ssize_t follow) noexcept {
  PyObject* const lines = text.lines.get();
  const Py_ssize_t count = PyTuple_GET_SIZE(lines);
  Ref new_lines = Ref::steal(PyTuple_GetSlice(lines, 0, at));
  if (new_lines) new_lines = Ref::steal(PySequence_List(new_lines.get()));
  if (!new_lines) return FAIL_INT(function);
  PyObject* const anchor_line = PyTuple_GET_ITEM(lines, at);  // held by the tuple
  Py_ssize_t next = at + 1;
  if (follow == 0) {
    // The anchor line gives up its line break: the code follows its text.
    Ref bare = without_trailing_lf(anchor_line);
    if (!bare || append(new_lines.get(), bare.get()) < 0) return FAIL_INT(function);
  } else {
    if (append(new_lines.get(), anchor_line) < 0) return FAIL_INT(function);
    // Only when enough lines follow are they moved ahead of the code.
    if (at + follow < count) {
      for (; next <= at + follow; ++next) {
        if (append(new_lines.get(), PyTuple_GET_ITEM(lines, next)) < 0) return FAIL_INT(function);
      }
    }
  }
  if (append(new_lines.get(), code_to_add) < 0) return FAIL_INT(function);
  for (; next < count; ++next) {
    if (append(new_lines.get(), PyTuple_GET_ITEM(lines, next)) < 0) return FAIL_INT(function);
  }
  return rewrite_lines(function, file_path, new_lines.get(), text.encoding.get());
}

int print_not_found(PyObject* target_line) noexcept {
  Ref shown = Ref::steal(PyObject_Format(target_line, kEmpty.get()));
  if (!shown) return -1;
  Ref message = Ref::steal(
      PyUnicode_FromFormat("Target line '%U' not found in file. Code not added.", shown.get()));
  if (!message) return -1;
  return frame::print_message(message.get());
}

int report_failure(const char* function) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Ref message = error_message(error.get());
  if (!message) return FAIL_INT(function);
  if (frame::print_message(message.get()) < 0) return FAIL_INT(function);
  return 0;
}

// The three insertion functions, one row each: the function, and how many
// of the lines after the first line holding `target_line` the code follows
// (0: right after that line's text).
#define INSTALLER_INSERTIONS(X)  \
  X(add_code_after_line, 0)      \
  X(add_code_after_two_lines, 1) \
  X(add_code_after_three_lines, 3)

// New reference (None): the insertion of its row.
#define INSTALLER_INSERTION(name, follow)                                         \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargsf,             \
                 PyObject* kwnames) noexcept {                                    \
    FRAME_SIGNATURE(signature, #name, "file_path", "code_to_add", "target_line"); \
    return run_insertion(signature, args, nargsf, kwnames, follow);               \
  }
INSTALLER_INSERTIONS(INSTALLER_INSERTION)
#undef INSTALLER_INSERTION

}  // namespace installer
