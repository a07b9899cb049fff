// Looks for Ctrl+C, and lets other threads run, during long simulations.
#pragma once

#include <Python.h>

#include <algorithm>

#include "frame/ref.hpp"

namespace trevalle {

// Counts spins and sessions between two looks for a pending signal, so that
// Ctrl+C stops a long run even with a wheel that never runs interpreter code.
// Such a wheel never lets the interpreter's loop hand the lock to another
// thread either (the host's user interface among them), so the lock is
// offered to them on the clock, not on a count of spins.
//
// A thread waiting for the lock asks the holder to hand it over only after a
// whole switch interval (sys.getswitchinterval(), 5 ms by default) in which
// the lock did not change hands; each release wakes it and starts that
// interval again, even when the releasing thread takes the lock straight
// back. Releasing more often than that keeps the waiter from ever asking,
// and it hardly ever gets the lock. Once it has asked, a release hands the
// lock over for sure: the releasing thread waits until the other one holds
// it, and gets it back when it asks in turn, one switch interval later.
// So the lock is offered once twice the switch interval has passed since
// this thread last took it, by when a waiter has asked even if it woke up a
// little late. Where the system ends timed waits later still (a coarse timer
// tick), an offer finds nobody asking; each such offer doubles the time to
// the next one (up to 8 intervals) and each hand-over halves it again.
class SignalCheck {
 public:
  // 0, or -1 with the exception a signal handler raised (KeyboardInterrupt),
  // or the one reading the clock raised.
  int tick() noexcept {
    if (--left_ > 0) return 0;
    left_ = kEvery;
    if (offer_when_due() < 0) return -1;
    return PyErr_CheckSignals();
  }

 private:
  static constexpr int kEvery = 2048;  // some 30 us of the fastest wheel

  // The interpreter's finest monotonic clock (time.perf_counter), in
  // seconds, into `now`: 0, or -1.
  int read_clock(double* now) noexcept {
    frame::Ref seconds = frame::Ref::steal(PyObject_CallNoArgs(clock_.get()));
    if (!seconds) return -1;
    *now = PyFloat_AsDouble(seconds.get());
    return *now == -1.0 && PyErr_Occurred() ? -1 : 0;
  }

  // The clock and the switch interval, read at the first look: 0, or -1.
  int start() noexcept {
    frame::Ref time = frame::Ref::steal(PyImport_ImportModule("time"));
    if (!time) return -1;
    clock_ = frame::Ref::steal(PyObject_GetAttrString(time.get(), "perf_counter"));
    if (!clock_) return -1;
    double interval = 0.005;
    frame::Ref get_interval = frame::Ref::borrow(PySys_GetObject("getswitchinterval"));
    if (get_interval) {
      frame::Ref seconds = frame::Ref::steal(PyObject_CallNoArgs(get_interval.get()));
      if (!seconds) return -1;
      interval = PyFloat_AsDouble(seconds.get());
      if (interval == -1.0 && PyErr_Occurred()) return -1;
    }
    interval_ = interval;
    period_ = 2 * interval;
    double now;
    if (read_clock(&now) < 0) return -1;
    due_ = now + period_;
    return 0;
  }

  // Offers the lock when it is due: 0, or -1.
  int offer_when_due() noexcept {
    if (!clock_) return start();
    double now;
    if (read_clock(&now) < 0) return -1;
    if (now < due_) return 0;
    const double offered = now;
    PyEval_RestoreThread(PyEval_SaveThread());
    if (read_clock(&now) < 0) return -1;
    // A thread that took the lock keeps it for a switch interval unless it
    // stops on its own; a quick return means nobody took it.
    const bool handed_over = now - offered >= interval_ / 2;
    period_ =
        handed_over ? std::max(period_ / 2, 2 * interval_) : std::min(period_ * 2, 8 * interval_);
    due_ = now + period_;
    return 0;
  }

  int left_ = kEvery;
  frame::Ref clock_;
  double interval_ = 0;  // the switch interval, in seconds
  double period_ = 0;    // between the lock's offers
  double due_ = 0;
};

}  // namespace trevalle
