// One live session of Trevalle_Strategy: its state and its three stages
// (set-up, betting loop, closing), each run by the module function in turn.
#pragma once

#include <Python.h>

#include <source_location>

#include "frame/ref.hpp"
#include "frame/traceback.hpp"
#include "strategy/lists.hpp"
#include "strategy/money.hpp"
#include "strategy/progression_objects.hpp"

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

  Ref start;      // wall-clock time at the start
  Ref mode;       // only "Agressive" selects the aggressive raise
  Ref max_dozen;  // the table's largest stake on one dozen
  // The progression: balance as booked (2 decimals), the total stake over
  // both dozens, the cycle start, losses in the cycle, whether raised.
  progression::State<progression::Objects> progress;
  Ref results;   // dozen history, oldest first after the first round
  Ref spins;     // statistics series: spin numbers ...
  Ref balances;  // ... and the balances at those spins
  Ref dozens;    // the two dozens backed
  Ref window;    // the statistics window, only with live_stats
  long long spin = 1;
  bool first_round = true;
  bool live_stats = false;
  bool stake_us = false;
};

// Each stage returns 0, or -1 with the exception of the failing operation
// set and the traceback entry Trevalle.Trevalle_Strategy added at the
// failing statement: the function that makes the failing operation adds it
// (`return failed();`), one whose own helper failed passes the -1 on.
inline constexpr char kEntry[] = "Trevalle_Strategy";

// -1, with the session's traceback entry at the caller's line.
inline int failed(std::source_location at = std::source_location::current()) noexcept {
  frame::add_traceback(kEntry, at.file_name(), static_cast<int>(at.line()));
  return -1;
}

// An empty Ref, with the session's traceback entry at the caller's line.
inline Ref failed_ref(std::source_location at = std::source_location::current()) noexcept {
  failed(at);
  return Ref();
}

// -1, with the session's traceback entry at the step of the progression
// that failed.
inline int failed_in(const progression::Objects& rules) noexcept {
  return failed(rules.failed_at());
}

// Start time, mode, balances, table limit, wait condition, window.
// `progress.bet_amount` must already hold the first stake.
int set_up(Session& s) noexcept;

// The betting loop, until the goal, the loss limit or the table limit.
int play(Session& s) noexcept;

// Final point, outcome, storage, report, window run.
int close(Session& s) noexcept;

using money::add;
using money::divide;
using money::holds;
using money::multiply;
using money::subtract;

// Truth of a host's answer; -1 on error (also for a failed call).
inline int truthy(const Ref& answer) noexcept {
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

using trevalle::pair_list;

// Appends the current point (spin - 1, balance) to the statistics series and,
// with the window open, draws it with the current stake. 0 or -1.
int record_point(Session& s) noexcept;

}  // namespace trevalle::live
