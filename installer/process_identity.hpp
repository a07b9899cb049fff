// What tells a running process from one that is gone, and one process from
// a later one that got the same number: the files named after their process
// (our temporary files, the page lock) are judged leftovers by it.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

// 1 when no process `pid` runs on this machine, 0 when one may (or we
// cannot tell), -1 when interrupted.
int process_has_ended(PyObject* pid) noexcept;

enum class Running {
  kGone,     // no such process, or one that has ended and waits to be reaped
  kRuns,     // it runs; `start` says which process it is
  kUnknown,  // this system does not tell its start: only the number is known
};

// Whether process `pid` runs, and when it does, `start`: a str that the
// system gives this process and no later process of the same number. On
// Linux "<boot id>:<start in clock ticks since boot>" (/proc), on Windows
// "w<creation time in 100 ns since 1601>" (GetProcessTimes through ctypes);
// elsewhere (or when the system will not say) kUnknown. 0, or -1 when
// interrupted.
int process_start(PyObject* pid, Running& running, frame::Ref& start) noexcept;

}  // namespace installer
