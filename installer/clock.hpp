// The interpreter's clocks and sleep, which releases the interpreter lock
// and lets Ctrl+C through. `time` is imported by start(), so that an install
// that never waits asks nothing of it.
#pragma once

#include <Python.h>

#include "frame/constants.hpp"
#include "frame/ref.hpp"
#include "installer/os_calls.hpp"

namespace installer {

inline const frame::Constant kMonotonic{"monotonic"};
inline const frame::Constant kTimeNs{"time_ns"};
inline const frame::Constant kSleep{"sleep"};

class Clock {
 public:
  int start() noexcept {
    time_ = frame::Ref::steal(PyImport_ImportModule("time"));
    return time_ ? 0 : -1;
  }
  // Seconds on the monotonic clock; -1 with an exception set.
  double now() const noexcept {
    frame::Ref seconds = call_method(time_.get(), kMonotonic);
    if (!seconds) return -1;
    return PyFloat_AsDouble(seconds.get());
  }
  // Nanoseconds since the epoch; -1 with an exception set.
  long long wall_ns() const noexcept {
    frame::Ref ns = call_method(time_.get(), kTimeNs);
    if (!ns) return -1;
    return PyLong_AsLongLong(ns.get());
  }
  int sleep(double seconds) const noexcept {
    frame::Ref pause = frame::Ref::steal(PyFloat_FromDouble(seconds));
    if (!pause) return -1;
    frame::Ref slept =
        frame::Ref::steal(PyObject_CallMethodOneArg(time_.get(), kSleep.get(), pause.get()));
    return slept ? 0 : -1;
  }

 private:
  frame::Ref time_;
};

}  // namespace installer
