// Trevalle_Simulator: one session of the stake progression against the
// host's random spins, always on the first and the second dozen.
//
// The session is played on one of two paths that give the same answer after
// the same spins. The typed path holds the money values as doubles (the
// arguments were exact ints of moderate size, bools or exact floats), and
// for the usual amounts as whole hundredths; the generic path holds them as
// the interpreter's objects and does every step through the number protocol
// and the `round` resolved at start-up, for any number kind the host may
// pass. The typed path hands its state over to the generic one, before a
// spin, as soon as an int could outgrow the range in which a double holds it
// exactly.
#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/traceback.hpp"
#include "frame/watched_lookup.hpp"
#include "strategy/dozens.hpp"
#include "strategy/exact_round.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/money.hpp"
#include "strategy/session.hpp"

#include <cmath>

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

constexpr const char kName[] = "Trevalle_Simulator";

const Constant kOne{1LL};
const Constant kTwo{2LL};
const Constant kThree{3LL};
const Constant kYes{"yes"};
const Constant kNo{"no"};
const Constant kGetDozenName{"get_dozen"};

frame::WatchedName g_get_dozen{kGetDozenName};

// The spin: `Ratiomill.spin_wheel()`, then the dozen of its result taken once
// with the namespace's `get_dozen`. 1 when the dozen is 1 or 2 (a win), 0
// when not, -1 on failure (no traceback entry of ours yet).
int draw_win() noexcept {
  Ref result = host::spin_wheel();
  if (!result) return -1;
  PyObject* const r = result.get();
  Ref get_dozen_now;
  const int own = g_get_dozen.binds(own_function(Function::kGetDozen), get_dozen_now);
  if (own < 0) return -1;
  Ref dozen;
  if (own) {
    // Our own get_dozen: exact ints and floats are classified here, exactly
    // as its body does and without making the dozen object. Dozens 1 and 2
    // are the results 1 to 24.
    if (PyLong_CheckExact(r) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r))) {
      const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r));
      return static_cast<size_t>(v - 1) < 24;
    }
    if (PyLong_CheckExact(r) || PyFloat_CheckExact(r)) {
      const int d = dozen_of(r);
      if (d < 0) return -1;
      return d == 1 || d == 2;
    }
    dozen = Ref::steal(get_dozen(nullptr, r));
  } else {
    PyObject* const args[] = {r};
    dozen = Ref::steal(PyObject_Vectorcall(get_dozen_now.get(), args, 1, nullptr));
  }
  if (!dozen) return -1;
  const int one = PyObject_RichCompareBool(dozen.get(), kOne.get(), Py_EQ);
  if (one != 0) return one;
  return PyObject_RichCompareBool(dozen.get(), kTwo.get(), Py_EQ);
}

// ---------------------------------------------------------------------------
// Generic path.

struct GenericState {
  Ref balance;
  Ref bet_amount;
  Ref initial_balance_1;  // the cycle start
  long long losses = 0;
  bool increased = false;
};

using money::add;
using money::divide;
using money::holds;
using money::multiply;
using money::subtract;

// New reference: (3 * bet_amount) / 2.
Ref win_return(PyObject* bet_amount) noexcept {
  Ref tripled = multiply(kThree.get(), bet_amount);
  if (!tripled) return tripled;
  return divide(tripled.get(), kTwo.get());
}

// New reference: round(a + b, 2).
Ref round_sum(PyObject* a, PyObject* b) noexcept {
  Ref sum = add(a, b);
  if (!sum) return sum;
  return money::round2(sum.get());
}

