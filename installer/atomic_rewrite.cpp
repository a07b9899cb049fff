// The usual way a page is rewritten: the new content goes to a temporary
// file beside the page, made durable, which then takes the page's place with
// os.replace, so a reader (or a crash) only ever meets the old page or the
// new one.
#include <cerrno>

#include "frame/constants.hpp"
#include "installer/os_calls.hpp"
#include "installer/rewrite_paths.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kOpen{"open"};
const Constant kCloseFd{"close"};
const Constant kStat{"stat"};
const Constant kChmod{"chmod"};
const Constant kChown{"chown"};
const Constant kReplace{"replace"};
const Constant kStMode{"st_mode"};
const Constant kStUid{"st_uid"};
const Constant kStGid{"st_gid"};
const Constant kWriteOnly{"O_WRONLY"};
const Constant kCreate{"O_CREAT"};
const Constant kExclusive{"O_EXCL"};
const Constant kBinary{"O_BINARY"};  // Windows only: no second newline translation
const Constant kWritelines{"writelines"};
const Constant kWriteMode{"w"};
const Constant kMinusOne{-1LL};
const Constant kErrno{"errno"};

constexpr long kPermissionBits = 07777;
constexpr long kAccessBits = 0777;
constexpr int kTempNameAttempts = 100;

// Whether the pending error says that this folder or this page does not
// allow the temporary file's way at all (no new file may be made here, or
// the page may not be replaced), as opposed to a failure such as a full disk
// that the page's own file would meet as well.
bool atomic_way_impossible() noexcept {
  if (PyErr_ExceptionMatches(PyExc_PermissionError)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject* error = PyErr_GetRaisedException();
  Ref number = Ref::steal(PyObject_GetAttr(error, kErrno.get()));
  long code = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : 0;
  PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return code == EBUSY || code == EXDEV || code == EROFS;
}

// `object.<name>` as a C long; -1 with an exception set.
long long_attr(PyObject* object, const Constant& name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(object, name.get()));
  if (!value) return -1;
  return PyLong_AsLong(value.get());
}

// The flag `os.<name>`, 0 where this platform's os lacks it; -1 with an
// exception set.
long os_flag(const Constant& name, bool required) noexcept {
  Ref value = os_attr(name);
  if (!value) {
    if (required || !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return PyLong_AsLong(value.get());
}

// Closes `file` (when given; closing twice does no harm) and removes the
// temporary file, keeping the pending exception as the one reported.
void discard(PyObject* file, PyObject* temp) noexcept {
  PyObject* error = PyErr_GetRaisedException();
  if (file != nullptr) close_quietly(file);
  if (!remove_temp_file(temp)) PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
}

// New reference: the new temporary file, created exclusively (never taking
// over a file that is already there) with the page's access bits, or
// stricter where the umask says so, from its first moment: it is never more
// readable than the page. Its path goes to `temp`.
Ref create_temp(const Page& page, long bits, Ref& temp, Replaced& failure) noexcept {
  failure = Replaced::kFailed;
  const struct {
    const Constant& name;
    bool required;
  } wanted[] = {{kWriteOnly, true}, {kCreate, true}, {kExclusive, true}, {kBinary, false}};
  long flag_bits = 0;
  for (const auto& flag : wanted) {
    // A flag's value may be any int: only a pending exception is a failure.
    const long value = os_flag(flag.name, flag.required);
    if (value == -1 && PyErr_Occurred()) return Ref();
    flag_bits |= value;
  }
  Ref flags = Ref::steal(PyLong_FromLong(flag_bits));
  Ref mode = Ref::steal(PyLong_FromLong(bits & kAccessBits));
  if (!flags || !mode) return Ref();
  Ref fd;
  for (int attempt = 1;; ++attempt) {
    temp = temp_path(page);
    if (!temp) return Ref();
    PyObject* const args[] = {temp.get(), flags.get(), mode.get()};
    fd = call_os(kOpen, args, 3);
    if (fd) break;
    if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
      if (attempt == kTempNameAttempts) return Ref();
      PyErr_Clear();
      continue;
    }
    // A folder that takes no new file (read-only, not ours): the page itself
    // may still be writable.
    if (atomic_way_impossible()) failure = Replaced::kImpossible;
    return Ref();
  }
  // open(fd, "w", encoding=<the page's>): the platform line endings of
  // open(path, "w"); the file object owns the descriptor from here on.
  Ref file = open_text_file(fd.get(), kWriteMode, page.encoding.get());
  if (!file) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* descriptor = fd.get();
    Ref closed = call_os(kCloseFd, &descriptor, 1);
    if (!closed) PyErr_Clear();
    PyErr_SetRaisedException(error);  // steals
    discard(nullptr, temp.get());
  }
  return file;
}

