// The page lock: created with os.open(O_CREAT | O_EXCL), which exactly one
// process can do while the file is there, on Windows and POSIX alike.
#include "installer/page_lock.hpp"

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <string>
#include <utility>

#include "frame/constants.hpp"
#include "installer/busy_files.hpp"
#include "installer/clock.hpp"
#include "installer/os_calls.hpp"
#include "installer/process_identity.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kRealpath{"realpath"};
const Constant kSplit{"split"};
const Constant kJoin{"join"};
const Constant kExists{"lexists"};
const Constant kFsencode{"fsencode"};
const Constant kFsdecode{"fsdecode"};
const Constant kGetpid{"getpid"};
const Constant kOpen{"open"};
const Constant kWrite{"write"};
const Constant kRead{"read"};
const Constant kSeek{"lseek"};
const Constant kCloseFd{"close"};
const Constant kRename{"rename"};
const Constant kLink{"link"};
const Constant kRemove{"remove"};
const Constant kRmdir{"rmdir"};
const Constant kLstat{"lstat"};
const Constant kFstat{"fstat"};
const Constant kStMode{"st_mode"};
const Constant kStDev{"st_dev"};
const Constant kStIno{"st_ino"};
const Constant kStMtimeNs{"st_mtime_ns"};
const Constant kName{"name"};
const Constant kWindows{"nt"};
const Constant kReadOnly{"O_RDONLY"};
const Constant kReadWrite{"O_RDWR"};
const Constant kCreate{"O_CREAT"};
const Constant kExclusive{"O_EXCL"};
const Constant kNoFollow{"O_NOFOLLOW"};
const Constant kNoWait{"O_NONBLOCK"};
const Constant kBinary{"O_BINARY"};
const Constant kLockMode{0644LL};
const Constant kZero{0LL};
const Constant kDot{"."};
const Constant kLockEnd{".lock"};
const Constant kUnknownStart{"-"};
const Constant kErrno{"errno"};

constexpr int kWaitSeconds = 5;
// A running holder writes its line right after creating the lock.
constexpr double kUnrecognisedSeconds = 1.0;
constexpr double kPollSeconds = 0.01;
// An install holds its lock for one rewrite of the page: one made longer
// ago than this is left over, whoever has its number now.
constexpr long long kStaleAfterNs = 30'000'000'000LL;
// The longest line a lock of ours holds; a file longer than that is none.
constexpr Py_ssize_t kMaxLockBytes = 160;
const Constant kReadBound{static_cast<long long>(kMaxLockBytes) + 1};
constexpr Py_ssize_t kMaxStartLength = 96;
constexpr long kTypeMask = 0170000;
constexpr long kFileType = 0100000;
constexpr long kFolderType = 0040000;

// The os.open flags named, those this system lacks (O_BINARY elsewhere than
// on Windows, O_NOFOLLOW and O_NONBLOCK on Windows) counting as none. -1
// with an exception set.
long open_flags(std::initializer_list<const Constant*> names) noexcept {
  long flags = 0;
  for (const Constant* name : names) {
    Ref flag = os_attr(*name);
    if (!flag) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      continue;
    }
    const long value = PyLong_AsLong(flag.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    flags |= value;
  }
  return flags;
}

// New reference: `os.open(path, flags[, mode])`.
Ref open_descriptor(PyObject* path, long flags, bool create) noexcept {
  Ref bits = Ref::steal(PyLong_FromLong(flags));
  if (!bits) return bits;
  PyObject* const args[] = {path, bits.get(), kLockMode.get()};
  return call_os(kOpen, args, create ? 3 : 2);
}

// Closes the descriptor `fd` keeping a pending exception; 0, or -1 when the
// close fails with nothing else pending.
int close_descriptor(PyObject* fd) noexcept {
  PyObject* const pending = PyErr_GetRaisedException();
  Ref closed = call_os(kCloseFd, &fd, 1);
  if (pending == nullptr) return closed ? 0 : -1;
  PyErr_Clear();
  PyErr_SetRaisedException(pending);  // steals
  return -1;
}

// What an os.stat() says: the kind of the file and which file it is.
struct Status {
  long type = 0;
  Ref identity;  // (st_dev, st_ino)
  Ref modified;  // st_mtime_ns
};

