// Reading the user's settings file: read_data_from_file and process_data.
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "strategy/builtins.hpp"
#include "strategy/functions.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kOs{"os"};
const Constant kPath{"path"};
const Constant kGetsize{"getsize"};
const Constant kJson{"json"};
const Constant kLoad{"load"};
const Constant kClose{"close"};
const Constant kGet{"get"};
const Constant kMode{"mode"};
const Constant kReadMode{"r"};
const Constant kZero{0LL};
}  // namespace

// New reference: the parsed JSON of the whole file, or None for an empty file.
PyObject* read_data_from_file(PyObject*, PyObject* file_path) noexcept {
  Ref path_module = frame::lookup_attr(kOs.get(), kPath.get());
  if (!path_module) return FAIL("read_data_from_file");
  Ref size = Ref::steal(PyObject_CallMethodOneArg(path_module.get(), kGetsize.get(), file_path));
  if (!size) return FAIL("read_data_from_file");
  const int empty = PyObject_RichCompareBool(size.get(), kZero.get(), Py_EQ);
  if (empty < 0) return FAIL("read_data_from_file");
  if (empty) Py_RETURN_NONE;

  PyObject* const open_args[] = {file_path, kReadMode.get()};
  Ref file = Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), open_args, 2, nullptr));
  if (!file) return FAIL("read_data_from_file");
  Ref load = frame::lookup_attr(kJson.get(), kLoad.get());
  Ref parsed;
  if (load) parsed = Ref::steal(PyObject_CallOneArg(load.get(), file.get()));
  // The file is closed whether or not parsing worked; a failure to parse
  // stays the error reported.
  if (!parsed) {
    PyObject* exc = PyErr_GetRaisedException();
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kClose.get()));
    if (!closed) PyErr_Clear();
    PyErr_SetRaisedException(exc);  // steals
    return FAIL("read_data_from_file");
  }
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kClose.get()));
  if (!closed) return FAIL("read_data_from_file");
  return parsed.release();
}

// New reference: `data.get("mode")`.
PyObject* process_data(PyObject*, PyObject* data) noexcept {
  PyObject* mode = PyObject_CallMethodOneArg(data, kGet.get(), kMode.get());
  if (mode == nullptr) return FAIL("process_data");
  return mode;
}

}  // namespace trevalle
