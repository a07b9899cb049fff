// The betting loop of a live session: each pass bets when the host accepts
// bets, then waits for the spin's result and books it, moving the stake by
// the cycle progression (strategy/progression.hpp, its live rules).
#include <initializer_list>
#include <utility>

#include "frame/constants.hpp"
#include "strategy/bet_placement.hpp"
#include "strategy/dozens.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"
#include "strategy/namespace_calls.hpp"
#include "strategy/progression.hpp"
#include "strategy/progression_objects.hpp"

namespace trevalle::live {
namespace {

using frame::Constant;
using progression::kLive;
using progression::Objects;

const Constant kStakeUs{"Stake_us"};
const Constant kStrategyTitle{"Trevalle"};
const Constant kOne{1LL};
const Constant kTwo{2LL};
const Constant kThree{3LL};
const Constant kResultPause{1LL};

// New reference: the two dozens to back from `hit`, a last_two_hit answer:
// its two items; with one dozen n, n and the lowest other dozen; with none,
// dozens 1 and 3.
Ref pair_or_fallback(PyObject* hit) noexcept {
  const Py_ssize_t size = PyObject_Size(hit);
  if (size < 0) return failed_ref();
  if (size == 2) {
    Ref n = Ref::steal(PySequence_GetItem(hit, 0));
    if (!n) return failed_ref();
    Ref m = Ref::steal(PySequence_GetItem(hit, 1));
    if (!m) return failed_ref();
    Ref pair = pair_list(n.get(), m.get());
    return pair ? std::move(pair) : failed_ref();
  }
  if (size == 1) {
    Ref n = Ref::steal(PySequence_GetItem(hit, 0));
    if (!n) return failed_ref();
    for (const Constant* other : {&kOne, &kTwo, &kThree}) {
      const int same = holds(n.get(), other->get(), Py_EQ);
      if (same < 0) return failed_ref();
      if (same) continue;
      Ref pair = pair_list(n.get(), other->get());
      return pair ? std::move(pair) : failed_ref();
    }
  }
  Ref pair = pair_list(kOne.get(), kThree.get());
  return pair ? std::move(pair) : failed_ref();
}

// The first round on "Stake_us": one result per pass, until the history
// holds two different dozens.
int first_round_one_read(Session& s) noexcept {
  if (read_result(kEntry, s.casino, s.table, kOne.get(), s.results.get(), nullptr) < 0) return -1;
  Ref hit = calls::last_two_hit(s.results.get());
  if (!hit) return failed();
  const Py_ssize_t size = PyObject_Size(hit.get());
  if (size < 0) return failed();
  if (size != 2) return 0;
  s.dozens = pair_or_fallback(hit.get());
  if (!s.dozens) return -1;
  s.first_round = false;
  return 0;
}

// The first round elsewhere: the history reads of FTW_Dozens, up to 13
// results back from the latest; always ends the first round.
int first_round_history(Session& s) noexcept {
  if (read_history(kEntry, s.casino, s.table, s.results.get(), nullptr) < 0) return -1;
  Ref hit = calls::last_two_hit(s.results.get());
  if (!hit) return failed();
  s.dozens = pair_or_fallback(hit.get());
  if (!s.dozens) return -1;
  // The reads ran from the latest result backwards; the history runs
  // oldest first from here on.
  if (PyList_Reverse(s.results.get()) < 0) return failed();
  s.first_round = false;
  return 0;
}

// Sets `dozens` for this betting step, or leaves `first_round` true when
// no stake can be chosen yet.
int choose_dozens(Session& s) noexcept {
  if (s.first_round) return s.stake_us ? first_round_one_read(s) : first_round_history(s);
  Ref hit = calls::last_two_hit(s.results.get());
  if (!hit) return failed();
  // After a first round that fell back, the history may still hold fewer
  // than two different dozens; the same fallback then decides.
  s.dozens = pair_or_fallback(hit.get());
  return s.dozens ? 0 : -1;
}

}  // namespace

int record_point(Session& s) noexcept {
  Ref spin_number = Ref::steal(PyLong_FromLongLong(s.spin - 1));
  if (!spin_number) return failed();
  if (PyList_Append(s.spins.get(), spin_number.get()) < 0) return failed();
  if (PyList_Append(s.balances.get(), s.progress.balance.get()) < 0) return failed();
  if (!s.live_stats) return 0;
  Ref stake = money::round2(s.progress.bet_amount.get());
  if (!stake) return failed();
  Ref drawn = host::update_graph(s.window.get(), kStrategyTitle.get(), s.spins.get(),
                                 s.balances.get(), stake.get());
  if (!drawn) return failed();
  if (!host::keep_alive(s.window.get())) return failed();
  return 0;
}

namespace {

int betting_step(Session& s, Objects& rules) noexcept {
  if (record_point(s) < 0) return -1;
  if (choose_dozens(s) < 0) return -1;
  if (s.first_round) return 0;

  Ref first = Ref::steal(PySequence_GetItem(s.dozens.get(), 0));
  if (!first) return failed();
  Ref second = Ref::steal(PySequence_GetItem(s.dozens.get(), 1));
  if (!second) return failed();
  const StakeOrder order{s.casino,
                         s.table,
                         s.currency,
                         s.version,
                         s.progress.balance.get(),
                         s.initial_balance,
                         s.progress.bet_amount.get(),
                         first.get(),
                         second.get(),
                         s.stake_us};
  if (place_stake(order) < 0) return failed();
  if (progression::stake(rules, s.progress) < 0) return failed_in(rules);
  return 0;
}

int result_step(Session& s, Objects& rules) noexcept {
  if (!host::sleep(kResultPause.get())) return failed();
  const int closed = truthy(host::bet_time_closed(s.casino, s.table));
  if (closed < 0) return failed();
  if (!closed) return 0;
  const int reopened = truthy(host::can_I_bet(s.casino, s.table));
  if (reopened < 0) return failed();
  if (!reopened) return 0;
  Ref result = host::result_check(s.casino, s.table, kOne.get());
  if (!result) return failed();
  if (s.first_round) return 0;

  ++s.spin;
  Ref dozen = calls::get_dozen(result.get());
  if (!dozen) return failed();
  if (PyList_Append(s.results.get(), dozen.get()) < 0) return failed();
  // The dozen is asked for again for the booking, as the history and the
  // booking each take it from get_dozen.
  Ref booked = calls::get_dozen(result.get());
  if (!booked) return failed();
  const int won = PySequence_Contains(s.dozens.get(), booked.get());
  if (won < 0) return failed();
  if (!won) {
    progression::book_loss(s.progress);
    return 0;
  }
  if (progression::book_win(rules, s.progress, kLive) < 0) return failed_in(rules);
  return 0;
}

}  // namespace

int play(Session& s) noexcept {
  const int stake_us = holds(s.casino, kStakeUs.get(), Py_EQ);
  if (stake_us < 0) return failed();
  s.stake_us = stake_us != 0;
  // The live rules on the session's own numbers, with the table's limit and
  // the mode.
  Objects rules(s.base_unit, s.initial_balance, s.goal, s.max_loss, s.max_dozen.get(),
                s.mode.get());
  while (true) {
    // While the next stake cannot break the loss limit, the goal is not
    // reached and half the stake fits the table.
    const int on = progression::goes_on(rules, s.progress, kLive);
    if (on < 0) return failed_in(rules);
    if (!on) return 0;
    const int can_bet = truthy(host::can_I_bet(s.casino, s.table));
    if (can_bet < 0) return failed();
    if (can_bet && betting_step(s, rules) < 0) return -1;
    if (result_step(s, rules) < 0) return -1;
    // A host that answers at once and a clock that does not really sleep
    // would otherwise leave Ctrl+C unheard.
    if (PyErr_CheckSignals() < 0) return failed();
  }
}

}  // namespace trevalle::live