int status_of(const Constant& function, PyObject* arg, Status& status) noexcept {
  Ref found = call_os(function, &arg, 1);
  if (!found) return -1;
  Ref mode = Ref::steal(PyObject_GetAttr(found.get(), kStMode.get()));
  if (!mode) return -1;
  const long bits = PyLong_AsLong(mode.get());
  if (bits == -1 && PyErr_Occurred()) return -1;
  status.type = bits & kTypeMask;
  Ref device = Ref::steal(PyObject_GetAttr(found.get(), kStDev.get()));
  Ref inode = device ? Ref::steal(PyObject_GetAttr(found.get(), kStIno.get())) : Ref();
  if (!inode) return -1;
  status.identity = Ref::steal(PyTuple_Pack(2, device.get(), inode.get()));
  status.modified = Ref::steal(PyObject_GetAttr(found.get(), kStMtimeNs.get()));
  return status.identity && status.modified ? 0 : -1;
}

// Whether the pending error says that the folder takes no change (it is
// read-only or not ours, or its file system is mounted read-only). It stays
// pending.
bool folder_refuses_changes() noexcept {
  if (file_is_busy()) return false;
  return PyErr_ExceptionMatches(PyExc_PermissionError) || os_error_is(kErrno, EROFS);
}

// Whether the pending error of a failed lock creation says that the folder
// takes no new file, rather than that a lock is on its way out (Windows
// refuses to make a file whose removal is still pending). It stays pending.
bool folder_refuses_files(PyObject* lock) noexcept {
  if (!folder_refuses_changes()) return false;
  PyObject* error = PyErr_GetRaisedException();
  Ref there = call_os_path(kExists, &lock, 1);
  const int exists = there ? PyObject_IsTrue(there.get()) : -1;
  PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return exists == 0;
}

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

// What is found at a lock's path.
struct Found {
  enum class Kind { kGone, kFile, kFolder, kOther } kind = Kind::kGone;
  Ref identity;  // (st_dev, st_ino)
  Ref content;   // a regular file's first bytes, up to one more than a lock holds
};

// Whether `a` equals `b` (a host's stat fields may be any objects): 1 or 0,
// an ordinary failure of the comparison counting as 0; -1 when interrupted.
int equal(PyObject* a, PyObject* b) noexcept {
  const int same = PyObject_RichCompareBool(a, b, Py_EQ);
  return same < 0 ? drop_ordinary_failure() : same;
}

bool same_found(const Found& a, const Found& b) noexcept {
  if (a.kind != b.kind || a.kind == Found::Kind::kGone) return false;
  if (PyObject_RichCompareBool(a.identity.get(), b.identity.get(), Py_EQ) != 1) {
    PyErr_Clear();
    return false;
  }
  if (a.kind != Found::Kind::kFile) return true;
  const int same = PyObject_RichCompareBool(a.content.get(), b.content.get(), Py_EQ);
  if (same < 0) PyErr_Clear();
  return same == 1;
}

// 1 on Windows, 0 elsewhere, -1 with an exception set.
int on_windows() noexcept {
  Ref system = os_attr(kName);
  if (!system) return -1;
  return PyObject_RichCompareBool(system.get(), kWindows.get(), Py_EQ);
}

// New reference: the first bytes of the regular file `path` whose lstat()
// is `status`, read through a descriptor opened without following a link
// and without waiting (a pipe put there in the meantime has no writer to
// wait for). Null with no exception set when the file changed between the
// look and the open.
Ref read_descriptor(PyObject* path, const Status& status) noexcept {
  const long flags = open_flags({&kReadOnly, &kNoFollow, &kNoWait, &kBinary});
  if (flags == -1) return Ref();
  Ref fd = open_descriptor(path, flags, false);
  if (!fd) return fd;
  Status opened;
  PyObject* const descriptor = fd.get();
  Ref content;
  if (status_of(kFstat, descriptor, opened) == 0) {
    const int same = PyObject_RichCompareBool(opened.identity.get(), status.identity.get(), Py_EQ);
    if (same == 1 && opened.type == kFileType) {
      PyObject* const args[] = {descriptor, kReadBound.get()};
      content = call_os(kRead, args, 2);
      if (content && !PyBytes_Check(content.get())) {
        PyErr_SetString(PyExc_TypeError, "os.read() did not return bytes");
        content.reset();
      }
    }
  }
  if (close_descriptor(descriptor) < 0) return Ref();
  return content;
}

