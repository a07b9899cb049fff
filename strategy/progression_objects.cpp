/*
 * Gives the object back-end its constant operands and its test of the mode.
 */
#include "strategy/progression_objects.hpp"

#include "frame/constants.hpp"

namespace trevalle::progression {
namespace {

const frame::Constant kTwo{2LL};
const frame::Constant kThree{3LL};
const frame::Constant kAgressive{"Agressive"};

}  // namespace

PyObject* Objects::two() noexcept {
  return kTwo.get();
}
PyObject* Objects::three() noexcept {
  return kThree.get();
}

int Objects::aggressive(Where at) noexcept {
  // A negative answer makes `compared` store `at`, the caller's line, for `failed_at()`.
  return compared(money::holds(mode_, kAgressive.get(), Py_EQ), at);
}

}  // namespace trevalle::progression
