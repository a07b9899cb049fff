// One simulated session of the stake progression, as Trevalle_Simulator,
// the estimate and the base-unit search play it (strategy/simulator.cpp).
#pragma once

#include <Python.h>

#include <cstdint>

#include "strategy/progression.hpp"
#include "strategy/signal_check.hpp"

namespace trevalle::simulator {

// What the spins of a run of sessions keep between them: the watch
// generation under which the namespace's get_dozen was last seen to be our
// own (0: not seen). It skips no lookup: it only says that the last one
// still stands.
struct Spins {
  uint64_t own_dozen_at = 0;
};

// The four arguments of a session, read once. When every one is an exact
// int (or bool) of at most progression::kTypedIntLimit in size, or an exact
// float, the session runs on the plain back-ends (hundredths, or doubles),
// with the interpreter's results to the last bit; anything else runs on the
// interpreter's objects. The plain back-ends are made here once, for all the
// sessions of an estimate, and so is what the spins keep.
struct Plan {
  PyObject* base_unit;  // all four borrowed from the caller
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;

  bool typed = false;
  progression::Doubles doubles;  // when typed
  progression::Quarters cents;   // when typed: hundredths (and quarters) if usable()

  Spins spins;  // for all the sessions of the plan
};

// Reads the arguments base_unit, initial_balance, goal, max_loss.
Plan prepare(PyObject* const args[4]) noexcept;

// Plays one session: 1 for "yes", 0 for "no". -1 with the exception set and
// the traceback entry of Trevalle_Simulator added.
int play(Plan& plan, SignalCheck& signals) noexcept;

}  // namespace trevalle::simulator