// New reference: the first bytes of the file `path` on Windows, read
// through a handle that lets other processes rename and remove the file
// meanwhile (a descriptor of os.open does not): a waiter reading the lock
// never keeps a take-over or a release from moving it. The handle opens a
// link itself, never what it names.
Ref read_shared(PyObject* path) noexcept {
  Ref api = Ref::steal(PyImport_ImportModule("_winapi"));
  if (!api) return api;
  PyObject* arg = path;
  Ref name = call_os(kFsdecode, &arg, 1);
  if (!name) return name;
  constexpr unsigned long kGenericRead = 0x80000000UL;
  constexpr unsigned long kShareAll =
      0x7;  // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
  constexpr unsigned long kOpenExisting = 3;
  constexpr unsigned long kOpenReparsePoint = 0x00200000UL;
  Ref handle =
      Ref::steal(PyObject_CallMethod(api.get(), "CreateFile", "Okkikki", name.get(), kGenericRead,
                                     kShareAll, 0, kOpenExisting, kOpenReparsePoint, 0));
  if (!handle) return handle;
  Ref read =
      Ref::steal(PyObject_CallMethod(api.get(), "ReadFile", "On", handle.get(), kMaxLockBytes + 1));
  Ref content;
  if (read && PyTuple_Check(read.get()) && PyTuple_GET_SIZE(read.get()) == 2 &&
      PyBytes_Check(PyTuple_GET_ITEM(read.get(), 0))) {
    content = Ref::borrow(PyTuple_GET_ITEM(read.get(), 0));
  } else if (read) {
    PyErr_SetString(PyExc_TypeError, "_winapi.ReadFile() did not return (bytes, error)");
  }
  PyObject* const pending = content ? nullptr : PyErr_GetRaisedException();
  Ref closed = Ref::steal(PyObject_CallMethod(api.get(), "CloseHandle", "O", handle.get()));
  if (pending != nullptr) {
    PyErr_Clear();
    PyErr_SetRaisedException(pending);  // steals
    return Ref();
  }
  return closed ? std::move(content) : Ref();
}

// Looks at `path` without following a link, and reads a regular file there
// only up to the bound. Anything that fails, or changes between the look and
// the read, counts as gone: it is looked at again after a pause. 0, or -1
// when interrupted.
int look_at(PyObject* path, Found& found) noexcept {
  found = Found();
  Status status;
  if (status_of(kLstat, path, status) < 0) return drop_ordinary_failure();
  if (status.type != kFileType) {
    found.kind = status.type == kFolderType ? Found::Kind::kFolder : Found::Kind::kOther;
    found.identity = std::move(status.identity);
    return 0;
  }
  const int windows = on_windows();
  if (windows < 0) return drop_ordinary_failure();
  Ref content = windows ? read_shared(path) : read_descriptor(path, status);
  if (!content) return PyErr_Occurred() ? drop_ordinary_failure() : 0;
  found.kind = Found::Kind::kFile;
  found.identity = std::move(status.identity);
  found.content = std::move(content);
  return 0;
}

// A lock's line, read.
struct Record {
  enum class State { kUnrecognised, kHeld, kDone } state = State::kUnrecognised;
  Ref pid;
  Ref start;  // str; "-" when the holder's system did not tell it
  long long created = 0;
};

bool digits_only(const char* text, Py_ssize_t length, Py_ssize_t longest) noexcept {
  if (length <= 0 || length > longest) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool start_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' ||
         c == '-';
}

