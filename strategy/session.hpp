// One simulated session of the stake progression, as the simulator, the
// estimate and the base-unit search play it.
#pragma once

#include <Python.h>

#include <cstdint>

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
// int (or bool) of at most kTypedIntLimit in size, or an exact float, the
// session runs on doubles (the typed path), with the interpreter's results
// to the last bit; anything else runs through the number protocol.
struct Plan {
  PyObject* base_unit;  // all four borrowed from the caller
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;

  bool typed = false;
  // Typed path only. The *_int flags say which values the interpreter would
  // hold as ints; they decide when a value grows too large for a double to
  // stand for the int exactly, and what the session hands over then.
  double unit = 0, initial = 0;
  bool unit_int = false, initial_int = false;
  double loss_floor = 0;  // initial_balance - max_loss
  double target = 0;      // initial_balance + goal
  double two_units = 0;   // 2 * base_unit
  double first_stake = 0; // round(2 * base_unit, 2)
  double start_balance = 0;
  long long loss_cap = 0;  // most losses with 2 * base_unit * losses in range

  // The same session counted in hundredths (see simulator.cpp), when the
  // amounts are small enough for that.
  bool cents = false;
  int64_t first_stake_cents = 0;
  int64_t start_cents = 0;
  int64_t target_cents = 0;        // balance < target exactly when below this
  int64_t first_affordable = 0;    // balance >= loss_floor + first stake from this on
  long long cents_loss_cap = 0;
};

// Ints of at most this size (2^50) keep every int the session can compute
// from them within one spin below 2^53, where doubles hold ints exactly.
constexpr double kTypedIntLimit = 1125899906842624.0;

// Reads the arguments base_unit, initial_balance, goal, max_loss.
Plan prepare(PyObject* const args[4]) noexcept;

// Plays one session: 1 for "yes", 0 for "no". -1 with the exception set and
// the traceback entry of Trevalle_Simulator added.
int play(const Plan& plan, SignalCheck& signals) noexcept;

}  // namespace trevalle::session
