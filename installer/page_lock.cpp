// The page lock: created with os.open(O_CREAT | O_EXCL), which exactly one
// process can do while the file is there, on Windows and POSIX alike.
#include "installer/page_lock.hpp"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "frame/constants.hpp"
#include "installer/os_calls.hpp"
#include "installer/rewrite_paths.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kRealpath{"realpath"};
const Constant kSplit{"split"};
const Constant kJoin{"join"};
const Constant kExists{"lexists"};
const Constant kFsencode{"fsencode"};
const Constant kGetpid{"getpid"};
const Constant kOpen{"open"};
const Constant kWrite{"write"};
const Constant kCloseFd{"close"};
const Constant kRename{"rename"};
const Constant kRemove{"remove"};
const Constant kStat{"stat"};
const Constant kStIno{"st_ino"};
const Constant kStMtimeNs{"st_mtime_ns"};
const Constant kRead{"read"};
const Constant kReadBytes{"rb"};
const Constant kMonotonic{"monotonic"};
const Constant kSleep{"sleep"};
const Constant kWriteOnly{"O_WRONLY"};
const Constant kCreate{"O_CREAT"};
const Constant kExclusive{"O_EXCL"};
const Constant kLockMode{0644LL};
const Constant kDot{"."};
const Constant kLockEnd{".lock"};
const Constant kErrno{"errno"};

constexpr int kWaitSeconds = 5;
// A running holder writes its number right after creating the lock.
constexpr double kUnnumberedSeconds = 1.0;
constexpr double kPollSeconds = 0.01;
// On Windows a file that another process has open (a waiter reading the
// lock) cannot be removed for that moment.
constexpr int kRemoveAttempts = 100;

// Drops an ordinary failure (0); -1 keeps an interrupt or an exit request.
int drop_ordinary_failure() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

// The interpreter's clock and sleep, which releases the interpreter lock
// and lets Ctrl+C through.
class Clock {
 public:
  int start() noexcept {
    time_ = Ref::steal(PyImport_ImportModule("time"));
    return time_ ? 0 : -1;
  }
  // Seconds on the monotonic clock; -1 with an exception set.
  double now() const noexcept {
    Ref seconds = call_method(time_.get(), kMonotonic);
    if (!seconds) return -1;
    return PyFloat_AsDouble(seconds.get());
  }
  int sleep(double seconds) const noexcept {
    Ref pause = Ref::steal(PyFloat_FromDouble(seconds));
    if (!pause) return -1;
    Ref slept = Ref::steal(PyObject_CallMethodOneArg(time_.get(), kSleep.get(), pause.get()));
    return slept ? 0 : -1;
  }

 private:
  Ref time_;
};

// Fills `place` (path, folder, name, pid) for the page and `lock` with the
// lock's path. 0 or -1.
int find_lock(PyObject* page, Page& place, Ref& lock) noexcept {
  // Through a symbolic link the linked page is edited: its lock is beside it.
  place.path = call_os_path(kRealpath, &page, 1);
  if (!place.path) return -1;
  PyObject* path = place.path.get();
  Ref parts = call_os_path(kSplit, &path, 1);
  if (!parts) return -1;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "os.path.split() did not return a pair");
    return -1;
  }
  place.folder = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
  place.name = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1));
  place.pid = call_os(kGetpid, nullptr, 0);
  if (!place.pid) return -1;
  Ref dot = Ref::borrow(kDot.get());
  Ref end = Ref::borrow(kLockEnd.get());
  if (PyBytes_Check(place.name.get())) {
    PyObject* text = dot.get();
    dot = call_os(kFsencode, &text, 1);
    text = end.get();
    if (dot) end = call_os(kFsencode, &text, 1);
    if (!dot || !end) return -1;
  }
  Ref name = Ref::steal(PyNumber_Add(dot.get(), place.name.get()));
  if (name) name = Ref::steal(PyNumber_Add(name.get(), end.get()));
  if (!name) return -1;
  PyObject* const args[] = {place.folder.get(), name.get()};
  lock = call_os_path(kJoin, args, 2);
  return lock ? 0 : -1;
}

