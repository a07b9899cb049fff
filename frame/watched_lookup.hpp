// Module-level names and module attributes looked up at each use, served
// from a cache that the interpreter's dict watchers drop before any change
// to a dict the cached value came from. A rebinding therefore takes effect
// from the very next lookup, exactly as an uncached lookup would see it.
#pragma once

#include <Python.h>

#include <cstdint>

#include "frame/constants.hpp"
#include "frame/ref.hpp"

namespace frame {

// Bumped by the watcher before any change to any watched dict; a cached
// value is good while the number it was taken under is still current.
extern uint64_t g_watch_generation;

// A module-level name: the namespace, then the builtins (as frame::lookup).
// Only a value found in the namespace itself is cached; one found in the
// builtins is looked up again at every use.
class WatchedName {
 public:
  explicit WatchedName(const Constant& name) noexcept : name_(name) {}
  WatchedName(const WatchedName&) = delete;
  WatchedName& operator=(const WatchedName&) = delete;

  // New reference: what frame::lookup(name) gives now.
  Ref get() noexcept {
    if (generation_ == g_watch_generation) return Ref::borrow(cached_);
    return refresh();
  }

  // Whether the last get() was served from (or refilled) the cache.
  bool cached() const noexcept { return generation_ == g_watch_generation; }

  // Whether the cache says, without a lookup, that the name binds exactly
  // `candidate` now. False says nothing: ask get().
  bool cached_as(PyObject* candidate) const noexcept {
    return generation_ == g_watch_generation && cached_ == candidate;
  }

  // Whether the name binds exactly `own` now: 1 when it does, 0 when it binds
  // something else (then in `other`, a new reference), -1 on a failed lookup.
  // The cached answer costs no lookup, which keeps a hot loop that calls one
  // of our own functions through the namespace as cheap as a direct call.
  int binds(PyObject* own, Ref& other) noexcept {
    if (cached_as(own)) return 1;
    other = get();
    if (!other) return -1;
    if (other.get() == own) {
      other.reset();
      return 1;
    }
    return 0;
  }

 private:
  Ref refresh() noexcept;
  const Constant& name_;
  PyObject* cached_ = nullptr;  // borrowed: the watched namespace holds it
  uint64_t generation_ = 0;     // 0: nothing cached
};

// `module.attr` where `module` is a module-level name. Cached only while
// that name is cached and binds exactly a module (whose attribute lookup is
// a plain lookup in its own dict, which is then watched too); anything else
// is looked up the ordinary way at every use.
class WatchedAttr {
 public:
  WatchedAttr(const Constant& name, const Constant& attr) noexcept : owner_(name), attr_(attr) {}
  WatchedAttr(const WatchedAttr&) = delete;
  WatchedAttr& operator=(const WatchedAttr&) = delete;

  // New reference: what frame::lookup_attr(name, attr) gives now.
  Ref get() noexcept {
    // A module's class may be reassigned (to a subclass with a property of
    // that name, say) without any change to a dict: hence the type test.
    if (generation_ == g_watch_generation && Py_IS_TYPE(module_, &PyModule_Type)) {
      return Ref::borrow(cached_);
    }
    return refresh();
  }

 private:
  Ref refresh() noexcept;
  WatchedName owner_;
  const Constant& attr_;
  PyObject* module_ = nullptr;  // borrowed: the watched namespace holds it
  PyObject* cached_ = nullptr;  // borrowed: the watched module dict holds it
  uint64_t generation_ = 0;
  int attr_on_module_type_ = -1;  // -1 not known yet
};

}  // namespace frame
