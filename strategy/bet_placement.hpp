// Placing one stake on two dozens through the host's click functions.
#pragma once

#include <Python.h>

namespace trevalle {

// What one placement needs; all borrowed from the live session.
struct StakeOrder {
  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* version;
  PyObject* balance;          // before this stake is booked
  PyObject* initial_balance;  // the argument as passed
  PyObject* bet_amount;       // total over both dozens, half on each
  PyObject* first_dozen;      // clicked first
  PyObject* second_dozen;
  bool stake_us;  // that casino needs a pause before each double press
};

// Has the host plan the clicks (`optimize_bet_placement`, and for "Old way"
// `find_best_combination`) and makes them, with the table's pauses. The plan
// is walked as the clicks are made: a malformed plan raises where the walk
// reaches the fault, and the clicks made before it stay on the table.
// 0, or -1 with an exception set and the live session's traceback entry
// added at the failing statement.
int place_stake(const StakeOrder& order) noexcept;

}  // namespace trevalle
