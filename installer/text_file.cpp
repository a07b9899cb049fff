// Reading a text file whole as a list of lines.
#include "installer/text_file.hpp"

#include "frame/constants.hpp"
#include "frame/traceback.hpp"
#include "installer/os_calls.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kReadMode{"r"};
const Constant kReadlines{"readlines"};
const Constant kStat{"stat"};
const Constant kStMode{"st_mode"};

// The file-type bits of st_mode, the same on every platform the interpreter
// runs on (its own stat module uses these numbers).
constexpr long kTypeBits = 0170000;
constexpr long kRegular = 0100000;
constexpr long kFolder = 0040000;
}  // namespace

int refuse_special_file(PyObject* path, PyObject* status) noexcept {
  Ref mode = Ref::steal(PyObject_GetAttr(status, kStMode.get()));
  if (!mode) return -1;
  const long bits = PyLong_AsLong(mode.get());
  if (bits == -1 && PyErr_Occurred()) return -1;
  const long type = bits & kTypeBits;
  if (type == kRegular || type == kFolder) return 0;
  PyErr_Format(PyExc_OSError,
               "%R is not a regular file (a FIFO, a device or a socket); it is not edited", path);
  return -1;
}

Ref read_lines(const char* function, PyObject* file_path) noexcept {
  {
    Ref status = call_os(kStat, &file_path, 1);
    if (status) {
      if (refuse_special_file(file_path, status.get()) < 0) return FAIL_REF(function);
    } else {
      // A path that os.stat cannot take (a missing file, a value that is no
      // path) is left to open, whose own error is the one reported.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return FAIL_REF(function);
      PyErr_Clear();
    }
  }
  // open(file_path, "r"): default encoding, universal newlines.
  Ref file = open_file(file_path, kReadMode);
  if (!file) return FAIL_REF(function);
  Ref lines = call_method(file.get(), kReadlines);
  if (lines && !PyList_Check(lines.get())) {
    PyErr_Format(PyExc_TypeError, "readlines() returned %.200s, not a list",
                 Py_TYPE(lines.get())->tp_name);
    lines.reset();
  }
  if (!lines) {
    frame::add_traceback(function, __FILE__, __LINE__);
    // The file is closed also when reading failed; the reading error stays
    // the one reported.
    PyObject* error = PyErr_GetRaisedException();
    close_quietly(file.get());
    PyErr_SetRaisedException(error);  // steals
    return lines;
  }
  Ref closed = call_method(file.get(), kClose);
  if (!closed) return FAIL_REF(function);
  return lines;
}

Ref read_lines_snapshot(const char* function, PyObject* file_path) noexcept {
  Ref lines = read_lines(function, file_path);
  if (!lines) return lines;
  Ref snapshot = Ref::steal(PyList_AsTuple(lines.get()));
  if (!snapshot) return FAIL_REF(function);
  return snapshot;
}

}  // namespace installer