// Reads the line "held|done <pid> <start> <created>\n" of `content` into
// `record`; anything else is kUnrecognised. 0, or -1 with an exception set.
int read_record(PyObject* content, Record& record) noexcept {
  record = Record();
  const char* const text = PyBytes_AS_STRING(content);
  const Py_ssize_t length = PyBytes_GET_SIZE(content);
  if (length < 2 || length > kMaxLockBytes || text[length - 1] != '\n') return 0;
  const char* fields[4] = {};
  Py_ssize_t sizes[4] = {};
  int field = 0;
  fields[0] = text;
  for (Py_ssize_t i = 0; i < length - 1; ++i) {
    if (text[i] == ' ') {
      if (++field == 4) return 0;
      fields[field] = text + i + 1;
    } else {
      ++sizes[field];
    }
  }
  if (field != 3) return 0;
  const bool held = sizes[0] == 4 && std::char_traits<char>::compare(fields[0], "held", 4) == 0;
  const bool done = sizes[0] == 4 && std::char_traits<char>::compare(fields[0], "done", 4) == 0;
  if (!held && !done) return 0;
  // A process number is at least 1 and fits in 32 bits (Windows' DWORD).
  if (!digits_only(fields[1], sizes[1], 10) || fields[1][0] == '0') return 0;
  unsigned long long pid = 0;
  for (Py_ssize_t i = 0; i < sizes[1]; ++i)
    pid = pid * 10 + static_cast<unsigned>(fields[1][i] - '0');
  if (pid > 0xFFFFFFFFULL) return 0;
  if (sizes[2] == 0 || sizes[2] > kMaxStartLength) return 0;
  for (Py_ssize_t i = 0; i < sizes[2]; ++i) {
    if (!start_char(fields[2][i])) return 0;
  }
  // Nanoseconds since the epoch: 19 digits until the year 2262.
  if (!digits_only(fields[3], sizes[3], 19)) return 0;
  unsigned long long created = 0;
  for (Py_ssize_t i = 0; i < sizes[3]; ++i)
    created = created * 10 + static_cast<unsigned>(fields[3][i] - '0');
  if (created > static_cast<unsigned long long>(LLONG_MAX)) return 0;
  record.pid = Ref::steal(PyLong_FromUnsignedLongLong(pid));
  if (!record.pid) return -1;
  record.start = Ref::steal(PyUnicode_FromStringAndSize(fields[2], sizes[2]));
  if (!record.start) return -1;
  record.created = static_cast<long long>(created);
  record.state = held ? Record::State::kHeld : Record::State::kDone;
  return 0;
}

// Whether the holder a "held" line names is gone: 1 stale, 0 it runs, -1
// interrupted.
int holder_is_gone(const Record& record, PyObject* own_pid, const Clock& clock) noexcept {
  // The install runs once per process, at its start-up: a lock with our
  // own number was left by an earlier process that had it.
  const int ours = PyObject_RichCompareBool(record.pid.get(), own_pid, Py_EQ);
  if (ours != 0) return ours < 0 ? drop_ordinary_failure() : 1;
  const long long now = clock.wall_ns();
  if (now == -1 && PyErr_Occurred()) return drop_ordinary_failure();
  if (record.created < now - kStaleAfterNs) return 1;
  Running running = Running::kUnknown;
  Ref start;
  if (process_start(record.pid.get(), running, start) < 0) return -1;
  if (running == Running::kGone) return 1;
  if (running == Running::kRuns) {
    const int unknown = PyObject_RichCompareBool(record.start.get(), kUnknownStart.get(), Py_EQ);
    const int same =
        unknown == 0 ? PyObject_RichCompareBool(record.start.get(), start.get(), Py_EQ) : 1;
    if (unknown < 0 || same < 0) return drop_ordinary_failure();
    return same ? 0 : 1;  // a later process has its number
  }
  return process_has_ended(record.pid.get());
}

// New reference: our lock's line, as bytes.
Ref lock_line(PyObject* pid, PyObject* start, PyObject* created) noexcept {
  Ref line = Ref::steal(PyUnicode_FromFormat("held %S %S %S\n", pid, start, created));
  if (!line) return line;
  return Ref::steal(PyUnicode_AsASCIIString(line.get()));
}

