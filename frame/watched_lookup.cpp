#include "frame/watched_lookup.hpp"

#include "frame/module_frame.hpp"

namespace frame {

// Starts at 1 so that a cache entry's 0 never counts as current.
uint64_t g_watch_generation = 1;

namespace {

// -2: not registered yet; -1: the interpreter had no watcher slot left, so
// nothing is ever cached.
int g_watcher = -2;

// Runs before every change to a watched dict (and at its deallocation). It
// only drops the caches: no Python code, no failure.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_watch_generation;
  return 0;
}

// Starts watching `dict`. True when changes to it will reach on_dict_event.
bool watch(PyObject* dict) noexcept {
  if (g_watcher == -2) {
    g_watcher = PyDict_AddWatcher(on_dict_event);
    if (g_watcher < 0) {
      PyErr_Clear();
      g_watcher = -1;
    }
  }
  if (g_watcher < 0) return false;
  if (PyDict_Watch(g_watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

}  // namespace

Ref WatchedName::refresh() noexcept {
  generation_ = 0;
  PyObject* namespace_dict = globals();
  // The number is read before the lookup: a change made while it runs (a
  // key's __eq__ can run Python code) leaves the entry already stale.
  const uint64_t before = g_watch_generation;
  if (namespace_dict != nullptr && watch(namespace_dict)) {
    PyObject* found = PyDict_GetItemWithError(namespace_dict, name_.get());  // borrowed
    if (found != nullptr) {
      cached_ = found;
      generation_ = before;
      return Ref::borrow(found);
    }
    if (PyErr_Occurred()) return Ref();
  }
  return lookup(name_.get());
}

Ref WatchedAttr::refresh() noexcept {
  generation_ = 0;
  const uint64_t before = g_watch_generation;
  Ref owner = owner_.get();
  if (!owner) return owner;
  // The module binding itself must be cached (found in the watched namespace)
  // and unchanged since `before`, or a rebinding could go unnoticed.
  const bool owner_cached = owner_.cached() && before == g_watch_generation;
  if (owner_cached && PyModule_CheckExact(owner.get())) {
    if (attr_on_module_type_ < 0) {
      // A name the module type itself defines (a dunder) is found on the type
      // before the module's dict; such names are never cached.
      Ref on_type =
          Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyModule_Type), attr_.get()));
      if (!on_type) PyErr_Clear();
      attr_on_module_type_ = on_type ? 1 : 0;
    }
    PyObject* module_dict = PyModule_GetDict(owner.get());  // borrowed
    if (attr_on_module_type_ == 0 && module_dict != nullptr && watch(module_dict)) {
      PyObject* found = PyDict_GetItemWithError(module_dict, attr_.get());  // borrowed
      if (found != nullptr) {
        if (before == g_watch_generation) {
          module_ = owner.get();
          cached_ = found;
          generation_ = before;
        }
        return Ref::borrow(found);
      }
      if (PyErr_Occurred()) return Ref();
    }
  }
  return Ref::steal(PyObject_GetAttr(owner.get(), attr_.get()));
}

}  // namespace frame
