// The builtins that the Trevalle module resolves once at start-up; a later
// replacement of a builtin by the host does not reach them.
#pragma once

#include <Python.h>

#include "frame/function_rows.hpp"

// X(enumerator, name)
#define TREVALLE_BUILTINS(X) \
  X(kOpen, open) X(kReversed, reversed) X(kMin, min) X(kRange, range) X(kRound, round) X(kMax, max)

namespace trevalle {

FRAME_ROWS_ENUM(Builtin, TREVALLE_BUILTINS);

extern frame::Slots<Builtin> g_builtins;

// Borrowed.
inline PyObject* builtin(Builtin which) noexcept {
  return g_builtins[which];
}

}  // namespace trevalle
