// The betting loop of a live session: each pass bets when the host accepts
// bets, then waits for the spin's result and books it, moving the stake by
// the cycle progression.
#include <initializer_list>

#include "frame/constants.hpp"
#include "strategy/bet_placement.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"

namespace trevalle::live {
namespace {

using frame::Constant;

const Constant kStakeUs{"Stake_us"};
const Constant kAgressive{"Agressive"};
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
  if (PyList_Append(s.balances.get(), s.balance.get()) < 0) return -1;
  if (!s.live_stats) return 0;
  Ref stake = money::round2(s.bet_amount.get());
  if (!stake) return -1;
  if (!host::update_graph(s.window.get(), kStrategyTitle.get(), s.spins.get(), s.balances.get(),
                          stake.get())) {
    return -1;
  }
  return host::keep_alive(s.window.get()) ? 0 : -1;
}

namespace {

int betting_step(Session& s) noexcept {
  if (record_point(s) < 0) return -1;
  if (choose_dozens(s) < 0) return -1;
  if (s.first_round) return 0;

  Ref first = Ref::steal(PySequence_GetItem(s.dozens.get(), 0));
  if (!first) return -1;
  Ref second = Ref::steal(PySequence_GetItem(s.dozens.get(), 1));
  if (!second) return -1;
  const StakeOrder order{s.casino,        s.table,          s.currency,  s.version,
                         s.balance.get(), s.initial_balance, s.bet_amount.get(),
                         first.get(),     second.get(),     s.stake_us};
  if (place_stake(order) < 0) return -1;

  Ref left = subtract(s.balance.get(), s.bet_amount.get());
  if (!left) return -1;
  s.balance = money::round2(left.get());
  return s.balance ? 0 : -1;
}

// New reference: `value + 3 * bet_amount / 2`, what a win brings back.
Ref with_win(PyObject* value, PyObject* bet_amount) noexcept {
  Ref tripled = multiply(kThree.get(), bet_amount);
  if (!tripled) return tripled;
  Ref back = divide(tripled.get(), kTwo.get());
  if (!back) return back;
  return add(value, back.get());
}

// bet_amount += round(2 * base_unit * losses, 2): two base units more for
// every loss of the cycle so far.
int raise_stake(Session& s) noexcept {
  Ref doubled = multiply(kTwo.get(), s.base_unit);
  if (!doubled) return -1;
  Ref losses = Ref::steal(PyLong_FromLongLong(s.losses));
  if (!losses) return -1;
  Ref scaled = multiply(doubled.get(), losses.get());
  if (!scaled) return -1;
  Ref raise = money::round2(scaled.get());
  if (!raise) return -1;
  s.bet_amount = Ref::steal(PyNumber_InPlaceAdd(s.bet_amount.get(), raise.get()));
  if (!s.bet_amount) return -1;
  s.increased = true;
  return 0;
}

// After a second win without a loss between: if winning the current stake
// again would overshoot one base unit above the cycle's start, resize the
// stake so that its win ends exactly there.
int resize_stake(Session& s) noexcept {
  Ref next = with_win(s.balance.get(), s.bet_amount.get());
  if (!next) return -1;
  Ref next_rounded = money::round2(next.get());
  if (!next_rounded) return -1;
  Ref target = add(s.initial_balance_1.get(), s.base_unit);
  if (!target) return -1;
  Ref target_rounded = money::round2(target.get());
  if (!target_rounded) return -1;
  const int overshoot = holds(next_rounded.get(), target_rounded.get(), Py_GT);
  if (overshoot <= 0) return overshoot;

  Ref gap = subtract(s.initial_balance_1.get(), s.balance.get());
  if (!gap) return -1;
  Ref gap_plus = add(gap.get(), s.base_unit);
  if (!gap_plus) return -1;
  Ref delta = money::round2(gap_plus.get());
  if (!delta) return -1;
  Ref doubled = multiply(kTwo.get(), delta.get());
  if (!doubled) return -1;
  s.bet_amount = money::round2(doubled.get());
  return s.bet_amount ? 0 : -1;
}

int book_win(Session& s) noexcept {
  Ref won = with_win(s.balance.get(), s.bet_amount.get());
  if (!won) return -1;
  s.balance = money::round2(won.get());
  if (!s.balance) return -1;

  const int new_cycle = holds(s.balance.get(), s.initial_balance_1.get(), Py_GT);
  if (new_cycle < 0) return -1;
  if (new_cycle) {
    s.losses = 0;
    Ref doubled = multiply(kTwo.get(), s.base_unit);
    if (!doubled) return -1;
    s.bet_amount = money::round2(doubled.get());
    if (!s.bet_amount) return -1;
    s.initial_balance_1 = money::round2(s.balance.get());
    if (!s.initial_balance_1) return -1;
    s.increased = true;
    return 0;
  }
  const int aggressive = holds(s.mode.get(), kAgressive.get(), Py_EQ);
  if (aggressive < 0) return -1;
  if (!s.increased) return raise_stake(s);
  if (aggressive) return 0;
  return resize_stake(s);
}

void book_loss(Session& s) noexcept {
  ++s.losses;
  s.increased = false;
}

int result_step(Session& s) noexcept {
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
  if (won) return book_win(s);
  book_loss(s);
  return 0;
}

// 1 while the session goes on: the next stake cannot break the loss limit,
// the goal is not reached and half the stake fits the table; 0 or -1.
int goes_on(Session& s) noexcept {
  Ref floor = subtract(s.initial_balance, s.max_loss);
  if (!floor) return -1;
  Ref floor_with_stake = add(floor.get(), s.bet_amount.get());
  if (!floor_with_stake) return -1;
  const int above_floor = holds(s.balance.get(), floor_with_stake.get(), Py_GE);
  if (above_floor <= 0) return above_floor;

  Ref target = add(s.initial_balance, s.goal);
  if (!target) return -1;
  const int below_goal = holds(s.balance.get(), target.get(), Py_LT);
  if (below_goal <= 0) return below_goal;

  Ref half = divide(s.bet_amount.get(), kTwo.get());
  if (!half) return -1;
  Ref half_rounded = money::round2(half.get());
  if (!half_rounded) return -1;
  return holds(half_rounded.get(), s.max_dozen.get(), Py_LE);
}

}  // namespace

int play(Session& s) noexcept {
  const int stake_us = holds(s.casino, kStakeUs.get(), Py_EQ);
  if (stake_us < 0) return -1;
  s.stake_us = stake_us != 0;
  while (true) {
    const int on = goes_on(s);
    if (on < 0) return -1;
    if (!on) return 0;
    const int can_bet = truthy(host::can_I_bet(s.casino, s.table));
    if (can_bet < 0) return -1;
    if (can_bet && betting_step(s) < 0) return -1;
    if (result_step(s) < 0) return -1;
    // A host that answers at once and a clock that does not really sleep
    // would otherwise leave Ctrl+C unheard.
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

}  // namespace trevalle::live
