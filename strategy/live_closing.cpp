// Closing a live session: the last statistics point, the outcome, the
// session record stored through the host, the e-mail report and the run of
// the statistics window.
#include <iterator>

#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"

// The report's sender when the deployment sets none (the build normally
// passes one; see CMakeLists.txt).
#ifndef TREVALLE_FROM_ADDR
#define TREVALLE_FROM_ADDR "trevalle-reports@localhost"
#endif

namespace trevalle::live {
namespace {

using frame::Constant;

const Constant kStrategyTitle{"Trevalle"};
const Constant kWon{"Won"};
const Constant kLost{"Lost"};
const Constant kTableLimit{"Table Limit"};
const Constant kTied{"Tied"};
const Constant kDatetime{"datetime"};
const Constant kNow{"now"};
const Constant kStrftime{"strftime"};
const Constant kDateFormat{"%d/%m/%Y"};
const Constant kOs{"os"};
const Constant kEnviron{"environ"};
const Constant kGet{"get"};
const Constant kFromAddrVariable{"TREVALLE_FROM_ADDR"};
const Constant kBuiltFromAddr{TREVALLE_FROM_ADDR};
const Constant kTwo{2LL};

// The outcome word in `word` (borrowed). 0 or -1.
int outcome(Session& s, PyObject*& word) noexcept {
  Ref target = add(s.initial_balance, s.goal);
  if (!target) return failed();
  const int won = holds(s.progress.balance.get(), target.get(), Py_GE);
  if (won < 0) return failed();
  if (won) {
    word = kWon.get();
    return 0;
  }

  Ref floor = subtract(s.initial_balance, s.max_loss);
  if (!floor) return failed();
  Ref stake = money::round2(s.progress.bet_amount.get());
  if (!stake) return failed();
  Ref floor_with_stake = add(floor.get(), stake.get());
  if (!floor_with_stake) return failed();
  const int below = holds(s.progress.balance.get(), floor_with_stake.get(), Py_LT);
  if (below < 0) return failed();
  if (below) {
    const int moved = holds(s.progress.balance.get(), s.initial_balance, Py_NE);
    if (moved < 0) return failed();
    if (moved) {
      word = kLost.get();
      return 0;
    }
  }

  // Whole units here, halves to even, unlike the loop test's 2 decimals:
  // a half-stake of 100.4 against a limit of 100 is no table limit.
  Ref half = divide(s.progress.bet_amount.get(), kTwo.get());
  if (!half) return failed();
  Ref half_whole = money::round_whole(half.get());
  if (!half_whole) return failed();
  const int over = holds(half_whole.get(), s.max_dozen.get(), Py_GT);
  if (over < 0) return failed();
  word = over ? kTableLimit.get() : kTied.get();
  return 0;
}

// New reference: the host's duration value for the session so far, from
// whole seconds truncated toward zero.
Ref duration(Session& s) noexcept {
  Ref end = host::now();
  if (!end) return failed_ref();
  Ref elapsed = subtract(end.get(), s.start.get());
  if (!elapsed) return failed_ref();
  Ref seconds = Ref::steal(PyNumber_Long(elapsed.get()));
  if (!seconds) return failed_ref();
  Ref formatted = host::format_time(seconds.get());
  if (!formatted) return failed_ref();
  return formatted;
}

// New reference: today's date as "05/03/2024", from the namespace's datetime.
Ref today() noexcept {
  Ref now = frame::lookup_attr(kDatetime.get(), kNow.get());
  if (!now) return failed_ref();
  Ref moment = Ref::steal(PyObject_CallNoArgs(now.get()));
  if (!moment) return failed_ref();
  Ref date =
      Ref::steal(PyObject_CallMethodOneArg(moment.get(), kStrftime.get(), kDateFormat.get()));
  if (!date) return failed_ref();
  return date;
}

// New reference: the report's sender, TREVALLE_FROM_ADDR from the
// environment when set and not empty, else the address the build was given.
Ref sender_address() noexcept {
  Ref environment = frame::lookup_attr(kOs.get(), kEnviron.get());
  if (!environment) return failed_ref();
  Ref configured =
      Ref::steal(PyObject_CallMethodOneArg(environment.get(), kGet.get(), kFromAddrVariable.get()));
  if (!configured) return failed_ref();
  const int set = PyObject_IsTrue(configured.get());
  if (set < 0) return failed_ref();
  return set ? std::move(configured) : Ref::borrow(kBuiltFromAddr.get());
}

}  // namespace

int close(Session& s) noexcept {
  if (record_point(s) < 0) return -1;
  PyObject* result = nullptr;
  if (outcome(s, result) < 0) return -1;
  Ref total_time = duration(s);
  if (!total_time) return -1;
  Ref date = today();
  if (!date) return -1;

  if (!host::save_balance(s.spins.get())) return failed();
  if (!host::save_balance(s.balances.get())) return failed();

  PyObject* const fields[] = {date.get(),        s.casino, kStrategyTitle.get(),     s.base_unit,
                              s.initial_balance, s.goal,   s.progress.balance.get(), result,
                              total_time.get()};
  Ref record = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(fields))));
  if (!record) return failed();
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(fields)); ++i) {
    PyList_SET_ITEM(record.get(), i, Py_NewRef(fields[i]));  // steals
  }
  if (!host::save_data(record.get())) return failed();

  Ref from_addr = sender_address();
  if (!from_addr) return -1;
  PyObject* const report[11] = {
      s.casino,   s.table,          s.to_addr,           result,
      s.currency, s.base_unit,      s.initial_balance,   s.progress.balance.get(),
      s.goal,     total_time.get(), kStrategyTitle.get()};
  if (!host::send_email(report, from_addr.get())) return failed();

  if (s.live_stats && !host::run(s.window.get())) return failed();
  return 0;
}

}  // namespace trevalle::live
