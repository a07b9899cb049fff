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
// module.name(*args) (args may be null), or a null Ref with the exception
// cleared: every reading here is optional.
Ref call(const char* module, const char* name, PyObject* args) noexcept {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  Ref f = m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
  Ref out = f ? Ref::steal(PyObject_CallObject(f.get(), args)) : Ref();
  if (!out) PyErr_Clear();
  return out;
}

// A number the interpreter gave back, or -1.
double number_of(const Ref& value) noexcept {
  if (!value || !(PyLong_Check(value.get()) || PyFloat_Check(value.get()))) return -1;
  const double x = PyFloat_AsDouble(value.get());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return x;
}

// The bytes of a small file, read through the interpreter's io, or "".
std::string read_text(const char* path) noexcept {
  Ref args = Ref::steal(Py_BuildValue("(ss)", path, "rb"));
  if (!args) {
    PyErr_Clear();
    return {};
  }
  Ref file = call("io", "open", args.get());
  if (!file) return {};
  Ref data = Ref::steal(PyObject_CallMethod(file.get(), "read", nullptr));
  Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
  std::string text;
  if (data && PyBytes_Check(data.get())) {
    text.assign(PyBytes_AS_STRING(data.get()), static_cast<size_t>(PyBytes_GET_SIZE(data.get())));
  }
  PyErr_Clear();
  return text;
}

// The number after `key` in a text such as /proc/meminfo's, or -1.
double field(const std::string& text, const char* key) noexcept {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

// os.sysconf(name), or -1.
double sysconf(const char* name) noexcept {
  Ref args = Ref::steal(Py_BuildValue("(s)", name));
  if (!args) {
    PyErr_Clear();
    return -1;
  }
  return number_of(call("os", "sysconf", args.get()));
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
    const std::string current = read_text((dir + "/memory.current").c_str());
    return std::max(0.0, std::strtod(max.c_str(), nullptr) - std::strtod(current.c_str(), nullptr));
  }
  return -1;
}

// The room below this process's address-space limit (resource.RLIMIT_AS),
// or -1 when it has none.
double address_space_room() noexcept {
  Ref resource = Ref::steal(PyImport_ImportModule("resource"));
  if (!resource) {
    PyErr_Clear();
    return -1;
  }
  Ref which = Ref::steal(PyObject_GetAttrString(resource.get(), "RLIMIT_AS"));
  Ref infinity = Ref::steal(PyObject_GetAttrString(resource.get(), "RLIM_INFINITY"));
  Ref limits =
      which ? Ref::steal(PyObject_CallMethod(resource.get(), "getrlimit", "(O)", which.get()))
            : Ref();
  double room = -1;
  if (limits && infinity && PyTuple_Check(limits.get()) && PyTuple_GET_SIZE(limits.get()) >= 1) {
    Ref soft = Ref::borrow(PyTuple_GET_ITEM(limits.get(), 0));
    if (PyObject_RichCompareBool(soft.get(), infinity.get(), Py_EQ) == 0) {
      const double limit = number_of(soft);
      // /proc/self/statm: the pages of the address space first.
      const double pages = std::strtod(read_text("/proc/self/statm").c_str(), nullptr);
      const double page = sysconf("SC_PAGE_SIZE");
      if (limit > 0 && pages > 0 && page > 0) room = std::max(0.0, limit - pages * page);
    }
  }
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

// The last reading (guarded by the interpreter lock), or -1 before the first.
double g_available = -1;

}  // namespace

uint64_t available_memory(bool fresh) noexcept {
  if (fresh || g_available < 0) g_available = read_available();
  return g_available >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(g_available);
}

}  // namespace trevalle::exact
