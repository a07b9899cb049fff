// Processes by number: whether one runs, and the mark of its start that a
// later process of the same number does not share. Asked through the
// interpreter's modules: `os` (signal 0) and /proc through `open` on POSIX,
// `_winapi` and `ctypes` on Windows.
#include "installer/process_identity.hpp"

#include "frame/constants.hpp"
#include "installer/os_calls.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kKill{"kill"};
const Constant kName{"name"};
const Constant kPosix{"posix"};
const Constant kWindows{"nt"};
const Constant kZero{0LL};
const Constant kExists{"exists"};
const Constant kReadBytes{"rb"};
const Constant kRead{"read"};
const Constant kOwnStat{"/proc/self/stat"};
const Constant kBootId{"/proc/sys/kernel/random/boot_id"};
const Constant kStatBound{4096LL};
const Constant kBootIdBound{64LL};

// 1 on POSIX, 0 on Windows, 2 elsewhere, -1 with an exception set.
int system_kind() noexcept {
  Ref system = os_attr(kName);
  if (!system) return -1;
  const int posix = PyObject_RichCompareBool(system.get(), kPosix.get(), Py_EQ);
  if (posix != 0) return posix;
  const int windows = PyObject_RichCompareBool(system.get(), kWindows.get(), Py_EQ);
  return windows < 0 ? -1 : windows ? 0 : 2;
}

// New reference: at most `bound` bytes from the start of the file `path`.
Ref read_start_of(PyObject* path, const Constant& bound) noexcept {
  Ref file = open_file(path, kReadBytes);
  if (!file) return file;
  Ref data = Ref::steal(PyObject_CallMethodOneArg(file.get(), kRead.get(), bound.get()));
  Ref closed = call_method(file.get(), kClose);
  if (!data || !closed) return Ref();
  if (!PyBytes_Check(data.get())) {
    PyErr_SetString(PyExc_TypeError, "read() did not return bytes");
    return Ref();
  }
  return data;
}

bool all_of(const char* text, Py_ssize_t length, bool (*allowed)(char)) noexcept {
  if (length <= 0) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!allowed(text[i])) return false;
  }
  return true;
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_id_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || c == '-';
}

// Linux: the process's line in /proc ("pid (name) state ... starttime ..."),
// whose 22nd field is its start in clock ticks since boot, and the boot's
// id, which makes those ticks unique across restarts.
int proc_start(PyObject* pid, Running& running, Ref& start) noexcept {
  running = Running::kUnknown;
  Ref path = Ref::steal(PyUnicode_FromFormat("/proc/%S/stat", pid));
  if (!path) return -1;
  Ref line = read_start_of(path.get(), kStatBound);
  if (!line) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return drop_ordinary_failure();
    PyErr_Clear();
    // No line for it where there is one for us: it is gone.
    PyObject* own = kOwnStat.get();
    Ref there = call_os_path(kExists, &own, 1);
    if (!there) return drop_ordinary_failure();
    const int proc = PyObject_IsTrue(there.get());
    if (proc < 0) return drop_ordinary_failure();
    if (proc) running = Running::kGone;
    return 0;
  }
  const char* const text = PyBytes_AS_STRING(line.get());
  const Py_ssize_t length = PyBytes_GET_SIZE(line.get());
  Py_ssize_t at = length;
  while (at > 0 && text[at - 1] != ')') --at;  // the name may hold ')' itself
  if (at == 0) return 0;
  // The fields after the name, from the state (field 3) to the start (22).
  const char* fields[20] = {};
  Py_ssize_t sizes[20] = {};
  int field = -1;
  for (Py_ssize_t i = at; i < length && field < 20; ++i) {
    if (text[i] == ' ' || text[i] == '\n') continue;
    if (i == at || text[i - 1] == ' ') {
      if (++field == 20) break;
      fields[field] = text + i;
    }
    ++sizes[field];
  }
  if (field < 19 || sizes[0] != 1 || !all_of(fields[19], sizes[19], is_digit)) return 0;
  // A zombie has ended: it only waits for its parent to reap it.
  if (fields[0][0] == 'Z' || fields[0][0] == 'X' || fields[0][0] == 'x') {
    running = Running::kGone;
    return 0;
  }
  PyObject* boot_path = kBootId.get();
  Ref boot = read_start_of(boot_path, kBootIdBound);
  if (!boot) return drop_ordinary_failure();
  Py_ssize_t boot_length = PyBytes_GET_SIZE(boot.get());
  const char* const boot_text = PyBytes_AS_STRING(boot.get());
  while (boot_length > 0 && boot_text[boot_length - 1] == '\n') --boot_length;
  if (!all_of(boot_text, boot_length, is_id_char)) return 0;
  start = Ref::steal(PyUnicode_FromFormat("%.*s:%.*s", static_cast<int>(boot_length), boot_text,
                                          static_cast<int>(sizes[19]), fields[19]));
  if (!start) return -1;
  running = Running::kRuns;
  return 0;
}

