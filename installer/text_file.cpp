// Reading a text file whole as a list of lines.
#include "installer/text_file.hpp"

#include "frame/constants.hpp"
#include "installer/functions.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kReadMode{"r"};
const Constant kReadlines{"readlines"};
const Constant kClose{"close"};
}  // namespace

Ref read_lines(PyObject* file_path) noexcept {
  // open(file_path, "r"): default encoding, universal newlines.
  PyObject* const open_args[] = {file_path, kReadMode.get()};
  Ref file = Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), open_args, 2, nullptr));
  if (!file) return file;
  Ref lines = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kReadlines.get()));
  if (lines && !PyList_Check(lines.get())) {
    PyErr_Format(PyExc_TypeError, "readlines() returned %.200s, not a list",
                 Py_TYPE(lines.get())->tp_name);
    lines.reset();
  }
  if (!lines) {
    // The file is closed also when reading failed; the reading error stays
    // the one reported.
    PyObject* error = PyErr_GetRaisedException();
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kClose.get()));
    if (!closed) PyErr_Clear();
    PyErr_SetRaisedException(error);  // steals
    return lines;
  }
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kClose.get()));
  if (!closed) return closed;
  return lines;
}

}  // namespace installer
