/*
 * Dispatches calls by function row: `binds_own` decides between running our own C body directly
 * and a vectorcall on whatever object the host bound instead.
 */
#include "strategy/namespace_calls.hpp"

#include "frame/constants.hpp"
#include "frame/watched_lookup.hpp"

namespace trevalle::calls {
namespace {

using frame::Constant;
using frame::Ref;
using frame::WatchedName;

// The name of each function, by its row.
#define TREVALLE_NAME(id, name, ...) Constant{#name},
const Constant kNames[] = {TREVALLE_FUNCTIONS(TREVALLE_NAME)};
#undef TREVALLE_NAME

}  // namespace

#define TREVALLE_WATCHED(id, ...) WatchedName{kNames[static_cast<int>(Function::id)]},
// Must stay below `kNames`: initialisation within a file follows definition order, and each entry
// reads its name there.
WatchedName g_names[] = {TREVALLE_FUNCTIONS(TREVALLE_WATCHED)};
#undef TREVALLE_WATCHED

Ref call(Function which, PyObject* const* args, size_t count) noexcept {
  Ref other;
  const int own = binds_own(which, other);
  if (own < 0) return other;
  if (own) {
    const PyMethodDef& def = function_def(which);
    // A METH_O body takes its argument bare, so `count` is ignored and `args` must hold one.
    if (def.ml_flags & METH_O) return Ref::steal(def.ml_meth(nullptr, args[0]));
    using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    // Rows without METH_O must be METH_FASTCALL | METH_KEYWORDS, the signature `ml_meth` is cast
    // back to.
    auto fast = reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)()>(def.ml_meth));
    return Ref::steal(fast(nullptr, args, static_cast<Py_ssize_t>(count), nullptr));
  }
  // `other` owns a reference, so the callee survives even if it rebinds its own name.
  return Ref::steal(PyObject_Vectorcall(other.get(), args, count, nullptr));
}

}  // namespace trevalle::calls