// Windows: GetProcessTimes' creation time, through ctypes (the interpreter's
// `_winapi` opens the process but does not ask its times). A host bundled
// without ctypes gets kUnknown.
int windows_start(PyObject* pid, Running& running, Ref& start) noexcept {
  const int ended = process_has_ended(pid);
  if (ended < 0) return -1;
  running = ended ? Running::kGone : Running::kUnknown;
  if (ended) return 0;
  Ref api = Ref::steal(PyImport_ImportModule("_winapi"));
  if (!api) return drop_ordinary_failure();
  constexpr long kQueryLimitedInformation = 0x1000;
  Ref handle = Ref::steal(PyObject_CallMethod(api.get(), "OpenProcess", "lOO",
                                              kQueryLimitedInformation, Py_False, pid));
  if (!handle) return drop_ordinary_failure();
  Ref created;
  {
    Ref ctypes = Ref::steal(PyImport_ImportModule("ctypes"));
    Ref windll = ctypes ? Ref::steal(PyObject_GetAttrString(ctypes.get(), "windll")) : Ref();
    Ref kernel = windll ? Ref::steal(PyObject_GetAttrString(windll.get(), "kernel32")) : Ref();
    Ref times_of =
        kernel ? Ref::steal(PyObject_GetAttrString(kernel.get(), "GetProcessTimes")) : Ref();
    Ref word = times_of ? Ref::steal(PyObject_GetAttrString(ctypes.get(), "c_ulonglong")) : Ref();
    Ref four = word ? Ref::steal(PyLong_FromLong(4)) : Ref();
    Ref kind = four ? Ref::steal(PyNumber_Multiply(word.get(), four.get())) : Ref();
    Ref times = kind ? Ref::steal(PyObject_CallNoArgs(kind.get())) : Ref();
    Ref process = times
                      ? Ref::steal(PyObject_CallMethod(ctypes.get(), "c_void_p", "O", handle.get()))
                      : Ref();
    // Four FILETIMEs, 8 bytes each: creation, exit, kernel and user time.
    Ref at[4];
    for (int i = 0; i < 4 && process; ++i) {
      at[i] = Ref::steal(PyObject_CallMethod(ctypes.get(), "byref", "Oi", times.get(), 8 * i));
      if (!at[i]) process.reset();
    }
    Ref ok = process ? Ref::steal(PyObject_CallFunctionObjArgs(times_of.get(), process.get(),
                                                               at[0].get(), at[1].get(),
                                                               at[2].get(), at[3].get(), nullptr))
                     : Ref();
    const int done = ok ? PyObject_IsTrue(ok.get()) : -1;
    if (done > 0) created = Ref::steal(PySequence_GetItem(times.get(), 0));
    if (done == 0 || (created && !PyLong_Check(created.get()))) created.reset();
  }
  PyObject* const pending = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
  Ref closed = Ref::steal(PyObject_CallMethod(api.get(), "CloseHandle", "O", handle.get()));
  if (!closed && drop_ordinary_failure() < 0) {
    Py_XDECREF(pending);
    return -1;
  }
  if (pending != nullptr) {
    PyErr_SetRaisedException(pending);  // steals
    return drop_ordinary_failure();
  }
  if (!created) return 0;
  start = Ref::steal(PyUnicode_FromFormat("w%S", created.get()));
  if (!start) return -1;
  running = Running::kRuns;
  return 0;
}

}  // namespace

int process_has_ended(PyObject* pid) noexcept {
  const int system = system_kind();
  if (system < 0) return drop_ordinary_failure();
  if (system == 1) {
    // Signal 0 only asks whether the process exists.
    PyObject* const args[] = {pid, kZero.get()};
    Ref sent = call_os(kKill, args, 2);
    if (sent) return 0;
    if (PyErr_ExceptionMatches(PyExc_ProcessLookupError)) {
      PyErr_Clear();
      return 1;
    }
    return drop_ordinary_failure();
  }
  if (system != 0) return 0;
  // On Windows os.kill would end the process: ask the system instead.
  Ref api = Ref::steal(PyImport_ImportModule("_winapi"));
  if (!api) return drop_ordinary_failure();
  constexpr long kQueryLimitedInformation = 0x1000;
  constexpr long kInvalidParameter = 87;  // no process of that number
  // GetExitCodeProcess's answer is a DWORD: a crashed process's code, such
  // as 0xC0000005, has the top bit set.
  constexpr unsigned long kStillActive = 259;
  Ref handle = Ref::steal(PyObject_CallMethod(api.get(), "OpenProcess", "lOO",
                                              kQueryLimitedInformation, Py_False, pid));
  if (!handle) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return drop_ordinary_failure();
    PyObject* error = PyErr_GetRaisedException();
    Ref code = Ref::steal(PyObject_GetAttrString(error, "winerror"));
    Py_DECREF(error);
    if (!code) return drop_ordinary_failure();
    if (!PyLong_Check(code.get())) return 0;
    const long number = PyLong_AsLong(code.get());
    if (number == -1 && PyErr_Occurred()) return drop_ordinary_failure();
    return number == kInvalidParameter ? 1 : 0;
  }
  Ref exit_code =
      Ref::steal(PyObject_CallMethod(api.get(), "GetExitCodeProcess", "O", handle.get()));
  // The handle is closed either way; a failed read's exception waits
  // meanwhile, and stays the answer unless the close is interrupted.
  PyObject* const read_error = exit_code ? nullptr : PyErr_GetRaisedException();
  Ref closed = Ref::steal(PyObject_CallMethod(api.get(), "CloseHandle", "O", handle.get()));
  if (read_error) {
    if (closed || PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      PyErr_SetRaisedException(read_error);  // steals
    } else {
      Py_DECREF(read_error);
    }
    return drop_ordinary_failure();
  }
  if (!closed) return drop_ordinary_failure();
  if (!PyLong_Check(exit_code.get())) return 0;
  const unsigned long code = PyLong_AsUnsignedLong(exit_code.get());
  if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) return drop_ordinary_failure();
  return code == kStillActive ? 0 : 1;
}

int process_start(PyObject* pid, Running& running, Ref& start) noexcept {
  running = Running::kUnknown;
  start.reset();
  const int system = system_kind();
  if (system < 0) return drop_ordinary_failure();
  if (system == 1) return proc_start(pid, running, start);
  if (system == 0) return windows_start(pid, running, start);
  return 0;
}

}  // namespace installer