// 1 when this process created the lock and wrote its number into it, 0 when
// a lock is there already, -1 with an exception set.
int create_lock(PyObject* lock, PyObject* pid) noexcept {
  long flags = 0;
  for (const Constant* name : {&kWriteOnly, &kCreate, &kExclusive}) {
    Ref flag = os_attr(*name);
    if (!flag) return -1;
    const long value = PyLong_AsLong(flag.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    flags |= value;
  }
  Ref flag_bits = Ref::steal(PyLong_FromLong(flags));
  if (!flag_bits) return -1;
  PyObject* const open_args[] = {lock, flag_bits.get(), kLockMode.get()};
  Ref fd = call_os(kOpen, open_args, 3);
  if (!fd) {
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref number = Ref::steal(PyObject_Str(pid));
  Ref content = number ? Ref::steal(PyUnicode_AsASCIIString(number.get())) : Ref();
  Ref written;
  if (content) {
    PyObject* const write_args[] = {fd.get(), content.get()};
    written = call_os(kWrite, write_args, 2);
  }
  PyObject* error = written ? nullptr : PyErr_GetRaisedException();
  PyObject* descriptor = fd.get();
  Ref closed = call_os(kCloseFd, &descriptor, 1);
  if (error == nullptr && closed) return 1;
  // A lock that holds no number would keep others waiting: it goes.
  if (error == nullptr) error = PyErr_GetRaisedException();
  PyErr_Clear();
  Ref removed = call_os(kRemove, &lock, 1);
  if (!removed) PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return -1;
}

// What the lock found in the way says of its holder.
struct Holder {
  enum class Kind { kGone, kNumbered, kUnnumbered, kUnreadable } kind = Kind::kGone;
  Ref content;   // the lock's bytes (kNumbered, kUnnumbered)
  Ref pid;       // the number in them (kNumbered)
  Ref identity;  // (st_ino, st_mtime_ns) of the lock file (kUnnumbered)
};

// New reference: (st_ino, st_mtime_ns) of `path`, which a new file at the
// same path does not share.
Ref file_identity(PyObject* path) noexcept {
  Ref status = call_os(kStat, &path, 1);
  if (!status) return status;
  Ref inode = Ref::steal(PyObject_GetAttr(status.get(), kStIno.get()));
  if (!inode) return inode;
  Ref modified = Ref::steal(PyObject_GetAttr(status.get(), kStMtimeNs.get()));
  if (!modified) return modified;
  return Ref::steal(PyTuple_Pack(2, inode.get(), modified.get()));
}

// New reference: the bytes of the file `path`.
Ref file_content(PyObject* path) noexcept {
  Ref file = open_file(path, kReadBytes);
  if (!file) return file;
  Ref content = call_method(file.get(), kRead);
  Ref closed = call_method(file.get(), kClose);
  if (!closed || (content && !PyBytes_Check(content.get()))) {
    if (closed) PyErr_SetString(PyExc_TypeError, "read() did not return bytes");
    return Ref();
  }
  return content;
}

// Reads the lock at `lock` into `holder`. 0, or -1 when interrupted.
int read_holder(PyObject* lock, Holder& holder) noexcept {
  holder = Holder();
  Ref identity = file_identity(lock);
  Ref content = identity ? file_content(lock) : Ref();
  if (!content) {
    const bool gone = PyErr_ExceptionMatches(PyExc_FileNotFoundError);
    if (drop_ordinary_failure() < 0) return -1;
    holder.kind = gone ? Holder::Kind::kGone : Holder::Kind::kUnreadable;
    return 0;
  }
  holder.content = std::move(content);
  holder.identity = std::move(identity);
  const char* const bytes = PyBytes_AS_STRING(holder.content.get());
  const Py_ssize_t length = PyBytes_GET_SIZE(holder.content.get());
  bool digits = length > 0 && length <= 18;
  for (Py_ssize_t i = 0; digits && i < length; ++i) digits = bytes[i] >= '0' && bytes[i] <= '9';
  if (!digits) {
    holder.kind = Holder::Kind::kUnnumbered;
    return 0;
  }
  holder.pid = Ref::steal(PyLong_FromString(bytes, nullptr, 10));
  if (!holder.pid) return drop_ordinary_failure();
  holder.kind = Holder::Kind::kNumbered;
  return 0;
}

// Takes over the lock at `lock` that read as `seen`, left by a process that
// is gone. It is first moved aside under a name of our temporary files
// (which exactly one process can do), and only removed when it is still the
// lock that was judged: one that a new holder made in the meantime is put
// back. 1 when the lock may be tried again at once, 0 when after a pause,
// -1 when interrupted.
int take_over(const Page& place, PyObject* lock, PyObject* seen) noexcept {
  Ref aside = temp_path(place);
  if (!aside) return drop_ordinary_failure();
  PyObject* const move_args[] = {lock, aside.get()};
  Ref moved = call_os(kRename, move_args, 2);
  if (!moved) {
    const bool gone = PyErr_ExceptionMatches(PyExc_FileNotFoundError);
    if (drop_ordinary_failure() < 0) return -1;
    return gone ? 1 : 0;
  }
  Ref content = file_content(aside.get());
  if (!content && drop_ordinary_failure() < 0) return -1;
  const int same = content ? PyObject_RichCompareBool(content.get(), seen, Py_EQ) : 1;
  if (same < 0 && drop_ordinary_failure() < 0) return -1;
  if (same == 0) {
    PyObject* const back_args[] = {aside.get(), lock};
    Ref back = call_os(kRename, back_args, 2);
    if (back) return 0;
    if (drop_ordinary_failure() < 0) return -1;
  }
  PyObject* path = aside.get();
  Ref removed = call_os(kRemove, &path, 1);
  if (!removed && drop_ordinary_failure() < 0) return -1;
  return 1;
}

// Whether the pending error is an OSError whose errno is `code`; it stays
// pending.
bool os_error_is(int code) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject* error = PyErr_GetRaisedException();
  Ref number = Ref::steal(PyObject_GetAttr(error, kErrno.get()));
  const long found = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : 0;
  PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return found == code;
}

// Whether the pending error of a failed lock creation says that the folder
// takes no new file (it is read-only or not ours, or its file system is
// mounted read-only), rather than that a lock is on its way out (Windows
// refuses to make a file whose removal is still pending). The error stays
// pending.
bool folder_refuses_files(PyObject* lock) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_PermissionError) && !os_error_is(EROFS)) return false;
  PyObject* error = PyErr_GetRaisedException();
  Ref there = call_os_path(kExists, &lock, 1);
  const int exists = there ? PyObject_IsTrue(there.get()) : -1;
  PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return exists == 0;
}

}  // namespace

