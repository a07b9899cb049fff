// Looks for Ctrl+C, and lets other threads run, during long simulations.
#pragma once

#include <Python.h>

namespace trevalle {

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

}  // namespace trevalle
