// The win-probability estimate behind Trevalle_Percentage, also run silently
// by the base-unit search.
#pragma once

#include <Python.h>

#include "strategy/simulator.hpp"

namespace trevalle::estimate {

// Plays 10000 sessions of the namespace's Trevalle_Simulator with the four
// arguments (base_unit, initial_balance, goal, max_loss) and writes the share
// of "yes" answers, in percent, to `percent`. Prints nothing. `signals` is
// the caller's, so that a search of many estimates counts on across them.
// 0, or -1 with the exception of the failing session or lookup set and the
// traceback entry of the module function `entry` added where it failed.
int run(const char* entry, PyObject* const args[4], double* percent, SignalCheck& signals) noexcept;

}  // namespace trevalle::estimate
