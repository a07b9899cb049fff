// Reading a text file whole as a tuple of lines, in the encoding its bytes
// are in.
#include "installer/text_file.hpp"

#include "frame/constants.hpp"
#include "frame/traceback.hpp"
#include "installer/os_calls.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kReadBytes{"rb"};
const Constant kRead{"read"};
const Constant kReadlines{"readlines"};
const Constant kStat{"stat"};
const Constant kStMode{"st_mode"};
const Constant kUtf8{"utf-8"};
const Constant kBytesIo{"BytesIO"};
const Constant kTextIoWrapper{"TextIOWrapper"};

// The file-type bits of st_mode, the same on every platform the interpreter
// runs on (its own stat module uses these numbers).
constexpr long kTypeBits = 0170000;
constexpr long kRegular = 0100000;
constexpr long kFolder = 0040000;

// New reference: the whole content of `file_path` as bytes, read through the
// start-up `open`. The file is closed also when reading fails; the reading
// error stays the one reported.
Ref read_bytes(PyObject* file_path) noexcept {
  Ref file = open_file(file_path, kReadBytes);
  if (!file) return file;
  Ref data = call_method(file.get(), kRead);
  if (data && !PyBytes_Check(data.get())) {
    PyErr_Format(PyExc_TypeError, "read() returned %.200s, not bytes",
                 Py_TYPE(data.get())->tp_name);
    data.reset();
  }
  if (!data) {
    PyObject* error = PyErr_GetRaisedException();
    close_quietly(file.get());
    PyErr_SetRaisedException(error);  // steals
    return data;
  }
  Ref closed = call_method(file.get(), kClose);
  if (!closed) return closed;
  return data;
}

// New reference: "utf-8" when `data` decodes as UTF-8, else None (the
// default encoding, in which it may not decode either: the decoding then
// reports that in its own words).
Ref encoding_of(PyObject* data) noexcept {
  Ref decoded =
      Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "strict"));
  if (decoded) return Ref::borrow(kUtf8.get());
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return Ref();
  PyErr_Clear();
  return Ref::borrow(Py_None);
}

// New reference: the lines of `data` decoded in `encoding` with universal
// newlines, by the interpreter's own text layer over the bytes in memory:
// io.TextIOWrapper(io.BytesIO(data), encoding, None, None).readlines(), which
// is what open(path, "r", encoding=encoding) reads.
Ref decode_lines(PyObject* data, PyObject* encoding) noexcept {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  if (!io) return io;
  Ref buffer = Ref::steal(PyObject_CallMethodOneArg(io.get(), kBytesIo.get(), data));
  if (!buffer) return buffer;
  Ref wrapper_type = Ref::steal(PyObject_GetAttr(io.get(), kTextIoWrapper.get()));
  if (!wrapper_type) return wrapper_type;
  PyObject* const args[] = {buffer.get(), encoding, Py_None, Py_None};
  Ref text = Ref::steal(PyObject_Vectorcall(wrapper_type.get(), args, 4, nullptr));
  if (!text) return text;
  Ref lines = call_method(text.get(), kReadlines);
  if (!lines) return lines;
  if (!PyList_Check(lines.get())) {
    PyErr_Format(PyExc_TypeError, "readlines() returned %.200s, not a list",
                 Py_TYPE(lines.get())->tp_name);
    return Ref();
  }
  Ref snapshot = Ref::steal(PyList_AsTuple(lines.get()));
  if (!snapshot) return snapshot;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snapshot.get()); ++i) {
    PyObject* const line = PyTuple_GET_ITEM(snapshot.get(), i);  // held by the tuple
    if (!PyUnicode_CheckExact(line)) {
      PyErr_Format(PyExc_TypeError, "readlines() gave a line of type %.200s, not str",
                   Py_TYPE(line)->tp_name);
      return Ref();
    }
  }
  return snapshot;
}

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

int read_text_lines(const char* function, PyObject* file_path, TextLines& text) noexcept {
  {
    Ref status = call_os(kStat, &file_path, 1);
    if (status) {
      if (refuse_special_file(file_path, status.get()) < 0) return FAIL_INT(function);
    } else {
      // A path that os.stat cannot take (a missing file, a value that is no
      // path) is left to open, whose own error is the one reported.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return FAIL_INT(function);
      PyErr_Clear();
    }
  }
  Ref data = read_bytes(file_path);
  if (!data) return FAIL_INT(function);
  Ref encoding = encoding_of(data.get());
  if (!encoding) return FAIL_INT(function);
  Ref lines = decode_lines(data.get(), encoding.get());
  if (!lines) return FAIL_INT(function);
  text.lines = std::move(lines);
  text.encoding = std::move(encoding);
  return 0;
}

}  // namespace installer
