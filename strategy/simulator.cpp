// Trevalle_Simulator: one session of the stake progression against the
// host's random spins, always on the first and the second dozen.
//
// The session plays the progression's rules (strategy/progression.hpp) on
// the number back-end that suits its arguments; all give the same answer
// after the same spins: whole hundredths for the usual amounts (Quarters
// when they are in multiples of 0.25, Hundredths otherwise); doubles with
// int/float flags when the arguments are exact ints of moderate size, bools
// or exact floats; and the interpreter's objects, through the number
// protocol and the `round` resolved at start-up, for every other number
// kind the host may pass. Before a spin, a back-end that can no longer hold
// the state exactly hands it on: hundredths to doubles when a stake is not a
// rounded value or an amount grows too large, doubles to objects when an
// int could outgrow the range in which a double holds it exactly.
#include "strategy/simulator.hpp"

#include <type_traits>

#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/traceback.hpp"
#include "strategy/dozens.hpp"
#include "strategy/exact_round.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/money.hpp"
#include "strategy/namespace_calls.hpp"
#include "strategy/progression.hpp"
#include "strategy/progression_objects.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

constexpr const char kName[] = "Trevalle_Simulator";

const Constant kOne{1LL};
const Constant kTwo{2LL};
const Constant kYes{"yes"};
const Constant kNo{"no"};

// Whether the spin result `r` is a win, by the namespace's get_dozen: 1 when
// its dozen is 1 or 2, 0 when not, -1 on failure, with our traceback entry
// at the failing statement.
int dozen_wins(PyObject* r) noexcept {
  Ref get_dozen_now;
  const int own = calls::binds_own(Function::kGetDozen, get_dozen_now);
  if (own < 0) return FAIL_INT(kName);
  Ref dozen;
  if (own) {
    // Our own get_dozen: exact ints and floats are classified here, exactly
    // as its body does and without making the dozen object.
    if (PyLong_CheckExact(r) || PyFloat_CheckExact(r)) {
      const int d = dozen_of(r);
      if (d < 0) return FAIL_INT(kName);
      return d == 1 || d == 2;
    }
    dozen = Ref::steal(get_dozen(nullptr, r));
  } else {
    PyObject* const args[] = {r};
    dozen = Ref::steal(PyObject_Vectorcall(get_dozen_now.get(), args, 1, nullptr));
  }
  if (!dozen) return FAIL_INT(kName);
  const int one = PyObject_RichCompareBool(dozen.get(), kOne.get(), Py_EQ);
  if (one < 0) return FAIL_INT(kName);
  if (one) return 1;
  const int two = PyObject_RichCompareBool(dozen.get(), kTwo.get(), Py_EQ);
  if (two < 0) return FAIL_INT(kName);
  return two;
}

// Whether the cache says that the namespace binds our own get_dozen now:
// while no watched dict has changed since it last said so, one comparison.
// False says nothing: ask calls::binds_own.
inline bool own_get_dozen(simulator::Spins& spins) noexcept {
  if (spins.own_dozen_at == frame::g_watch_generation) return true;
  if (!calls::cached_as_own(Function::kGetDozen)) return false;
  spins.own_dozen_at = frame::g_watch_generation;
  return true;
}

// The spin: `Ratiomill.spin_wheel()`, then the dozen of its result taken once
// with the namespace's `get_dozen`. 1 for a win, 0, or -1 as dozen_wins.
inline int draw_win(simulator::Spins& spins) noexcept {
  Ref result = host::spin_wheel();
  if (!result) return FAIL_INT(kName);
  PyObject* const r = result.get();
  // The usual spin: a small exact int, and the cache says the namespace
  // still binds our own get_dozen, whose dozens 1 and 2 are the results 1
  // to 24.
  if (PyLong_CheckExact(r) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(r)) &&
      own_get_dozen(spins)) {
    const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(r));
    return static_cast<size_t>(v - 1) < 24;
  }
  return dozen_wins(r);
}

// ---------------------------------------------------------------------------
// Playing the rules on one back-end.

using progression::Doubles;
using progression::Hundredths;
using progression::kSimulator;
using progression::Number;
using progression::Objects;
using progression::Quarters;
using progression::State;

// The state must go on on the next back-end.
constexpr int kHandOver = 2;

// -1, with our traceback entry at the step of the progression that failed.
int failed_in(const Objects& p) noexcept {
  frame::add_traceback(kName, p.failed_at().file_name(), static_cast<int>(p.failed_at().line()));
  return -1;
}
// The plain back-ends never fail.
template <class P>
int failed_in(const P&) noexcept {
  return -1;
}

// Whether `p` still holds the state exactly (the objects always do).
template <class P>
bool exact(const P& p, const State<P>& s) noexcept {
  if constexpr (std::is_same_v<P, Objects>) {
    return true;
  } else {
    return p.holds(s);
  }
}

// Plays spins from `s` on until the session ends: 1 for "yes", 0 for "no";
// kHandOver when `p` cannot hold the state exactly any longer; -1 on failure.
template <class P>
int play_on(P& p, State<P>& s, simulator::Spins& spins, SignalCheck& signals) noexcept {
  while (true) {
    if (!exact(p, s)) return kHandOver;
    const int on = progression::goes_on(p, s, kSimulator);
    if (on < 0) return failed_in(p);
    if (!on) break;
    if (signals.tick() < 0) return FAIL_INT(kName);
    if (progression::stake(p, s) < 0) return failed_in(p);
    const int win = draw_win(spins);
    if (win < 0) return -1;
    if (win) {
      if (progression::book_win(p, s, kSimulator) < 0) return failed_in(p);
    } else {
      progression::book_loss(s);
    }
  }
  const int reached = progression::reached_goal(p, s);
  return reached < 0 ? failed_in(p) : reached;
}

