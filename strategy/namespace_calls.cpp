/*
 * Calls the module's functions through their names in the namespace, so a name rebound from Python
 * takes effect here too. While a name still means the module's own function, `call` goes straight
 * to the C code in the method table; otherwise it calls the bound object.
 */
#include "strategy/namespace_calls.hpp"

#include <iterator>

#include "frame/constants.hpp"
#include "frame/watched_lookup.hpp"

namespace trevalle::calls {
namespace {

using frame::Constant;
using frame::Ref;
using frame::WatchedName;

// In the order of `Function`.
const Constant kNames[] = {
    Constant{"read_data_from_file"}, Constant{"process_data"},
    Constant{"get_dozen"},           Constant{"last_two_hit"},
    Constant{"first_two_dozens"},    Constant{"FTW_Dozens"},
    Constant{"Trevalle_Strategy"},   Constant{"Trevalle_Simulator"},
    Constant{"Trevalle_Percentage"}, Constant{"Trevalle_Optimal_Base_Unit"},
};
// Checks the count only; the order must be kept by hand.
static_assert(std::size(kNames) == static_cast<size_t>(Function::kCount));

}  // namespace

WatchedName g_names[] = {
    WatchedName{kNames[0]}, WatchedName{kNames[1]}, WatchedName{kNames[2]}, WatchedName{kNames[3]},
    WatchedName{kNames[4]}, WatchedName{kNames[5]}, WatchedName{kNames[6]}, WatchedName{kNames[7]},
    WatchedName{kNames[8]}, WatchedName{kNames[9]},
};
static_assert(std::size(g_names) == std::size(kNames));

Ref call(Function which, PyObject* const* args, size_t count) noexcept {
  Ref other;
  const int own = binds_own(which, other);
  if (own < 0) return other;
  if (own) {
    const PyMethodDef& def = function_def(which);
    // A one-argument function gets `args[0]` and `count` is not looked at, so `args` must hold at
    // least one item.
    if (def.ml_flags & METH_O) return Ref::steal(def.ml_meth(nullptr, args[0]));
    using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    // Every other row of the table takes four parameters, though `ml_meth` is declared with two;
    // it must be cast back to its real type before the call.
    auto fast = reinterpret_cast<FastWithKeywords>(reinterpret_cast<void (*)()>(def.ml_meth));
    return Ref::steal(fast(nullptr, args, static_cast<Py_ssize_t>(count), nullptr));
  }
  return Ref::steal(PyObject_Vectorcall(other.get(), args, count, nullptr));
}

}  // namespace trevalle::calls