// Steps 2 to 4 of a session on the interpreter's objects, from `s` on.
int generic_loop(const session::Plan& p, GenericState& s, session::SignalCheck& signals) noexcept {
  while (true) {
    Ref loss_floor = subtract(p.initial_balance, p.max_loss);
    if (!loss_floor) return FAIL_INT(kName);
    Ref lowest = add(loss_floor.get(), s.bet_amount.get());
    if (!lowest) return FAIL_INT(kName);
    const int affordable = holds(s.balance.get(), lowest.get(), Py_GE);
    if (affordable < 0) return FAIL_INT(kName);
    if (!affordable) break;
    Ref target = add(p.initial_balance, p.goal);
    if (!target) return FAIL_INT(kName);
    const int below_goal = holds(s.balance.get(), target.get(), Py_LT);
    if (below_goal < 0) return FAIL_INT(kName);
    if (!below_goal) break;
    if (signals.tick() < 0) return FAIL_INT(kName);

    Ref staked = subtract(s.balance.get(), s.bet_amount.get());
    if (!staked) return FAIL_INT(kName);
    s.balance = money::round2(staked.get());
    if (!s.balance) return FAIL_INT(kName);
    const int win = draw_win();
    if (win < 0) return FAIL_INT(kName);
    if (!win) {
      ++s.losses;
      s.increased = false;
      continue;
    }
    Ref returned = win_return(s.bet_amount.get());
    if (!returned) return FAIL_INT(kName);
    s.balance = round_sum(s.balance.get(), returned.get());
    if (!s.balance) return FAIL_INT(kName);
    const int cycle_complete = holds(s.balance.get(), s.initial_balance_1.get(), Py_GT);
    if (cycle_complete < 0) return FAIL_INT(kName);
    if (cycle_complete) {
      s.losses = 0;
      Ref doubled = multiply(kTwo.get(), p.base_unit);
      if (!doubled) return FAIL_INT(kName);
      s.bet_amount = money::round2(doubled.get());
      if (!s.bet_amount) return FAIL_INT(kName);
      s.initial_balance_1 = money::round2(s.balance.get());
      if (!s.initial_balance_1) return FAIL_INT(kName);
    } else if (!s.increased) {
      Ref doubled = multiply(kTwo.get(), p.base_unit);
      if (!doubled) return FAIL_INT(kName);
      Ref losses = Ref::steal(PyLong_FromLongLong(s.losses));
      if (!losses) return FAIL_INT(kName);
      Ref raise = multiply(doubled.get(), losses.get());
      if (!raise) return FAIL_INT(kName);
      Ref rounded = money::round2(raise.get());
      if (!rounded) return FAIL_INT(kName);
      s.bet_amount = add(s.bet_amount.get(), rounded.get());
      if (!s.bet_amount) return FAIL_INT(kName);
      s.increased = true;
    } else {
      Ref next_return = win_return(s.bet_amount.get());
      if (!next_return) return FAIL_INT(kName);
      Ref after_next_win = round_sum(s.balance.get(), next_return.get());
      if (!after_next_win) return FAIL_INT(kName);
      Ref one_unit_up = round_sum(s.initial_balance_1.get(), p.base_unit);
      if (!one_unit_up) return FAIL_INT(kName);
      const int overshoots = holds(after_next_win.get(), one_unit_up.get(), Py_GT);
      if (overshoots < 0) return FAIL_INT(kName);
      if (overshoots) {
        Ref short_by = subtract(s.initial_balance_1.get(), s.balance.get());
        if (!short_by) return FAIL_INT(kName);
        Ref delta = round_sum(short_by.get(), p.base_unit);
        if (!delta) return FAIL_INT(kName);
        Ref doubled = multiply(kTwo.get(), delta.get());
        if (!doubled) return FAIL_INT(kName);
        s.bet_amount = money::round2(doubled.get());
        if (!s.bet_amount) return FAIL_INT(kName);
      }
    }
  }
  Ref target = add(p.initial_balance, p.goal);
  if (!target) return FAIL_INT(kName);
  const int reached = holds(s.balance.get(), target.get(), Py_GE);
  if (reached < 0) return FAIL_INT(kName);
  return reached;
}

int play_generic(const session::Plan& p, session::SignalCheck& signals) noexcept {
  GenericState s;
  s.balance = money::round2(p.initial_balance);
  if (!s.balance) return FAIL_INT(kName);
  // A first stake that is not above 0 would make a session that never ends
  // (or one that wins by losing): ValueError before any spin.
  s.bet_amount = money::first_stake(p.base_unit);
  if (!s.bet_amount) return FAIL_INT(kName);
  s.initial_balance_1 = money::round2(p.initial_balance);
  if (!s.initial_balance_1) return FAIL_INT(kName);
  return generic_loop(p, s, signals);
}

