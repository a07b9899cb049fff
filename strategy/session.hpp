// One simulated session of the stake progression, as the simulator, the
// estimate and the base-unit search play it.
#pragma once

#include <Python.h>

#include "strategy/progression.hpp"

namespace trevalle::session {

// Counts spins and sessions between two looks for a pending signal, so that
// Ctrl+C stops a long run even with a wheel that never runs interpreter code.
// Such a wheel never lets the interpreter's loop hand the lock to another
// thread either (the host's user interface among them), so every so often
// the lock is offered to them. Not at every look: a thread waiting for the
// lock asks for it only after a whole switch interval (5 ms) without any
// hand-over, and a lock released and retaken more often than that would keep
// it from ever asking.
class SignalCheck {
 public:
  // 0, or -1 with the exception a signal handler raised (KeyboardInterrupt).
  int tick() noexcept {
    if (--left_ > 0) return 0;
    left_ = kEvery;
    if (--offers_left_ == 0) {
      offers_left_ = kOfferEvery;
      Py_BEGIN_ALLOW_THREADS
      Py_END_ALLOW_THREADS
    }
    return PyErr_CheckSignals();
  }

 private:
  static constexpr int kEvery = 2048;      // some 0.1 ms of the fastest wheel
  static constexpr int kOfferEvery = 128;  // some 10 ms of the fastest wheel
  int left_ = kEvery;
  int offers_left_ = kOfferEvery;
};

// The four arguments of a session, read once. When every one is an exact
// int (or bool) of at most progression::kTypedIntLimit in size, or an exact
// float, the session runs on the plain back-ends (hundredths, or doubles),
// with the interpreter's results to the last bit; anything else runs on the
// interpreter's objects.
struct Plan {
  PyObject* base_unit;  // all four borrowed from the caller
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;

  bool typed = false;
  progression::Doubles doubles;   // when typed
  progression::Hundredths cents;  // when typed and cents.usable()
};

// Reads the arguments base_unit, initial_balance, goal, max_loss.
Plan prepare(PyObject* const args[4]) noexcept;

// Plays one session: 1 for "yes", 0 for "no". -1 with the exception set and
// the traceback entry of Trevalle_Simulator added.
int play(const Plan& plan, SignalCheck& signals) noexcept;

}  // namespace trevalle::session
