// Rewriting a text file whole without ever leaving a half-written file: the
// new content goes to a temporary file beside the original, which then takes
// the original's place with os.replace.
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "installer/functions.hpp"
#include "installer/os_calls.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kRealpath{"realpath"};
const Constant kSplit{"split"};
const Constant kJoin{"join"};
const Constant kStat{"stat"};
const Constant kStMode{"st_mode"};
const Constant kChmod{"chmod"};
const Constant kGetpid{"getpid"};
const Constant kFsencode{"fsencode"};
const Constant kFsync{"fsync"};
const Constant kReplace{"replace"};
const Constant kRemove{"remove"};
const Constant kWritelines{"writelines"};
const Constant kFlush{"flush"};
const Constant kFileno{"fileno"};
const Constant kClose{"close"};
const Constant kAppendMode{"a"};
const Constant kExclusiveMode{"x"};
const Constant kDot{"."};

constexpr long kPermissionBits = 07777;
constexpr int kTempNameAttempts = 100;

// Distinguishes the temporary files of successive rewrites in this process.
unsigned long long g_temp_counter = 0;

// New reference: `open(path, mode)` through the builtin resolved at start-up.
Ref open_file(PyObject* path, const Constant& mode) noexcept {
  PyObject* const args[] = {path, mode.get()};
  return Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), args, 2, nullptr));
}

// New reference: the result of `file.<method>()`.
Ref call_method(PyObject* object, const Constant& method) noexcept {
  return Ref::steal(PyObject_CallMethodNoArgs(object, method.get()));
}

// The permission bits of `path`'s mode; -1 with an exception set.
long permission_bits(PyObject* path) noexcept {
  Ref status = call_os(kStat, &path, 1);
  if (!status) return -1;
  Ref mode = Ref::steal(PyObject_GetAttr(status.get(), kStMode.get()));
  if (!mode) return -1;
  const long bits = PyLong_AsLong(mode.get());
  if (bits == -1 && PyErr_Occurred()) return -1;
  return bits & kPermissionBits;
}

// New reference: a fresh temporary path in the folder `head` for the file
// named `tail`: "." + tail + ".<pid>.<n>.tmp", of the same kind (str or
// bytes) as the path it stands in for.
Ref temp_path(PyObject* head, PyObject* tail, PyObject* pid) noexcept {
  Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S.%llu.tmp", pid, ++g_temp_counter));
  if (!suffix) return suffix;
  Ref dot = Ref::borrow(kDot.get());
  if (PyBytes_Check(tail)) {
    PyObject* text = suffix.get();
    suffix = call_os(kFsencode, &text, 1);
    if (!suffix) return suffix;
    text = dot.get();
    dot = call_os(kFsencode, &text, 1);
    if (!dot) return dot;
  }
  Ref name = Ref::steal(PyNumber_Add(dot.get(), tail));
  if (!name) return name;
  name = Ref::steal(PyNumber_Add(name.get(), suffix.get()));
  if (!name) return name;
  PyObject* const args[] = {head, name.get()};
  return call_os_path(kJoin, args, 2);
}

// Closes `file` (when given; closing twice does no harm) and removes the
// temporary file, keeping the pending exception as the one reported.
void discard(PyObject* file, PyObject* temp) noexcept {
  PyObject* error = PyErr_GetRaisedException();
  if (file != nullptr) {
    Ref closed = call_method(file, kClose);
    if (!closed) PyErr_Clear();
  }
  Ref removed = call_os(kRemove, &temp, 1);
  if (!removed) PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
}

// Writes the pieces to the open temporary file and makes them durable, so
// the replace below can never expose an empty or partial file after a crash.
int write_durably(PyObject* file, PyObject* pieces) noexcept {
  Ref written = Ref::steal(PyObject_CallMethodOneArg(file, kWritelines.get(), pieces));
  if (!written) return -1;
  Ref flushed = call_method(file, kFlush);
  if (!flushed) return -1;
  Ref descriptor = call_method(file, kFileno);
  if (!descriptor) return -1;
  PyObject* fd = descriptor.get();
  Ref synced = call_os(kFsync, &fd, 1);
  if (!synced) return -1;
  Ref closed = call_method(file, kClose);
  return closed ? 0 : -1;
}

}  // namespace

int rewrite_atomically(PyObject* file_path, PyObject* pieces) noexcept {
  // Through a symbolic link the linked file is rewritten and the link stays,
  // as with a rewrite in place.
  Ref target = call_os_path(kRealpath, &file_path, 1);
  if (!target) return -1;

  // Replacing a file needs only a writable folder, rewriting it in place
  // needs a writable file. Opening it for appending changes nothing and
  // fails, with the error a rewrite in place would give, on a file the user
  // may not write, which then stays as it is.
  {
    Ref probe = open_file(target.get(), kAppendMode);
    if (!probe) return -1;
    Ref closed = call_method(probe.get(), kClose);
    if (!closed) return -1;
  }
  const long wanted_bits = permission_bits(target.get());
  if (wanted_bits < 0) return -1;

  PyObject* target_object = target.get();
  Ref parts = call_os_path(kSplit, &target_object, 1);
  if (!parts) return -1;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "os.path.split() did not return a pair");
    return -1;
  }
  PyObject* head = PyTuple_GET_ITEM(parts.get(), 0);  // borrowed from `parts`
  PyObject* tail = PyTuple_GET_ITEM(parts.get(), 1);  // borrowed from `parts`
  Ref pid = call_os(kGetpid, nullptr, 0);
  if (!pid) return -1;

  // Exclusive creation never takes over a file that is already there, be it
  // a leftover or another process's temporary file.
  Ref temp;
  Ref file;
  for (int attempt = 1;; ++attempt) {
    temp = temp_path(head, tail, pid.get());
    if (!temp) return -1;
    file = open_file(temp.get(), kExclusiveMode);
    if (file) break;
    if (attempt == kTempNameAttempts || !PyErr_ExceptionMatches(PyExc_FileExistsError)) return -1;
    PyErr_Clear();
  }

  if (write_durably(file.get(), pieces) < 0) {
    discard(file.get(), temp.get());
    return -1;
  }
  const long temp_bits = permission_bits(temp.get());
  if (temp_bits < 0) {
    discard(nullptr, temp.get());
    return -1;
  }
  if (temp_bits != wanted_bits) {
    Ref bits = Ref::steal(PyLong_FromLong(wanted_bits));
    Ref changed;
    if (bits) {
      PyObject* const args[] = {temp.get(), bits.get()};
      changed = call_os(kChmod, args, 2);
    }
    if (!changed) {
      discard(nullptr, temp.get());
      return -1;
    }
  }
  PyObject* const replace_args[] = {temp.get(), target.get()};
  Ref replaced = call_os(kReplace, replace_args, 2);
  if (!replaced) {
    discard(nullptr, temp.get());
    return -1;
  }
  return 0;
}

}  // namespace installer