Locked take_page_lock(PyObject* page, Ref& lock) noexcept {
  Page place;
  if (find_lock(page, place, lock) < 0) return Locked::kFailed;
  // The clock is started when a lock is first found in the way: an install
  // that finds none waits for nothing and never asks `time`.
  Clock clock;
  bool waiting = false;
  double start = 0;
  Ref unnumbered;  // the identity of the unnumbered lock in the way, when one is
  double unnumbered_since = 0;
  for (;;) {
    const int created = create_lock(lock.get(), place.pid.get());
    if (created > 0) return Locked::kHeld;
    if (created < 0) {
      if (!folder_refuses_files(lock.get())) return Locked::kFailed;
      PyErr_Clear();
      lock.reset();
      return Locked::kUnguarded;
    }
    if (!waiting) {
      if (clock.start() < 0) return Locked::kFailed;
      start = clock.now();
      if (start == -1 && PyErr_Occurred()) return Locked::kFailed;
      waiting = true;
    }
    // (A lock gone by now is tried again after the pause.)
    Holder holder;
    if (read_holder(lock.get(), holder) < 0) return Locked::kFailed;
    const double now = clock.now();
    if (now == -1 && PyErr_Occurred()) return Locked::kFailed;
    int taken = -2;     // not tried
    bool runs = false;  // the holder is a process that still runs
    if (holder.kind == Holder::Kind::kNumbered) {
      // The install runs once per process, at its start-up: a lock with our
      // own number was left by an earlier process that had it.
      const int ours = PyObject_RichCompareBool(holder.pid.get(), place.pid.get(), Py_EQ);
      if (ours < 0) return Locked::kFailed;
      const int ended = ours ? 1 : process_has_ended(holder.pid.get());
      if (ended < 0) return Locked::kFailed;
      runs = !ended;
      if (ended) taken = take_over(place, lock.get(), holder.content.get());
    } else if (holder.kind == Holder::Kind::kUnnumbered) {
      const int same =
          unnumbered ? PyObject_RichCompareBool(unnumbered.get(), holder.identity.get(), Py_EQ) : 0;
      if (same < 0) return Locked::kFailed;
      if (!same) {
        unnumbered = std::move(holder.identity);
        unnumbered_since = now;
      } else if (now - unnumbered_since >= kUnnumberedSeconds) {
        taken = take_over(place, lock.get(), holder.content.get());
      }
    }
    if (taken == -1) return Locked::kFailed;
    if (taken == 1) continue;
    if (now - start >= kWaitSeconds) {
      if (runs) {
        PyErr_Format(PyExc_TimeoutError,
                     "the page's lock %R is held by process %S, which still runs after %d s; "
                     "the page was not edited",
                     lock.get(), holder.pid.get(), kWaitSeconds);
      } else {
        PyErr_Format(PyExc_TimeoutError,
                     "the page's lock %R could not be taken in %d s; the page was not edited",
                     lock.get(), kWaitSeconds);
      }
      return Locked::kFailed;
    }
    if (clock.sleep(kPollSeconds) < 0) return Locked::kFailed;
  }
}

int release_page_lock(PyObject* lock) noexcept {
  PyObject* error = PyErr_GetRaisedException();
  int result = 0;
  Clock clock;
  for (int attempt = 1;; ++attempt) {
    Ref removed = call_os(kRemove, &lock, 1);
    if (removed) break;
    const bool busy = PyErr_ExceptionMatches(PyExc_PermissionError);
    if (drop_ordinary_failure() < 0) {
      result = -1;
      break;
    }
    if (!busy || attempt == kRemoveAttempts) break;
    if ((attempt == 1 && clock.start() < 0) || clock.sleep(kPollSeconds) < 0) {
      if (drop_ordinary_failure() < 0) result = -1;
      break;
    }
  }
  if (error != nullptr) {
    PyErr_Clear();
    PyErr_SetRaisedException(error);  // steals
    return 0;
  }
  return result;
}

}  // namespace installer
