// Built without C++ exceptions, as the module's functions are (see
// analysis/functions.cpp): it runs in the caller's thread and holds
// references.
#include "analysis/memory_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/ref.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max below, not the header's macros
#endif
#include <windows.h>
#endif

namespace trevalle::exact {
namespace {

using frame::Ref;

#ifndef _WIN32
// Every reading here is optional: a file or a name this platform lacks ends
// it with an ordinary failure, which is dropped (0), and the next reading is
// tried. Anything else (a Ctrl+C that arrived meanwhile, a MemoryError, what
// a host's own io or os raises) stays set and ends the whole reading (-1),
// so that it reaches the caller as it was raised.
int drop_missing() noexcept {
  if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_ImportError) ||
      PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

// module.name(*args) (args may be null) into `out`: 1, or 0 when missing
// (`out` null), or -1 with the exception.
int call(const char* module, const char* name, PyObject* args, Ref& out) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  Ref f = m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
  out = f ? Ref::steal(PyObject_CallObject(f.get(), args)) : Ref();
  return out ? 1 : drop_missing();
}

// A number the interpreter gave back into `out` (-1 when it is none): 0, or
// -1 with the exception.
int number_of(const Ref& value, double& out) noexcept {
  out = -1;
  if (!value || !(PyLong_Check(value.get()) || PyFloat_Check(value.get()))) return 0;
  const double x = PyFloat_AsDouble(value.get());
  if (x == -1.0 && PyErr_Occurred()) {
    // An int past a double's range bounds nothing a solve could take: none.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
    PyErr_Clear();
    return 0;
  }
  out = x;
  return 0;
}

// The bytes of a small file, read through the interpreter's io, into `text`
// ("" when it cannot be read): 0, or -1 with the exception.
int read_text(const char* path, std::string& text) noexcept {
  text.clear();
  Ref args = Ref::steal(Py_BuildValue("(ss)", path, "rb"));
  if (!args) return -1;
  Ref file;
  const int opened = call("io", "open", args.get(), file);
  if (opened <= 0) return opened;
  Ref data = Ref::steal(PyObject_CallMethod(file.get(), "read", nullptr));
  if (data && PyBytes_Check(data.get())) {
    text.assign(PyBytes_AS_STRING(data.get()), static_cast<size_t>(PyBytes_GET_SIZE(data.get())));
  }
  // The file is closed whatever the read did. Of a failed read and a failed
  // close, the read's failure is told, unless it was an ordinary one and the
  // close's (a Ctrl+C meanwhile, say) was not.
  PyObject* failed = PyErr_GetRaisedException();  // owned until set again
  Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
  if (failed == nullptr) return closed ? 0 : drop_missing();
  text.clear();
  PyObject* on_close = closed ? nullptr : PyErr_GetRaisedException();  // owned until set again
  PyErr_SetRaisedException(failed);                                    // steals
  if (on_close == nullptr) return drop_missing();
  if (drop_missing() < 0) {
    Py_DECREF(on_close);
    return -1;
  }
  PyErr_SetRaisedException(on_close);  // steals
  return drop_missing();
}

// The number after `key` in a text such as /proc/meminfo's, or -1.
double field(const std::string& text, const char* key) noexcept {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

// os.sysconf(name) into `out` (-1 when missing): 0, or -1 with the exception.
int sysconf(const char* name, double& out) noexcept {
  out = -1;
  Ref args = Ref::steal(Py_BuildValue("(s)", name));
  if (!args) return -1;
  Ref value;
  if (call("os", "sysconf", args.get(), value) < 0) return -1;
  return number_of(value, out);
}

// The room below this process's control group limit (cgroup v2) into `room`
// (-1 when it has none): 0, or -1 with the exception.
int cgroup_room(double& room) noexcept {
  room = -1;
  std::string own;
  if (read_text("/proc/self/cgroup", own) < 0) return -1;
  const size_t at = own.find("0::");
  if (at == std::string::npos) return 0;
  std::string path = own.substr(at + 3);
  path = path.substr(0, path.find('\n'));
  // A container sees its own group at the root.
  for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
    std::string max, current;
    if (read_text((dir + "/memory.max").c_str(), max) < 0) return -1;
    if (max.empty()) continue;
    if (max.compare(0, 3, "max") == 0) return 0;
    if (read_text((dir + "/memory.current").c_str(), current) < 0) return -1;
    room = std::max(0.0, std::strtod(max.c_str(), nullptr) - std::strtod(current.c_str(), nullptr));
    return 0;
  }
  return 0;
}

// The room below this process's address-space limit (resource.RLIMIT_AS)
// into `room` (-1 when it has none): 0, or -1 with the exception.
int address_space_room(double& room) noexcept {
  room = -1;
  Ref resource = Ref::steal(PyImport_ImportModule("resource"));
  if (!resource) return drop_missing();
  Ref which = Ref::steal(PyObject_GetAttrString(resource.get(), "RLIMIT_AS"));
  if (!which) return drop_missing();
  Ref infinity = Ref::steal(PyObject_GetAttrString(resource.get(), "RLIM_INFINITY"));
  if (!infinity) return drop_missing();
  Ref limits = Ref::steal(PyObject_CallMethod(resource.get(), "getrlimit", "(O)", which.get()));
  if (!limits) return drop_missing();
  if (!PyTuple_Check(limits.get()) || PyTuple_GET_SIZE(limits.get()) < 1) return 0;
  Ref soft = Ref::borrow(PyTuple_GET_ITEM(limits.get(), 0));
  const int unbounded = PyObject_RichCompareBool(soft.get(), infinity.get(), Py_EQ);
  if (unbounded != 0) return unbounded < 0 ? drop_missing() : 0;
  double limit = -1, page = -1;
  std::string statm;
  if (number_of(soft, limit) < 0 || read_text("/proc/self/statm", statm) < 0 ||
      sysconf("SC_PAGE_SIZE", page) < 0) {
    return -1;
  }
  // /proc/self/statm: the pages of the address space first.
  const double pages = std::strtod(statm.c_str(), nullptr);
  if (limit > 0 && pages > 0 && page > 0) room = std::max(0.0, limit - pages * page);
  return 0;
}
#endif

// The memory available now into `out` (0 when it cannot be told): 0, or -1
// with the exception that ended the reading.
int read_available(double& out) noexcept {
  double available = -1;
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    // A 32-bit process is bounded by its own address space too.
    available = static_cast<double>(std::min(status.ullAvailPhys, status.ullAvailVirtual));
  }
#else
  std::string meminfo;
  if (read_text("/proc/meminfo", meminfo) < 0) return -1;
  const double kilobytes = field(meminfo, "MemAvailable:");
  if (kilobytes >= 0) {
    available = kilobytes * 1024;
  } else {
    double pages = -1, page = -1;
    if (sysconf("SC_AVPHYS_PAGES", pages) < 0 || sysconf("SC_PAGE_SIZE", page) < 0) return -1;
    if (pages >= 0 && page > 0) available = pages * page;
  }
  double rooms[2];
  if (cgroup_room(rooms[0]) < 0 || address_space_room(rooms[1]) < 0) return -1;
  for (double room : rooms) {
    if (room >= 0) available = available < 0 ? room : std::min(available, room);
  }
#endif
  out = std::max(available, 0.0);
  return 0;
}

// The last reading (guarded by the interpreter lock), or -1 before the first.
double g_available = -1;

}  // namespace

int available_memory(uint64_t& out, bool fresh) noexcept {
  if (fresh || g_available < 0) {
    double now = 0;
    if (read_available(now) < 0) return -1;
    g_available = now;
  }
  out = g_available >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(g_available);
  return 0;
}

}  // namespace trevalle::exact
