#include "analysis/memory_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace trevalle::exact {
namespace {

// New reference: the result of module.name(*args), or nullptr.
PyObject* call(const char* module, const char* name, PyObject* args) noexcept {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  PyObject* f = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  if (f == nullptr) return nullptr;
  PyObject* out = PyObject_CallObject(f, args);
  Py_DECREF(f);
  return out;
}

// The seconds of the interpreter's monotonic clock, or a negative number.
double monotonic() noexcept {
  PyObject* t = call("time", "monotonic", nullptr);
  if (t == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const double seconds = PyFloat_AsDouble(t);
  Py_DECREF(t);
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return seconds;
}

#ifndef _WIN32
// The text of a small file through the interpreter's io, or "" when it
// cannot be read.
std::string read_text(const char* path) noexcept {
  PyObject* args = Py_BuildValue("(ss)", path, "rb");
  if (args == nullptr) {
    PyErr_Clear();
    return {};
  }
  PyObject* file = call("io", "open", args);
  Py_DECREF(args);
  if (file == nullptr) {
    PyErr_Clear();
    return {};
  }
  PyObject* data = PyObject_CallMethod(file, "read", nullptr);
  PyObject* closed = PyObject_CallMethod(file, "close", nullptr);
  Py_XDECREF(closed);
  Py_DECREF(file);
  std::string text;
  if (data != nullptr && PyBytes_Check(data)) {
    text.assign(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)));
  }
  Py_XDECREF(data);
  PyErr_Clear();
  return text;
}

// The number after `key` in text such as /proc/meminfo's, or -1.
double field(const std::string& text, const char* key) noexcept {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

// An int the interpreter gives back, or -1.
double as_number(PyObject* value) noexcept {
  if (value == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const double x = PyLong_Check(value) ? PyLong_AsDouble(value) : -1;
  Py_DECREF(value);
  PyErr_Clear();
  return x;
}

// os.sysconf(name), or -1.
double sysconf(const char* name) noexcept {
  PyObject* args = Py_BuildValue("(s)", name);
  if (args == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const double x = as_number(call("os", "sysconf", args));
  Py_DECREF(args);
  return x;
}

// The room below this process's control group limit (cgroup v2), or -1.
double cgroup_room() noexcept {
  const std::string own = read_text("/proc/self/cgroup");
  const size_t at = own.find("0::");
  if (at == std::string::npos) return -1;
  std::string path = own.substr(at + 3);
  path = path.substr(0, path.find('\n'));
  // A container sees its own group at the root.
  for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
    const std::string max = read_text((dir + "/memory.max").c_str());
    if (max.empty()) continue;
    if (max.compare(0, 3, "max") == 0) return -1;
    const double current = std::strtod(read_text((dir + "/memory.current").c_str()).c_str(), nullptr);
    return std::max(0.0, std::strtod(max.c_str(), nullptr) - current);
  }
  return -1;
}

// The room below this process's address-space limit (resource.RLIMIT_AS),
// or -1 when it has none.
double address_space_room() noexcept {
  PyObject* resource = PyImport_ImportModule("resource");
  if (resource == nullptr) {
    PyErr_Clear();
    return -1;
  }
  PyObject* which = PyObject_GetAttrString(resource, "RLIMIT_AS");
  PyObject* infinity = PyObject_GetAttrString(resource, "RLIM_INFINITY");
  PyObject* limits =
      which != nullptr ? PyObject_CallMethod(resource, "getrlimit", "(O)", which) : nullptr;
  Py_DECREF(resource);
  double room = -1;
  if (limits != nullptr && infinity != nullptr && PyTuple_Check(limits) &&
      PyTuple_GET_SIZE(limits) >= 1) {
    PyObject* soft = PyTuple_GET_ITEM(limits, 0);
    if (PyObject_RichCompareBool(soft, infinity, Py_EQ) == 0) {
      const double limit = PyLong_AsDouble(soft);
      // /proc/self/statm: the pages of the address space first.
      const double pages = std::strtod(read_text("/proc/self/statm").c_str(), nullptr);
      const double page = sysconf("SC_PAGE_SIZE");
      if (limit > 0 && pages > 0 && page > 0) room = std::max(0.0, limit - pages * page);
    }
  }
  Py_XDECREF(which);
  Py_XDECREF(infinity);
  Py_XDECREF(limits);
  PyErr_Clear();
  return room;
}
#endif

// The memory available now, or 0 when it cannot be told.
double read_available() noexcept {
  double available = -1;
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    // A 32-bit process is bounded by its own address space too.
    available = static_cast<double>(std::min(status.ullAvailPhys, status.ullAvailVirtual));
  }
#else
  const double kilobytes = field(read_text("/proc/meminfo"), "MemAvailable:");
  if (kilobytes >= 0) {
    available = kilobytes * 1024;
  } else {
    const double pages = sysconf("SC_AVPHYS_PAGES"), page = sysconf("SC_PAGE_SIZE");
    if (pages >= 0 && page > 0) available = pages * page;
  }
  for (double room : {cgroup_room(), address_space_room()}) {
    if (room >= 0) available = available < 0 ? room : std::min(available, room);
  }
#endif
  return std::max(available, 0.0);
}

double g_read_at = -1;   // when it was read, by the interpreter's monotonic clock
double g_available = 0;  // what was read (guarded by the interpreter lock)

}  // namespace

uint64_t available_memory() noexcept {
  const double now = monotonic();
  if (now < 0 || g_read_at < 0 || now - g_read_at > 1.0) {
    g_available = read_available();
    g_read_at = now;
  }
  return g_available >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(g_available);
}

}  // namespace trevalle::exact