// 1 when this process created the lock and wrote its line into it (`held`
// filled in), 0 when a lock is there already, -1 with an exception set.
int create_lock(PyObject* start, PageLock& held) noexcept {
  const long flags = open_flags({&kReadWrite, &kCreate, &kExclusive, &kNoFollow, &kBinary});
  if (flags == -1) return -1;
  Ref fd = open_descriptor(held.path.get(), flags, true);
  if (!fd) {
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return -1;
    PyErr_Clear();
    return 0;
  }
  PyObject* descriptor = fd.get();
  // The lock's own time is when it was made, on the clock its readers see.
  Status status;
  Ref content;
  if (status_of(kFstat, descriptor, status) == 0) {
    content = lock_line(held.place.pid.get(), start, status.modified.get());
  }
  Ref written;
  if (content) {
    PyObject* const write_args[] = {descriptor, content.get()};
    written = call_os(kWrite, write_args, 2);
    const Py_ssize_t count = written ? PyLong_AsSsize_t(written.get()) : -1;
    if (written && count != PyBytes_GET_SIZE(content.get())) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_OSError, "the page's lock took only part of its line");
      written.reset();
    }
  }
  if (written) {
    held.fd = std::move(fd);
    held.content = std::move(content);
    held.identity = std::move(status.identity);
    return 1;
  }
  // A lock that holds no line would keep others waiting a second: it goes.
  PyObject* error = PyErr_GetRaisedException();
  Ref closed = call_os(kCloseFd, &descriptor, 1);
  if (!closed) PyErr_Clear();
  PyObject* path = held.path.get();
  Ref removed = call_os(kRemove, &path, 1);
  if (!removed) PyErr_Clear();
  PyErr_SetRaisedException(error);  // steals
  return -1;
}

// Whether `found` is a lock of ours whose holder has released it. 0 or 1, -1
// with an exception set.
int says_done(const Found& found) noexcept {
  if (found.kind != Found::Kind::kFile) return 0;
  Record record;
  if (read_record(found.content.get(), record) < 0) return -1;
  return record.state == Record::State::kDone ? 1 : 0;
}

// Puts back at `lock` what a take-over or a release moved to `aside` and
// found not to be the lock it meant (a lock made in the meantime), never
// over whatever is at `lock` by then: on Windows a rename does not replace
// a file, elsewhere a hard link does not. A lock its holder has released
// needs no place any more; it, and what cannot be put back, goes, unless
// its holder keeps it open. 0, or -1 when interrupted.
int put_back(PyObject* aside, PyObject* lock, const Found& moved) noexcept {
  const int released = says_done(moved);
  if (released < 0 && drop_ordinary_failure() < 0) return -1;
  if (released <= 0) {
    const int windows = on_windows();
    if (windows < 0) return drop_ordinary_failure();
    PyObject* const args[] = {aside, lock};
    // On Windows its holder may still have it open for a moment.
    Ref back = call_os_while_busy(windows ? kRename : kLink, args, 2);
    if (back && windows) return 0;
    if (!back) {
      // Held open still: it could not be removed either. Its holder's
      // release finds it here (remove_moved_lock).
      const bool held = file_is_busy();
      if (drop_ordinary_failure() < 0) return -1;
      if (held) return 0;
    }
  }
  Ref removed = remove_temp_file(aside);
  return removed ? 0 : drop_ordinary_failure();
}

// A release's look at the lock's path: what is there is moved aside, and
// removed when it is our released lock `done`; anything else is put back.
// 1 when that ends the release (ours was there, or the folder takes no
// change: a lock left saying "done" is taken over at once), 0 when ours is
// not there (nothing is, another's is, or another process keeps what is
// there open), -1 when interrupted.
int take_away_own(const PageLock& lock, PyObject* done) noexcept {
  Ref aside = temp_path(lock.place);
  if (!aside) return drop_ordinary_failure() < 0 ? -1 : 1;
  PyObject* const move_args[] = {lock.path.get(), aside.get()};
  // A waiter's look at the lock, or a virus scanner's, holds it for a moment.
  Ref moved = call_os_while_busy(kRename, move_args, 2);
  if (!moved) {
    const bool not_ours = PyErr_ExceptionMatches(PyExc_FileNotFoundError) || file_is_busy();
    if (drop_ordinary_failure() < 0) return -1;
    return not_ours ? 0 : 1;
  }
  Found found;
  if (look_at(aside.get(), found) < 0) return -1;
  const int own = found.kind == Found::Kind::kFile ? equal(found.content.get(), done) : 0;
  if (own < 0) return -1;
  if (own) {
    Ref removed = remove_temp_file(aside.get());
    if (!removed && drop_ordinary_failure() < 0) return -1;
    return 1;
  }
  return put_back(aside.get(), lock.path.get(), found) < 0 ? -1 : 0;
}