// New reference: the interpreter's object for `x`.
Ref to_object(Number x) noexcept {
  if (x.is_int) return Ref::steal(PyLong_FromLongLong(static_cast<long long>(x.value)));
  return Ref::steal(PyFloat_FromDouble(x.value));
}

// The session on the interpreter's objects, from `from` on when given, else
// from its start.
int play_objects(simulator::Plan& plan, const State<Doubles>* from, SignalCheck& signals) noexcept {
  Objects p(plan.base_unit, plan.initial_balance, plan.goal, plan.max_loss);
  State<Objects> s;
  if (from != nullptr) {
    s.balance = to_object(from->balance);
    s.bet_amount = to_object(from->bet_amount);
    s.cycle_start = to_object(from->cycle_start);
    if (!s.balance || !s.bet_amount || !s.cycle_start) return FAIL_INT(kName);
    s.losses = from->losses;
    s.increased = from->increased;
  } else {
    // A first stake that is not above 0 would make a session that never
    // ends (or one that wins by losing): ValueError before any spin.
    bool refused = false;
    const int started = progression::start(p, s, [&] {
      Ref stake = money::first_stake(plan.base_unit);
      refused = !stake;
      return stake;
    });
    if (started < 0) return refused ? FAIL_INT(kName) : failed_in(p);
  }
  return play_on(p, s, plan.spins, signals);
}

// The session from its start in whole hundredths (`P` is Hundredths or
// Quarters); on a hand-over, the state goes on in `on_doubles`.
template <class P>
int play_cents(P& cents, State<Doubles>& on_doubles, simulator::Spins& spins,
               SignalCheck& signals) noexcept {
  State<P> s = progression::start(cents);
  if constexpr (std::is_same_v<P, Quarters>) {
    // Amounts that the session's own limits keep in range: the whole
    // session without a test of exactness or a branch on a spin's outcome
    // (see Quarters::play_simulator); the tick and the spin as play_on has
    // them, the one failing adding its own traceback entry.
    if (cents.session_bounded()) {
      return cents.play_simulator(s, [&spins, &signals] {
        if (signals.tick() < 0) return FAIL_INT(kName);
        return draw_win(spins);
      });
    }
  }
  const int reached = play_on(cents, s, spins, signals);
  if (reached == kHandOver) on_doubles = Hundredths::to_doubles(s);
  return reached;
}

// The back-ends are the plan's own, made once for all the sessions of an
// estimate.
int play_typed(simulator::Plan& plan, SignalCheck& signals) noexcept {
  State<Doubles> on_doubles;
  int reached = kHandOver;
  if (plan.cents.in_quarters()) {
    reached = play_cents<Quarters>(plan.cents, on_doubles, plan.spins, signals);
  } else if (plan.cents.usable()) {
    reached = play_cents<Hundredths>(plan.cents, on_doubles, plan.spins, signals);
  } else {
    on_doubles = progression::start(plan.doubles);
  }
  if (reached != kHandOver) return reached;
  reached = play_on(plan.doubles, on_doubles, plan.spins, signals);
  if (reached != kHandOver) return reached;
  return play_objects(plan, &on_doubles, signals);
}

// The argument as a number of the typed back-ends; false when it is not one.
bool read_typed(PyObject* x, Number& out) noexcept {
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
    return progression::fits(out);
  }
  return false;
}

}  // namespace

namespace simulator {

Plan prepare(PyObject* const args[4]) noexcept {
  Plan p;
  p.base_unit = args[0];
  p.initial_balance = args[1];
  p.goal = args[2];
  p.max_loss = args[3];
  Number unit, initial, goal, max_loss;
  if (!read_typed(p.base_unit, unit) || !read_typed(p.initial_balance, initial) ||
      !read_typed(p.goal, goal) || !read_typed(p.max_loss, max_loss)) {
    return p;
  }
  // A first stake that is not above 0 takes the objects, which raise.
  if (!(money::round2_exact(2.0 * unit.value) > 0)) return p;
  p.typed = true;
  p.doubles = Doubles(unit, initial, goal, max_loss);
  p.cents = Quarters(p.doubles);
  return p;
}

int play(Plan& plan, SignalCheck& signals) noexcept {
  return plan.typed ? play_typed(plan, signals) : play_objects(plan, nullptr, signals);
}

}  // namespace simulator

FRAME_SIGNATURE(kSimulatorSignature, "Trevalle_Simulator", "base_unit", "initial_balance", "goal",
                "max_loss");
// New reference: "yes" when the session reached initial_balance + goal, else "no".
PyObject* Trevalle_Simulator(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) noexcept {
  PyObject* bound[4];
  if (frame::bind(kSimulatorSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  simulator::Plan plan = simulator::prepare(bound);
  SignalCheck signals;
  const int reached = simulator::play(plan, signals);
  if (reached < 0) return nullptr;  // play added our traceback entry
  return Py_NewRef(reached ? kYes.get() : kNo.get());
}

}  // namespace trevalle
