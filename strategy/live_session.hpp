// One live session of Trevalle_Strategy: its state and its three stages
// (set-up, betting loop, closing), each run by the module function in turn.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace trevalle::live {

using frame::Ref;

// The session's arguments (borrowed from the call) and the state that the
// stages carry from one to the next. Money fields hold whatever number kind
// the host passed until arithmetic of the number protocol changes it.
struct Session {
  PyObject* casino = nullptr;
  PyObject* table = nullptr;
  PyObject* currency = nullptr;
  PyObject* base_unit = nullptr;
  PyObject* initial_balance = nullptr;
  PyObject* goal = nullptr;
  PyObject* max_loss = nullptr;
  PyObject* number = nullptr;
  PyObject* to_addr = nullptr;
  PyObject* version = nullptr;
  PyObject* live_stats_arg = nullptr;

  Ref start;              // wall-clock time at the start
  Ref mode;               // only "Agressive" selects the aggressive raise
  Ref balance;            // as booked, 2 decimals
  Ref initial_balance_1;  // start balance of the current cycle
  Ref max_dozen;          // the table's largest stake on one dozen
  Ref bet_amount;         // total stake over both dozens
  Ref results;            // dozen history, oldest first after the first round
  Ref spins;              // statistics series: spin numbers ...
  Ref balances;           // ... and the balances at those spins
  Ref dozens;             // the two dozens backed
  Ref window;             // the statistics window, only with live_stats
  long long losses = 0;   // losing spins in the current cycle
  long long spin = 1;
  bool increased = false;  // stake raised since the last loss
  bool first_round = true;
  bool live_stats = false;
  bool stake_us = false;
};

// Each stage returns 0, or -1 with the exception of the failing operation
// set (no traceback entry; the module function adds it).

// Start time, mode, balances, table limit, wait condition, window.
// `bet_amount` must already hold the first stake.
int set_up(Session& s) noexcept;

// The betting loop, until the goal, the loss limit or the table limit.
int play(Session& s) noexcept;

// Final point, outcome, storage, report, window run.
int close(Session& s) noexcept;

// Small wrappers over the number protocol; each gives a new reference or an
// empty Ref with the exception set.
inline Ref add(PyObject* a, PyObject* b) noexcept { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) noexcept {
  return Ref::steal(PyNumber_Subtract(a, b));
}
inline Ref multiply(PyObject* a, PyObject* b) noexcept {
  return Ref::steal(PyNumber_Multiply(a, b));
}
inline Ref divide(PyObject* a, PyObject* b) noexcept {
  return Ref::steal(PyNumber_TrueDivide(a, b));
}

// Truth of `a <op> b` as an `if` sees it (no identity shortcut, unlike
// PyObject_RichCompareBool); -1 on error.
inline int holds(PyObject* a, PyObject* b, int op) noexcept {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Truth of a host's answer; -1 on error (also for a failed call).
inline int truthy(const Ref& answer) noexcept {
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// New reference: the list [a, b].
Ref pair_list(PyObject* a, PyObject* b) noexcept;

}  // namespace trevalle::live