// Our released lock where a take-over moved it aside while we held it. On
// Windows a file that we hold open can be neither renamed back nor removed
// by another process, so the take-over may have had to leave it under its
// temporary name, beside the page: it is told among the page's temporary
// files by its identity and its line `done`, and removed. 1 when it was
// found, 0 when not, -1 when interrupted.
int remove_moved_lock(const PageLock& lock, PyObject* done) noexcept {
  if (!lock.identity) return 0;
  Ref files = temp_files(lock.place);
  if (!files) return drop_ordinary_failure();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    // Held by our own list, which no other code can reach.
    PyObject* const path = PyTuple_GET_ITEM(PyList_GET_ITEM(files.get(), i), 0);
    Status status;
    if (status_of(kLstat, path, status) < 0) {
      if (drop_ordinary_failure() < 0) return -1;
      continue;
    }
    const int moved =
        status.type == kFileType ? equal(status.identity.get(), lock.identity.get()) : 0;
    if (moved <= 0) {
      if (moved < 0) return -1;
      continue;
    }
    Found found;
    if (look_at(path, found) < 0) return -1;
    const int own = found.kind == Found::Kind::kFile ? equal(found.content.get(), done) : 0;
    if (own <= 0) {
      if (own < 0) return -1;
      continue;
    }
    Ref removed = remove_temp_file(path);
    if (!removed && drop_ordinary_failure() < 0) return -1;
    return 1;
  }
  return 0;
}

// Takes away the lock at `lock` that was found as `judged`: moves it aside
// under a name of our temporary files (which exactly one process can do),
// and removes it only when what was moved is that very lock. 1 when the
// lock may be tried again at once, 0 when after a pause, 2 when the folder
// takes no change, -1 when interrupted or failed.
int take_away(const Page& place, PyObject* lock, const Found& judged) noexcept {
  if (judged.kind == Found::Kind::kFolder) {
    // No lock of ours is a folder: an empty one goes, one that holds files
    // is not ours to remove.
    Ref removed = call_os(kRmdir, &lock, 1);
    if (removed || PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
      PyErr_Clear();
      return 1;
    }
    if (folder_refuses_changes()) {
      PyErr_Clear();
      return 2;
    }
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
    PyErr_Clear();
    PyErr_Format(
        PyExc_IsADirectoryError,
        "the page's lock %R is a folder that holds files, not a lock; the page was not edited",
        lock);
    return -1;
  }
  Ref aside = temp_path(place);
  if (!aside) return drop_ordinary_failure();
  PyObject* const move_args[] = {lock, aside.get()};
  Ref moved = call_os(kRename, move_args, 2);
  if (!moved) {
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
      PyErr_Clear();
      return 1;
    }
    if (folder_refuses_changes()) {
      PyErr_Clear();
      return 2;
    }
    return drop_ordinary_failure();
  }
  Found found;
  if (look_at(aside.get(), found) < 0) return -1;
  if (!same_found(found, judged)) return put_back(aside.get(), lock, found);
  Ref removed = remove_temp_file(aside.get());
  if (!removed && drop_ordinary_failure() < 0) return -1;
  return 1;
}

}  // namespace