// ---------------------------------------------------------------------------
// Typed path.

// A money value of the typed path: an exact int (held exactly, being at most
// 2^53 in size) or a float.
struct Money {
  double value;
  bool is_int;
};

// New reference: the interpreter's object for `m`.
Ref to_object(Money m) noexcept {
  if (m.is_int) return Ref::steal(PyLong_FromLongLong(static_cast<long long>(m.value)));
  return Ref::steal(PyFloat_FromDouble(m.value));
}

bool fits(Money m) noexcept { return !m.is_int || std::fabs(m.value) <= session::kTypedIntLimit; }

using money::round2_exact;

struct TypedState {
  Money balance;
  Money bet_amount;
  Money initial_balance_1;
  long long losses = 0;
  bool increased = false;
};

// Steps 2 to 4 of a session on doubles, from `s` on.
int typed_loop(const session::Plan& p, TypedState s, session::SignalCheck& signals) noexcept {
  Money& balance = s.balance;
  Money& bet_amount = s.bet_amount;
  Money& initial_balance_1 = s.initial_balance_1;
  while (true) {
    if (!fits(balance) || !fits(bet_amount) || !fits(initial_balance_1) ||
        (p.unit_int && s.losses > p.loss_cap)) {
      GenericState g;
      g.balance = to_object(balance);
      g.bet_amount = to_object(bet_amount);
      g.initial_balance_1 = to_object(initial_balance_1);
      if (!g.balance || !g.bet_amount || !g.initial_balance_1) return FAIL_INT(kName);
      g.losses = s.losses;
      g.increased = s.increased;
      return generic_loop(p, g, signals);
    }
    if (!(balance.value >= p.loss_floor + bet_amount.value)) break;
    if (!(balance.value < p.target)) break;
    if (signals.tick() < 0) return FAIL_INT(kName);

    balance = {round2_exact(balance.value - bet_amount.value), balance.is_int && bet_amount.is_int};
    const int win = draw_win();
    if (win < 0) return FAIL_INT(kName);
    if (!win) {
      ++s.losses;
      s.increased = false;
      continue;
    }
    // A true division: from here on the balance is a float.
    balance = {round2_exact(balance.value + (3.0 * bet_amount.value) / 2.0), false};
    if (balance.value > initial_balance_1.value) {
      s.losses = 0;
      bet_amount = {p.first_stake, p.unit_int};
      initial_balance_1 = {round2_exact(balance.value), false};
    } else if (!s.increased) {
      const double raise = round2_exact(p.two_units * static_cast<double>(s.losses));
      bet_amount = {bet_amount.value + raise, bet_amount.is_int && p.unit_int};
      s.increased = true;
    } else if (round2_exact(balance.value + (3.0 * bet_amount.value) / 2.0) >
               round2_exact(initial_balance_1.value + p.unit)) {
      const double delta = round2_exact((initial_balance_1.value - balance.value) + p.unit);
      bet_amount = {round2_exact(2.0 * delta), false};
    }
  }
  return balance.value >= p.target ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Typed path in hundredths.
//
// Every balance and stake of a session is a rounded value: the double nearest
// to some whole number n of hundredths. Below kCentsLimit in size, such
// doubles lie so close to n / 100 (within 2^-17) that a sum or difference of
// two of them, rounded to two decimals, is exactly the double nearest to the
// sum or difference of their hundredths; and such doubles are ordered as
// their hundredths are. So the session can hold n itself and skip the
// division that every round(x, 2) ends with. The tests against the loss
// floor and the goal become tests against the first n whose double passes
// them. Where an exact half-hundredth arises (half an odd stake) or a value
// is not a rounded one (the sum of a stake and its raise), the step is done
// on the doubles themselves; the session leaves this path, before a spin, for
// the one on doubles when a stake is not a rounded value or an amount grows
// too large.

using money::cents_value;
using money::round2_cents;

// Amounts (in units) of at most 2^33 keep every value of one spin below
// kCentsRange.
constexpr double kCentsAmountLimit = 8589934592.0;
constexpr int64_t kCentsLimit = int64_t{858993459200};  // 2^33 units in hundredths
constexpr int64_t kAlways = -(int64_t{1} << 60);
constexpr int64_t kNever = int64_t{1} << 60;

// The least n with cents_value(n) >= x (x not NaN); kAlways or kNever when x
// lies beyond every amount of this path.
int64_t first_at_or_above(double x) noexcept {
  if (x < -2 * kCentsAmountLimit) return kAlways;
  if (x > 2 * kCentsAmountLimit) return kNever;
  int64_t n = static_cast<int64_t>(std::ceil(x * 100.0));
  while (cents_value(n - 1) >= x) --n;
  while (cents_value(n) < x) ++n;
  return n;
}

bool within(int64_t n) noexcept { return n <= kCentsLimit && n >= -kCentsLimit; }

// round(balance + (3 * stake) / 2, 2) in hundredths.
int64_t after_win(int64_t balance, int64_t stake) noexcept {
  if ((stake & 1) == 0) return balance + stake / 2 * 3;
  // Half an odd stake is a half-hundredth: the doubles decide.
  return round2_cents(cents_value(balance) + (3.0 * cents_value(stake)) / 2.0);
}

int play_cents(const session::Plan& p, session::SignalCheck& signals) noexcept {
  int64_t balance = p.start_cents;
  int64_t bet_amount = p.first_stake_cents;
  int64_t initial_balance_1 = p.start_cents;
  bool balance_int = p.initial_int, bet_int = p.unit_int, cycle_int = p.initial_int;
  long long losses = 0;
  bool increased = false;
  int64_t affordable = p.first_affordable;  // follows bet_amount
  bool bet_rounded = true;
  double raised_bet = 0;  // the stake when it is not a rounded value
  while (true) {
    if (!bet_rounded || !within(balance) || !within(bet_amount) || !within(initial_balance_1) ||
        losses > p.cents_loss_cap) {
      TypedState s;
      s.balance = {cents_value(balance), balance_int};
      s.bet_amount = {bet_rounded ? cents_value(bet_amount) : raised_bet, bet_int};
      s.initial_balance_1 = {cents_value(initial_balance_1), cycle_int};
      s.losses = losses;
      s.increased = increased;
      return typed_loop(p, s, signals);
    }
    if (balance < affordable || balance >= p.target_cents) break;
    if (signals.tick() < 0) return FAIL_INT(kName);

    balance -= bet_amount;
    balance_int = balance_int && bet_int;
    const int win = draw_win();
    if (win < 0) return FAIL_INT(kName);
    if (!win) {
      ++losses;
      increased = false;
      continue;
    }
    balance = after_win(balance, bet_amount);
    balance_int = false;
    if (balance > initial_balance_1) {
      losses = 0;
      bet_amount = p.first_stake_cents;
      bet_int = p.unit_int;
      affordable = p.first_affordable;
      initial_balance_1 = balance;  // round(balance, 2) of a rounded value
      cycle_int = false;
    } else if (!increased) {
      const int64_t raise = round2_cents(p.two_units * static_cast<double>(losses));
      // The sum is not rounded again, so it need not be a rounded value.
      const double sum = cents_value(bet_amount) + cents_value(raise);
      bet_int = bet_int && p.unit_int;
      increased = true;
      if (sum == cents_value(bet_amount + raise)) {
        bet_amount += raise;
        affordable = first_at_or_above(p.loss_floor + sum);
      } else {
        bet_rounded = false;
        raised_bet = sum;
      }
    } else if (after_win(balance, bet_amount) >
               round2_cents(cents_value(initial_balance_1) + p.unit)) {
      const int64_t delta = round2_cents(
          (cents_value(initial_balance_1) - cents_value(balance)) + p.unit);
      // 2 * delta doubles the double exactly, and a rounded value rounds to itself.
      bet_amount = 2 * delta;
      bet_int = false;
      affordable = first_at_or_above(p.loss_floor + cents_value(bet_amount));
    }
  }
  return balance >= p.target_cents ? 1 : 0;
}

int play_typed(const session::Plan& p, session::SignalCheck& signals) noexcept {
  if (p.cents) return play_cents(p, signals);
  TypedState s;
  s.balance = {p.start_balance, p.initial_int};
  s.bet_amount = {p.first_stake, p.unit_int};
  s.initial_balance_1 = {p.start_balance, p.initial_int};
  return typed_loop(p, s, signals);
}

// The argument as a typed money value; false when it is not one.
bool read_typed(PyObject* x, Money& out) noexcept {
  if (PyFloat_CheckExact(x)) {
    out = {PyFloat_AS_DOUBLE(x), false};
    return true;
  }
  if (PyLong_CheckExact(x) || PyBool_Check(x)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = {static_cast<double>(v), true};
    return fits(out);
  }
  return false;
}

// a - b, a + b and 2 * a with the interpreter's int / float rules.
Money minus(Money a, Money b) noexcept { return {a.value - b.value, a.is_int && b.is_int}; }
Money plus(Money a, Money b) noexcept { return {a.value + b.value, a.is_int && b.is_int}; }

}  // namespace

