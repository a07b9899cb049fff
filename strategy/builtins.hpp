// The builtins that the Trevalle module resolves once at start-up; a later
// replacement of a builtin by the host does not reach them.
#pragma once

#include <Python.h>

namespace trevalle {

enum class Builtin { kOpen, kReversed, kMin, kRange, kRound, kMax, kCount };

extern PyObject* g_builtins[static_cast<int>(Builtin::kCount)];

// Borrowed.
inline PyObject* builtin(Builtin which) noexcept {
  return g_builtins[static_cast<int>(which)];
}

}  // namespace trevalle