Locked take_page_lock(PyObject* page, PageLock& lock) noexcept {
  if (find_lock(page, lock.place, lock.path) < 0) return Locked::kFailed;
  Running running = Running::kUnknown;
  Ref start;
  if (process_start(lock.place.pid.get(), running, start) < 0) return Locked::kFailed;
  if (!start) start = Ref::borrow(kUnknownStart.get());
  // The clock is started when a lock is first found in the way: an install
  // that finds none waits for nothing and never asks `time`.
  Clock clock;
  bool waiting = false;
  double since = 0;
  Found unrecognised;  // the lock in the way whose line was not one of ours, when one was
  double unrecognised_since = 0;
  for (;;) {
    const int created = create_lock(start.get(), lock);
    if (created > 0) {
      // What killed takers and holders left beside the page (a lock moved
      // aside) goes now, while no other install works there.
      if (remove_stray_temps(lock.place) == 0) return Locked::kHeld;
      release_page_lock(lock);
      return Locked::kFailed;
    }
    if (created < 0) {
      if (!folder_refuses_files(lock.path.get())) return Locked::kFailed;
      PyErr_Clear();
      lock.path.reset();
      return Locked::kUnguarded;
    }
    if (!waiting) {
      if (clock.start() < 0) return Locked::kFailed;
      since = clock.now();
      if (since == -1 && PyErr_Occurred()) return Locked::kFailed;
      waiting = true;
    }
    Found found;
    if (look_at(lock.path.get(), found) < 0) return Locked::kFailed;
    const double now = clock.now();
    if (now == -1 && PyErr_Occurred()) return Locked::kFailed;
    bool stale = found.kind == Found::Kind::kFolder || found.kind == Found::Kind::kOther;
    Ref runner;  // the number of the running process that holds it, when one does
    if (found.kind == Found::Kind::kFile) {
      Record record;
      if (read_record(found.content.get(), record) < 0) return Locked::kFailed;
      if (record.state == Record::State::kDone) {
        stale = true;
      } else if (record.state == Record::State::kHeld) {
        const int gone = holder_is_gone(record, lock.place.pid.get(), clock);
        if (gone < 0) return Locked::kFailed;
        stale = gone;
        if (!gone) runner = std::move(record.pid);
      } else if (!same_found(found, unrecognised)) {
        unrecognised = std::move(found);
        unrecognised_since = now;
      } else {
        stale = now - unrecognised_since >= kUnrecognisedSeconds;
      }
    }
    if (stale) {
      const int taken = take_away(lock.place, lock.path.get(), found);
      if (taken < 0) return Locked::kFailed;
      if (taken == 2) {  // a read-only folder: nobody can lock there
        lock.path.reset();
        return Locked::kUnguarded;
      }
      if (taken == 1) continue;
    }
    if (now - since >= kWaitSeconds) {
      if (runner) {
        PyErr_Format(PyExc_TimeoutError,
                     "the page's lock %R is held by process %S, which still runs after %d s; "
                     "the page was not edited",
                     lock.path.get(), runner.get(), kWaitSeconds);
      } else {
        PyErr_Format(PyExc_TimeoutError,
                     "the page's lock %R could not be taken in %d s; the page was not edited",
                     lock.path.get(), kWaitSeconds);
      }
      return Locked::kFailed;
    }
    if (clock.sleep(kPollSeconds) < 0) return Locked::kFailed;
  }
}

int release_page_lock(PageLock& lock) noexcept {
  PyObject* error = PyErr_GetRaisedException();
  int result = 0;
  // First the line says "done": should the lock outlast this release (it
  // cannot be removed, or a take-over that moved it puts it back), the next
  // install takes it over at once.
  Ref done = Ref::steal(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(lock.content.get())));
  if (done) {
    char* const bytes = PyBytes_AS_STRING(done.get());
    std::char_traits<char>::copy(bytes, PyBytes_AS_STRING(lock.content.get()),
                                 PyBytes_GET_SIZE(done.get()));
    std::char_traits<char>::copy(bytes, "done", 4);
    PyObject* const seek_args[] = {lock.fd.get(), kZero.get(), kZero.get()};
    Ref sought = call_os(kSeek, seek_args, 3);
    Ref marked;
    if (sought) {
      PyObject* const word = PyBytes_FromStringAndSize("done", 4);
      if (word != nullptr) {
        PyObject* const write_args[] = {lock.fd.get(), word};
        marked = call_os(kWrite, write_args, 2);
        Py_DECREF(word);
      }
    }
    if (!marked && drop_ordinary_failure() < 0) result = -1;
  } else {
    result = -1;
  }
  PyObject* descriptor = lock.fd.get();
  Ref closed = call_os(kCloseFd, &descriptor, 1);
  if (!closed && drop_ordinary_failure() < 0) result = -1;
  // Then it is moved aside and removed if it is still ours; a lock made by
  // another process after a take-over of ours stays where it is. Ours not
  // being there, it is looked for where a take-over moves a lock aside; and
  // once more at its path, where that take-over may have put it back since.
  for (int round = 0; round < 2 && result == 0 && done; ++round) {
    const int at_path = take_away_own(lock, done.get());
    if (at_path != 0) {
      if (at_path < 0) result = -1;
      break;
    }
    const int moved = remove_moved_lock(lock, done.get());
    if (moved != 0) {
      if (moved < 0) result = -1;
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