namespace session {

Plan prepare(PyObject* const args[4]) noexcept {
  Plan p;
  p.base_unit = args[0];
  p.initial_balance = args[1];
  p.goal = args[2];
  p.max_loss = args[3];
  Money unit, initial, goal, max_loss;
  if (!read_typed(p.base_unit, unit) || !read_typed(p.initial_balance, initial) ||
      !read_typed(p.goal, goal) || !read_typed(p.max_loss, max_loss)) {
    return p;
  }
  p.unit = unit.value;
  p.unit_int = unit.is_int;
  p.initial = initial.value;
  p.initial_int = initial.is_int;
  p.loss_floor = minus(initial, max_loss).value;
  p.target = plus(initial, goal).value;
  p.two_units = 2.0 * unit.value;
  p.first_stake = round2_exact(p.two_units);
  p.start_balance = round2_exact(initial.value);
  // A first stake that is not above 0 takes the generic path, which raises.
  if (!(p.first_stake > 0)) return p;
  p.loss_cap = unit.is_int
                   ? static_cast<long long>(kTypedIntLimit / p.two_units)
                   : 0;
  p.typed = true;
  if (std::fabs(p.unit) <= kCentsAmountLimit && std::fabs(p.initial) <= kCentsAmountLimit &&
      !std::isnan(p.loss_floor) && !std::isnan(p.target)) {
    p.cents = true;
    p.first_stake_cents = round2_cents(p.two_units);
    p.start_cents = round2_cents(p.initial);
    p.target_cents = first_at_or_above(p.target);
    p.first_affordable = first_at_or_above(p.loss_floor + p.first_stake);
    p.cents_loss_cap = static_cast<long long>(kCentsAmountLimit / std::fabs(p.two_units));
  }
  return p;
}

int play(const Plan& plan, SignalCheck& signals) noexcept {
  return plan.typed ? play_typed(plan, signals) : play_generic(plan, signals);
}

}  // namespace session

FRAME_SIGNATURE(kSimulatorSignature, "Trevalle_Simulator", "base_unit", "initial_balance", "goal",
                "max_loss");
// New reference: "yes" when the session reached initial_balance + goal, else "no".
PyObject* Trevalle_Simulator(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) noexcept {
  PyObject* bound[4];
  if (frame::bind(kSimulatorSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  const session::Plan plan = session::prepare(bound);
  session::SignalCheck signals;
  const int reached = session::play(plan, signals);
  if (reached < 0) return nullptr;  // play added our traceback entry
  return Py_NewRef(reached ? kYes.get() : kNo.get());
}

}  // namespace trevalle
