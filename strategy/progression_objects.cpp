/*
 * Hands out integer constants and finds the booking mode by comparing the host's object with the
 * mode names in table order.
 */
#include "strategy/progression_objects.hpp"

#include "frame/constants.hpp"

namespace trevalle::progression {
namespace {

const frame::Constant kTwo{2LL};
const frame::Constant kThree{3LL};
// The modes' names, in the order of kModes.
#define TREVALLE_MODE_NAME(name, ...) frame::Constant{#name},
const frame::Constant kModeNames[] = {TREVALLE_MODES(TREVALLE_MODE_NAME)};
#undef TREVALLE_MODE_NAME

}  // namespace

// Borrowed, as the constant keeps its own reference.
PyObject* Objects::two() noexcept {
  return kTwo.get();
}
PyObject* Objects::three() noexcept {
  return kThree.get();
}

int Objects::mode(Where at) noexcept {
  for (int i = 1; i < kModeCount; ++i) {
    const int is = compared(money::holds(mode_, kModeNames[i].get(), Py_EQ), at);
    // A negative answer also ends the search, so no later comparison runs with an exception
    // pending.
    if (is != 0) return is < 0 ? -1 : i;
  }
  return 0;
}

}  // namespace trevalle::progression
