// Our temporary files beside a page: "." + the page's name + ".<pid>.<n>.tmp".
// The process number in the name is what proves, after a crash or a kill,
// that a file is a leftover: the next rewrite of the page removes the files
// of processes that no longer run, so leftovers never pile up.
#include "frame/constants.hpp"
#include "installer/busy_files.hpp"
#include "installer/os_calls.hpp"
#include "installer/process_identity.hpp"
#include "installer/rewrite_paths.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kJoin{"join"};
const Constant kFsencode{"fsencode"};
const Constant kFsdecode{"fsdecode"};
const Constant kListdir{"listdir"};
const Constant kRemove{"remove"};
const Constant kChmod{"chmod"};
const Constant kReadWrite{0600LL};  // stat.S_IREAD | stat.S_IWRITE
const Constant kDot{"."};
const Constant kTempEnd{".tmp"};

// Distinguishes the temporary files of successive rewrites in this process.
unsigned long long g_temp_counter = 0;

// New reference: the process number in `entry` when it is named as one of
// the temporary files of the page whose own name begins with `prefix`
// ("." + name + "."); None when it is named otherwise.
Ref temp_file_owner(PyObject* entry, PyObject* prefix) noexcept {
  if (!PyUnicode_Check(entry)) return Ref::borrow(Py_None);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(entry);
  const Py_ssize_t start = PyUnicode_GET_LENGTH(prefix);
  const Py_ssize_t end = length - PyUnicode_GET_LENGTH(kTempEnd.get());
  if (end <= start || PyUnicode_Tailmatch(entry, prefix, 0, length, -1) != 1 ||
      PyUnicode_Tailmatch(entry, kTempEnd.get(), 0, length, 1) != 1) {
    return Ref::borrow(Py_None);
  }
  // "<pid>.<n>", both runs of ASCII digits.
  Py_ssize_t dot = -1;
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(entry, i);
    if (c == '.' && dot < 0 && i > start) {
      dot = i;
    } else if (c < '0' || c > '9') {
      return Ref::borrow(Py_None);
    }
  }
  if (dot < 0 || dot == end - 1) return Ref::borrow(Py_None);
  Ref digits = Ref::steal(PyUnicode_Substring(entry, start, dot));
  if (!digits) return digits;
  return Ref::steal(PyLong_FromUnicodeObject(digits.get(), 10));
}

}  // namespace

Ref remove_temp_file(PyObject* path) noexcept {
  Ref removed = call_os_while_busy(kRemove, &path, 1);
  // A file that stays open elsewhere is not helped by its bits.
  if (removed || !PyErr_ExceptionMatches(PyExc_PermissionError) || file_is_busy()) return removed;
  PyObject* const refusal = PyErr_GetRaisedException();
  PyObject* const chmod_args[] = {path, kReadWrite.get()};
  if (call_os(kChmod, chmod_args, 2)) removed = call_os_while_busy(kRemove, &path, 1);
  if (removed) {
    Py_DECREF(refusal);
    return removed;
  }
  // Still refused (elsewhere the file's own bits never were the reason):
  // the first refusal is the answer.
  keep_first_failure(refusal);
  return Ref();
}

Ref temp_path(const Page& page) noexcept {
  Ref suffix = Ref::steal(PyUnicode_FromFormat(".%S.%llu.tmp", page.pid.get(), ++g_temp_counter));
  if (!suffix) return suffix;
  Ref dot = Ref::borrow(kDot.get());
  if (PyBytes_Check(page.name.get())) {
    PyObject* text = suffix.get();
    suffix = call_os(kFsencode, &text, 1);
    if (!suffix) return suffix;
    text = dot.get();
    dot = call_os(kFsencode, &text, 1);
    if (!dot) return dot;
  }
  Ref name = Ref::steal(PyNumber_Add(dot.get(), page.name.get()));
  if (!name) return name;
  name = Ref::steal(PyNumber_Add(name.get(), suffix.get()));
  if (!name) return name;
  PyObject* const args[] = {page.folder.get(), name.get()};
  return call_os_path(kJoin, args, 2);
}

Ref temp_files(const Page& page) noexcept {
  PyObject* folder_arg = page.folder.get();
  Ref folder = call_os(kFsdecode, &folder_arg, 1);
  if (!folder) return folder;
  PyObject* name_arg = page.name.get();
  Ref name = call_os(kFsdecode, &name_arg, 1);
  if (!name) return name;
  Ref found = Ref::steal(PyList_New(0));
  if (!found || !PyUnicode_Check(name.get())) return found;
  Ref prefix = Ref::steal(PyUnicode_FromFormat(".%U.", name.get()));
  if (!prefix) return prefix;
  PyObject* listed_arg = folder.get();
  Ref listed = call_os(kListdir, &listed_arg, 1);
  if (!listed) return listed;
  Ref entries = Ref::steal(PySequence_Tuple(listed.get()));
  if (!entries) return entries;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyTuple_GET_ITEM(entries.get(), i);  // borrowed from the tuple
    Ref owner = temp_file_owner(entry, prefix.get());
    if (!owner) return owner;
    if (owner.get() == Py_None) continue;
    PyObject* const join_args[] = {folder.get(), entry};
    Ref path = call_os_path(kJoin, join_args, 2);
    if (!path) return path;
    Ref pair = Ref::steal(PyTuple_Pack(2, path.get(), owner.get()));
    if (!pair || PyList_Append(found.get(), pair.get()) < 0) return Ref();
  }
  return found;
}

int remove_stray_temps(const Page& page) noexcept {
  Ref files = temp_files(page);
  if (!files) return drop_ordinary_failure();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    // Held by our own list, which no other code can reach.
    PyObject* const path = PyTuple_GET_ITEM(PyList_GET_ITEM(files.get(), i), 0);
    PyObject* const owner = PyTuple_GET_ITEM(PyList_GET_ITEM(files.get(), i), 1);
    const int ours = PyObject_RichCompareBool(owner, page.pid.get(), Py_EQ);
    if (ours < 0) return -1;
    if (ours) continue;  // this process's own files are in use or already handled
    const int gone = process_has_ended(owner);
    if (gone < 0) return -1;
    if (!gone) continue;
    Ref removed = remove_temp_file(path);
    if (!removed && drop_ordinary_failure() < 0) return -1;
  }
  return 0;
}

}  // namespace installer
