// The betting loop of a live session: each pass bets when the host accepts
// bets, then waits for the spin's result and books it, moving the stake by
// the cycle progression (strategy/progression.hpp, its live rules).
#include <initializer_list>

#include "frame/constants.hpp"
#include "strategy/bet_placement.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"
#include "strategy/progression.hpp"
#include "strategy/progression_objects.hpp"

namespace trevalle::live {
namespace {

using frame::Constant;
using progression::kLive;
using progression::Objects;

const Constant kStakeUs{"Stake_us"};
const Constant kStrategyTitle{"Trevalle"};
const Constant kGetDozen{"get_dozen"};
const Constant kLastTwoHit{"last_two_hit"};
const Constant kOne{1LL};
const Constant kTwo{2LL};
const Constant kThree{3LL};
const Constant kHistoryPause{0.5};
const Constant kResultPause{1LL};

constexpr long kHistoryReads = 13;

// New reference: get_dozen(result) through the namespace.
Ref dozen_of_result(PyObject* result) noexcept {
  return call_module_function(kGetDozen, Function::kGetDozen, &result, 1);
}

// New reference: last_two_hit(results) through the namespace.
Ref last_two(PyObject* results) noexcept {
  return call_module_function(kLastTwoHit, Function::kLastTwoHit, &results, 1);
}

// Reads result `k` (1 is the latest) and appends its dozen to the history.
int read_into_history(Session& s, PyObject* k) noexcept {
  Ref result = host::result_check(s.casino, s.table, k);
  if (!result) return -1;
  Ref dozen = dozen_of_result(result.get());
  if (!dozen) return -1;
  return PyList_Append(s.results.get(), dozen.get());
}

// New reference: the two dozens to back from `hit`, a last_two_hit answer:
// its two items; with one dozen n, n and the lowest other dozen; with none,
// dozens 1 and 3.
Ref pair_or_fallback(PyObject* hit) noexcept {
  const Py_ssize_t size = PyObject_Size(hit);
  if (size < 0) return Ref();
  if (size == 2) {
    Ref n = Ref::steal(PySequence_GetItem(hit, 0));
    if (!n) return n;
    Ref m = Ref::steal(PySequence_GetItem(hit, 1));
    if (!m) return m;
    return pair_list(n.get(), m.get());
  }
  if (size == 1) {
    Ref n = Ref::steal(PySequence_GetItem(hit, 0));
    if (!n) return n;
    for (const Constant* other : {&kOne, &kTwo, &kThree}) {
      const int same = holds(n.get(), other->get(), Py_EQ);
      if (same < 0) return Ref();
      if (!same) return pair_list(n.get(), other->get());
    }
  }
  return pair_list(kOne.get(), kThree.get());
}

// The first round on "Stake_us": one result per pass, until the history
// holds two different dozens.
int first_round_one_read(Session& s) noexcept {
  if (read_into_history(s, kOne.get()) < 0) return -1;
  Ref hit = last_two(s.results.get());
  if (!hit) return -1;
  const Py_ssize_t size = PyObject_Size(hit.get());
  if (size < 0) return -1;
  if (size != 2) return 0;
  s.dozens = pair_or_fallback(hit.get());
  if (!s.dozens) return -1;
  s.first_round = false;
  return 0;
}

// The first round elsewhere: up to 13 results back from the latest, until
// two different dozens have come up; always ends the first round.
int first_round_history(Session& s) noexcept {
  for (long k = 1; k <= kHistoryReads; ++k) {
    if (!host::sleep(kHistoryPause.get())) return -1;
    Ref counter = Ref::steal(PyLong_FromLong(k));
    if (!counter) return -1;
    if (read_into_history(s, counter.get()) < 0) return -1;
    Ref hit = last_two(s.results.get());
    if (!hit) return -1;
    const Py_ssize_t size = PyObject_Size(hit.get());
    if (size < 0) return -1;
    if (size == 2) break;
  }
  Ref hit = last_two(s.results.get());
  if (!hit) return -1;
  s.dozens = pair_or_fallback(hit.get());
  if (!s.dozens) return -1;
  // The reads ran from the latest result backwards; the history runs
  // oldest first from here on.
  if (PyList_Reverse(s.results.get()) < 0) return -1;
  s.first_round = false;
  return 0;
}

// Sets `dozens` for this betting step, or leaves `first_round` true when
// no stake can be chosen yet.
int choose_dozens(Session& s) noexcept {
  if (s.first_round) return s.stake_us ? first_round_one_read(s) : first_round_history(s);
  Ref hit = last_two(s.results.get());
  if (!hit) return -1;
  // After a first round that fell back, the history may still hold fewer
  // than two different dozens; the same fallback then decides.
  s.dozens = pair_or_fallback(hit.get());
  return s.dozens ? 0 : -1;
}

}  // namespace

int record_point(Session& s) noexcept {
  Ref spin_number = Ref::steal(PyLong_FromLongLong(s.spin - 1));
  if (!spin_number) return -1;
  if (PyList_Append(s.spins.get(), spin_number.get()) < 0) return -1;
  if (PyList_Append(s.balances.get(), s.progress.balance.get()) < 0) return -1;
  if (!s.live_stats) return 0;
  Ref stake = money::round2(s.progress.bet_amount.get());
  if (!stake) return -1;
  if (!host::update_graph(s.window.get(), kStrategyTitle.get(), s.spins.get(), s.balances.get(),
                          stake.get())) {
    return -1;
  }
  return host::keep_alive(s.window.get()) ? 0 : -1;
}

namespace {

int betting_step(Session& s, Objects& rules) noexcept {
  if (record_point(s) < 0) return -1;
  if (choose_dozens(s) < 0) return -1;
  if (s.first_round) return 0;

  Ref first = Ref::steal(PySequence_GetItem(s.dozens.get(), 0));
  if (!first) return -1;
  Ref second = Ref::steal(PySequence_GetItem(s.dozens.get(), 1));
  if (!second) return -1;
  const StakeOrder order{s.casino,        s.table,          s.currency,  s.version,
                         s.progress.balance.get(), s.initial_balance, s.progress.bet_amount.get(),
                         first.get(),     second.get(),     s.stake_us};
  if (place_stake(order) < 0) return -1;
  return progression::stake(rules, s.progress);
}

int result_step(Session& s, Objects& rules) noexcept {
  if (!host::sleep(kResultPause.get())) return -1;
  const int closed = truthy(host::bet_time_closed(s.casino, s.table));
  if (closed <= 0) return closed;
  const int reopened = truthy(host::can_I_bet(s.casino, s.table));
  if (reopened <= 0) return reopened;
  Ref result = host::result_check(s.casino, s.table, kOne.get());
  if (!result) return -1;
  if (s.first_round) return 0;

  ++s.spin;
  Ref dozen = dozen_of_result(result.get());
  if (!dozen) return -1;
  if (PyList_Append(s.results.get(), dozen.get()) < 0) return -1;
  // The dozen is asked for again for the booking, as the history and the
  // booking each take it from get_dozen.
  Ref booked = dozen_of_result(result.get());
  if (!booked) return -1;
  const int won = PySequence_Contains(s.dozens.get(), booked.get());
  if (won < 0) return -1;
  if (won) return progression::book_win(rules, s.progress, kLive);
  progression::book_loss(s.progress);
  return 0;
}

}  // namespace

int play(Session& s) noexcept {
  const int stake_us = holds(s.casino, kStakeUs.get(), Py_EQ);
  if (stake_us < 0) return -1;
  s.stake_us = stake_us != 0;
  // The live rules on the session's own numbers, with the table's limit and
  // the mode.
  Objects rules(s.base_unit, s.initial_balance, s.goal, s.max_loss, s.max_dozen.get(),
                s.mode.get());
  while (true) {
    // While the next stake cannot break the loss limit, the goal is not
    // reached and half the stake fits the table.
    const int on = progression::goes_on(rules, s.progress, kLive);
    if (on < 0) return -1;
    if (!on) return 0;
    const int can_bet = truthy(host::can_I_bet(s.casino, s.table));
    if (can_bet < 0) return -1;
    if (can_bet && betting_step(s, rules) < 0) return -1;
    if (result_step(s, rules) < 0) return -1;
    // A host that answers at once and a clock that does not really sleep
    // would otherwise leave Ctrl+C unheard.
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

}  // namespace trevalle::live
