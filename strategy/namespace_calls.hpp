// The module's own functions called through its namespace, as the
// interpreter's code calls them by name: the host may rebind any of them,
// and a rebinding takes effect from the next call on. The lookups are served
// from the watched cache (frame/watched_lookup.hpp), so a call costs no
// lookup while nothing changes. When the name still binds our own function
// object, its body runs directly, which behaves exactly like the call.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"
#include "frame/watched_lookup.hpp"
#include "strategy/functions.hpp"

namespace trevalle::calls {

// The watched lookup of each module function's name, in the order of
// `Function`.
extern frame::WatchedName g_names[static_cast<int>(Function::kCount)];

// 1 when the namespace binds our own function `which` now; 0 when it binds
// something else (then in `other`, a new reference); -1 on a failed lookup.
inline int binds_own(Function which, frame::Ref& other) noexcept {
  return g_names[static_cast<int>(which)].binds(own_function(which), other);
}

// Whether the cache says, without a lookup, that the namespace binds our own
// function `which` now. False says nothing: ask binds_own.
inline bool cached_as_own(Function which) noexcept {
  return g_names[static_cast<int>(which)].cached_as(own_function(which));
}

// New reference: the namespace's function `which` called with `args`; empty
// with the exception of the failing lookup or call set.
frame::Ref call(Function which, PyObject* const* args, size_t count) noexcept;

inline frame::Ref get_dozen(PyObject* result) noexcept {
  return call(Function::kGetDozen, &result, 1);
}
inline frame::Ref last_two_hit(PyObject* lst) noexcept {
  return call(Function::kLastTwoHit, &lst, 1);
}
inline frame::Ref read_data_from_file(PyObject* file_path) noexcept {
  return call(Function::kReadDataFromFile, &file_path, 1);
}
inline frame::Ref process_data(PyObject* data) noexcept {
  return call(Function::kProcessData, &data, 1);
}

}  // namespace trevalle::calls