// Gives the temporary file the page's owner and group where the process may
// (POSIX; os.chown exists there only): both, else the group alone, else
// neither, as an ordinary user cannot give files away. 1 when it changed
// them, 0 when not, -1 when interrupted.
int keep_owner(PyObject* temp, PyObject* temp_status, PyObject* page_status) noexcept {
  Ref chown = os_attr(kChown);
  if (!chown) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref uid = Ref::steal(PyObject_GetAttr(page_status, kStUid.get()));
  if (!uid) return -1;
  Ref gid = Ref::steal(PyObject_GetAttr(page_status, kStGid.get()));
  if (!gid) return -1;
  Ref temp_uid = Ref::steal(PyObject_GetAttr(temp_status, kStUid.get()));
  if (!temp_uid) return -1;
  Ref temp_gid = Ref::steal(PyObject_GetAttr(temp_status, kStGid.get()));
  if (!temp_gid) return -1;
  const int same_uid = PyObject_RichCompareBool(uid.get(), temp_uid.get(), Py_EQ);
  const int same_gid = PyObject_RichCompareBool(gid.get(), temp_gid.get(), Py_EQ);
  if (same_uid < 0 || same_gid < 0) return -1;
  if (same_uid && same_gid) return 0;
  PyObject* const both[] = {temp, uid.get(), gid.get()};
  PyObject* const group_only[] = {temp, kMinusOne.get(), gid.get()};
  for (PyObject* const* args : {both, group_only}) {
    if (args == group_only && same_gid) break;
    Ref changed = Ref::steal(PyObject_Vectorcall(chown.get(), args, 3, nullptr));
    if (changed) return 1;
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
    PyErr_Clear();
  }
  return 0;
}

}  // namespace

Replaced rewrite_through_temp(const Page& page, PyObject* pieces) noexcept {
  const long mode = long_attr(page.status.get(), kStMode);
  if (mode == -1 && PyErr_Occurred()) return Replaced::kFailed;
  const long bits = mode & kPermissionBits;

  Ref temp;
  Replaced failure;
  Ref file = create_temp(page, bits, temp, failure);
  if (!file) return failure;
  // Durable before the replace, which can then never expose an empty or
  // partial file after a crash.
  if (write_durably(file.get(), kWritelines.get(), pieces, false) < 0) {
    discard(file.get(), temp.get());
    return Replaced::kFailed;
  }
  PyObject* temp_arg = temp.get();
  Ref temp_status = call_os(kStat, &temp_arg, 1);
  const long temp_mode = temp_status ? long_attr(temp_status.get(), kStMode) : -1;
  if (temp_mode == -1 && PyErr_Occurred()) {
    discard(nullptr, temp.get());
    return Replaced::kFailed;
  }
  // Owner and group first: a change of owner clears the set-id bits, which
  // the change of mode then puts back.
  const int owner_changed = keep_owner(temp.get(), temp_status.get(), page.status.get());
  if (owner_changed < 0) {
    discard(nullptr, temp.get());
    return Replaced::kFailed;
  }
  if (owner_changed || (temp_mode & kPermissionBits) != bits) {
    Ref wanted = Ref::steal(PyLong_FromLong(bits));
    Ref changed;
    if (wanted) {
      PyObject* const args[] = {temp.get(), wanted.get()};
      changed = call_os(kChmod, args, 2);
    }
    if (!changed) {
      discard(nullptr, temp.get());
      return Replaced::kFailed;
    }
  }
  PyObject* const replace_args[] = {temp.get(), page.path.get()};
  Ref replaced = call_os(kReplace, replace_args, 2);
  if (!replaced) {
    // A page that cannot be replaced (a file mounted on its own, EBUSY; a
    // folder whose sticky bit keeps others' files) can still be rewritten.
    const bool impossible = atomic_way_impossible();
    discard(nullptr, temp.get());
    return impossible ? Replaced::kImpossible : Replaced::kFailed;
  }
  return Replaced::kDone;
}

}  // namespace installer
