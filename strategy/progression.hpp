// The stake progression of the strategy, written once: the loop test, the
// stake booked out, a loss, and a win with its cycle start, raise, resize or
// keep. The simulator, the live session and the exact analysis all play it.
//
// Use on plain values (no interpreter needed):
//
//   using namespace trevalle::progression;
//   // base unit, initial balance, goal, max loss as the interpreter would
//   // hold them ({value, is_int}); the table's largest stake on one dozen.
//   Doubles d({1, true}, {100, true}, {10, true}, {50, true}, /*max_dozen=*/500);
//   d.mode_index = 0;                    // kLive only: the row of kModes played
//   State<Doubles> s = start(d);         // {balance, bet_amount, cycle_start,
//                                        //  losses, increased}
//   while (goes_on(d, s, kSimulator)) {  // or kLive (also the table limit)
//     spin(d, s, win, kSimulator);       // stake, then book the win or loss
//   }
//   reached_goal(d, s);                  // the simulator's "yes"
//
// The same calls take a Hundredths built from the Doubles (`Hundredths
// h(d)`, when `h.usable()`): amounts in whole hundredths, much cheaper and
// equal to the Doubles step for step while `h.holds(state)`; when it stops
// holding, `Hundredths::to_doubles(state)` carries the state on. Quarters
// (`Quarters q(d)`, when `q.in_quarters()`: amounts in multiples of 0.25)
// is Hundredths without a double in any step. A Doubles state is exact
// while `d.holds(state)` (ints within kTypedIntLimit).
// stake/book_win/book_loss are the parts of `spin` for callers that book
// the stake and the result at different times (the live loop).
//
// Number back-ends ("policies"): Doubles and Hundredths here, Objects (the
// interpreter's objects and the `round` resolved at start-up) in
// strategy/progression_objects.hpp. Every rule function gives 0 (or its
// answer), or -1 when a step of Objects failed with its exception set; the
// plain back-ends never fail.
//
// The simulator's rules and the live session's differ only as `Rules` says;
// `kSimulator` and `kLive` are the two sets. The live session's modes differ
// only as their rows in `kModes` say.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "strategy/exact_round.hpp"

namespace trevalle::progression {

// What differs between the simulator's progression and the live session's.
struct Rules {
  // A completed cycle sets `increased` (live) or leaves it as it is (simulator).
  bool new_cycle_sets_increased;
  // The mode decides between keeping and resizing a raised stake (live); the
  // simulator always resizes, as any mode other than "Agressive" does.
  bool asks_mode;
  // The loop also ends when half the stake, rounded to 2 decimals, passes
  // the table's largest stake on one dozen (live).
  bool table_limit;
  // The raise is written `bet_amount += raise` (live) rather than
  // `bet_amount = bet_amount + raise`; it differs only for a number kind
  // whose in-place addition differs from its addition.
  bool raise_in_place;
};

inline constexpr Rules kSimulator{false, false, false, false};
inline constexpr Rules kLive{true, true, true, true};

// The live session's modes, one row each: X(name, keeps_raised_stake). The
// name is the host's word for the mode (the strategy spells "Agressive" so);
// keeps_raised_stake: a further win keeps a raised stake instead of
// resizing it. The host's mode is compared with the names of the rows after
// the first, in order; a mode that is none of them plays as the first row
// ("Conservative": any mode but "Agressive").
#define TREVALLE_MODES(X) \
  X(Conservative, false)  \
  X(Agressive, true)

struct Mode {
  const char* name;
  bool keeps_raised_stake;
};
#define TREVALLE_MODE_ROW(name, keeps_raised_stake) {#name, keeps_raised_stake},
inline constexpr Mode kModes[] = {TREVALLE_MODES(TREVALLE_MODE_ROW)};
#undef TREVALLE_MODE_ROW
inline constexpr int kModeCount = static_cast<int>(std::size(kModes));

// The state of a session's progression.
template <class P>
struct State {
  typename P::Money balance;
  typename P::Stake bet_amount;   // total stake over both dozens, half on each
  typename P::Money cycle_start;  // the balance the current cycle has to beat
  long long losses = 0;           // losing spins since the cycle started
  bool increased = false;         // stake raised since the last loss
};

// ---------------------------------------------------------------------------
// The rules.

// The state at the start of a session: balance and cycle start
// round(initial_balance, 2), the stake that `first_stake()` gives (made in
// between, as the session writes it), no losses, not raised. A caller that
// checks the first stake, or made it before, gives it; the others take
// round(2 * base_unit, 2).
template <class P, class FirstStake>
int start(P& p, State<P>& s, FirstStake&& first_stake) noexcept {
  s.balance = p.rounded(p.initial_balance());
  if (P::failed(s.balance)) return -1;
  s.bet_amount = first_stake();
  if (P::failed(s.bet_amount)) return -1;
  s.cycle_start = p.rounded(p.initial_balance());
  if (P::failed(s.cycle_start)) return -1;
  s.losses = 0;
  s.increased = false;
  return 0;
}

template <class P>
int start(P& p, State<P>& s) noexcept {
  return start(p, s, [&p] { return p.first_stake(); });
}

template <class P>
State<P> start(P& p) noexcept {
  State<P> s;
  start(p, s);
  return s;
}

// A new cycle from the balance in `s`: no losses, the first stake
// round(2 * base_unit, 2), the cycle start round(balance, 2); `increased`
// set (live) or kept (simulator).
template <class P>
int new_cycle(P& p, State<P>& s, const Rules& rules) noexcept {
  s.losses = 0;
  s.bet_amount = p.first_stake();
  if (P::failed(s.bet_amount)) return -1;
  s.cycle_start = p.rounded(s.balance);
  if (P::failed(s.cycle_start)) return -1;
  if (rules.new_cycle_sets_increased) s.increased = true;
  return 0;
}

// Loop test, before every spin: balance >= (initial_balance - max_loss) +
// bet_amount, balance < initial_balance + goal, and with the table limit
// round(bet_amount / 2, 2) <= max_dozen. 1 while the session goes on, 0, -1.
template <class P>
int goes_on(P& p, const State<P>& s, const Rules& rules) noexcept {
  const int affordable = p.affordable(s.balance, s.bet_amount);
  if (affordable <= 0) return affordable;
  const int below_goal = p.below_goal(s.balance);
  if (below_goal <= 0) return below_goal;
  if (!rules.table_limit) return 1;
  return p.within_table(s.bet_amount);
}

// The stake booked out: balance = round(balance - bet_amount, 2).
template <class P>
int stake(P& p, State<P>& s) noexcept {
  s.balance = p.staked(s.balance, s.bet_amount);
  return P::failed(s.balance) ? -1 : 0;
}

// A loss: counted; the stake stays.
template <class P>
void book_loss(State<P>& s) noexcept {
  ++s.losses;
  s.increased = false;
}

// A win: 3 * bet_amount / 2 back; a balance above the cycle start starts a
// new cycle; otherwise the first win after a loss raises the stake by two
// base units per loss of the cycle, and a further one resizes it (or, in a
// mode that keeps a raised stake, keeps it) so that its win would end one
// base unit above the cycle start.
template <class P>
int book_win(P& p, State<P>& s, const Rules& rules) noexcept {
  s.balance = p.after_win(s.balance, s.bet_amount);
  if (P::failed(s.balance)) return -1;
  const int above_start = p.greater(s.balance, s.cycle_start);
  if (above_start < 0) return -1;
  if (above_start) return new_cycle(p, s, rules);
  int mode = 0;
  if (rules.asks_mode) {
    mode = p.mode();
    if (mode < 0) return -1;
  }
  if (!s.increased) {
    s.bet_amount = p.raised(s.bet_amount, s.losses, rules.raise_in_place);
    if (P::failed(s.bet_amount)) return -1;
    s.increased = true;
    return 0;
  }
  if (kModes[mode].keeps_raised_stake) return 0;
  auto next_win = p.after_win(s.balance, s.bet_amount);
  if (P::failed(next_win)) return -1;
  auto one_unit_up = p.one_unit_up(s.cycle_start);
  if (P::failed(one_unit_up)) return -1;
  const int overshoots = p.greater(next_win, one_unit_up);
  if (overshoots <= 0) return overshoots;
  s.bet_amount = p.resized(s.cycle_start, s.balance);
  return P::failed(s.bet_amount) ? -1 : 0;
}

// One spin of the simulator's kind: the stake, then the win or the loss.
template <class P>
int spin(P& p, State<P>& s, bool win, const Rules& rules) noexcept {
  if (stake(p, s) < 0) return -1;
  if (win) return book_win(p, s, rules);
  book_loss(s);
  return 0;
}

// The simulator's answer: 1 when balance >= initial_balance + goal, 0, -1.
template <class P>
int reached_goal(P& p, const State<P>& s) noexcept {
  return p.reached_goal(s.balance);
}

// ---------------------------------------------------------------------------
// The rule's amounts from the four operations and round(x, 2) of a number
// back-end N, in the order in which they are written:
//   staked      round(balance - bet_amount, 2)
//   after_win   round(balance + (3 * bet_amount) / 2, 2)
//   first_stake round(2 * base_unit, 2)
//   raised      bet_amount + round((2 * base_unit) * losses, 2)
//   one_unit_up round(cycle_start + base_unit, 2)
//   resized     round(2 * round((cycle_start - balance) + base_unit, 2), 2)
//   affordable  balance >= (initial_balance - max_loss) + bet_amount
//   below_goal  balance < initial_balance + goal
//   within_table round(bet_amount / 2, 2) <= max_dozen
// N gives add, subtract, multiply, divide, add_in_place, round2, count
// (losses as a number), the comparisons ge/gt/lt/le (1, 0, -1), failed(),
// and the constants two(), three(), base_unit(), initial_balance(),
// loss_floor() (initial_balance - max_loss), target() (initial_balance +
// goal) and table_limit().
template <class N>
class Formulas {
 public:
  template <class V>
  auto rounded(const V& x) noexcept {
    return n().round2(x);
  }

  template <class V>
  V staked(const V& balance, const V& bet_amount) noexcept {
    V left = n().subtract(balance, bet_amount);
    if (N::failed(left)) return left;
    return n().round2(left);
  }

  template <class V>
  V after_win(const V& balance, const V& bet_amount) noexcept {
    V tripled = n().multiply(n().three(), bet_amount);
    if (N::failed(tripled)) return tripled;
    V back = n().divide(tripled, n().two());
    if (N::failed(back)) return back;
    V sum = n().add(balance, back);
    if (N::failed(sum)) return sum;
    return n().round2(sum);
  }

  auto first_stake() noexcept {
    auto doubled = n().multiply(n().two(), n().base_unit());
    if (N::failed(doubled)) return doubled;
    return n().round2(doubled);
  }

  template <class V>
  V raised(const V& bet_amount, long long losses, bool in_place) noexcept {
    V doubled = n().multiply(n().two(), n().base_unit());
    if (N::failed(doubled)) return doubled;
    V count = n().count(losses);
    if (N::failed(count)) return count;
    V scaled = n().multiply(doubled, count);
    if (N::failed(scaled)) return scaled;
    V raise = n().round2(scaled);
    if (N::failed(raise)) return raise;
    return in_place ? n().add_in_place(bet_amount, raise) : n().add(bet_amount, raise);
  }

  template <class V>
  V one_unit_up(const V& cycle_start) noexcept {
    V sum = n().add(cycle_start, n().base_unit());
    if (N::failed(sum)) return sum;
    return n().round2(sum);
  }

  template <class V>
  V resized(const V& cycle_start, const V& balance) noexcept {
    V short_by = n().subtract(cycle_start, balance);
    if (N::failed(short_by)) return short_by;
    V gap = n().add(short_by, n().base_unit());
    if (N::failed(gap)) return gap;
    V delta = n().round2(gap);
    if (N::failed(delta)) return delta;
    V doubled = n().multiply(n().two(), delta);
    if (N::failed(doubled)) return doubled;
    return n().round2(doubled);
  }

  template <class V>
  int affordable(const V& balance, const V& bet_amount) noexcept {
    auto floor = n().loss_floor();
    if (N::failed(floor)) return -1;
    V lowest = n().add(floor, bet_amount);
    if (N::failed(lowest)) return -1;
    return n().ge(balance, lowest);
  }

  template <class V>
  int below_goal(const V& balance) noexcept {
    auto target = n().target();
    if (N::failed(target)) return -1;
    return n().lt(balance, target);
  }

  template <class V>
  int reached_goal(const V& balance) noexcept {
    auto target = n().target();
    if (N::failed(target)) return -1;
    return n().ge(balance, target);
  }

  template <class V>
  int within_table(const V& bet_amount) noexcept {
    V half = n().divide(bet_amount, n().two());
    if (N::failed(half)) return -1;
    V half_rounded = n().round2(half);
    if (N::failed(half_rounded)) return -1;
    return n().le(half_rounded, n().table_limit());
  }

 private:
  N& n() noexcept { return static_cast<N&>(*this); }
};

// ---------------------------------------------------------------------------
// Doubles.

// Ints of at most this size (2^50) keep every int a session can compute from
// them within one spin below 2^53, where doubles hold ints exactly.
inline constexpr double kTypedIntLimit = 1125899906842624.0;

// A number as the interpreter would hold it: an int (held exactly while at
// most 2^53 in size) or a float.
struct Number {
  double value;
  bool is_int;
};

// Whether an int stays within kTypedIntLimit (a float always fits).
inline bool fits(Number x) noexcept {
  return !x.is_int || std::fabs(x.value) <= kTypedIntLimit;
}

class Doubles : public Formulas<Doubles> {
 public:
  using Money = Number;
  using Stake = Number;

  Doubles() noexcept = default;
  // base_unit, initial_balance, goal, max_loss; max_dozen the table's
  // largest stake on one dozen (used by the kLive loop test only).
  Doubles(Number base_unit, Number initial_balance, Number goal, Number max_loss,
          double max_dozen = std::numeric_limits<double>::infinity()) noexcept
      : unit_(base_unit),
        initial_(initial_balance),
        loss_floor_(subtract(initial_balance, max_loss)),
        target_(add(initial_balance, goal)),
        max_dozen_{max_dozen, false} {
    const double two_units = 2.0 * base_unit.value;
    if (base_unit.is_int && two_units > 0) {
      loss_cap_ = static_cast<long long>(kTypedIntLimit / two_units);
    }
  }

  // With kLive: the row of kModes the session plays.
  int mode_index = 0;

  static bool failed(const Number&) noexcept { return false; }

  static Number add(Number a, Number b) noexcept {
    return {a.value + b.value, a.is_int && b.is_int};
  }
  static Number add_in_place(Number a, Number b) noexcept { return add(a, b); }
  static Number subtract(Number a, Number b) noexcept {
    return {a.value - b.value, a.is_int && b.is_int};
  }
  static Number multiply(Number a, Number b) noexcept {
    return {a.value * b.value, a.is_int && b.is_int};
  }
  // A true division: a float.
  static Number divide(Number a, Number b) noexcept { return {a.value / b.value, false}; }
  // round(x, 2): an int comes back unchanged.
  static Number round2(Number x) noexcept {
    return x.is_int ? x : Number{money::round2_exact(x.value), false};
  }
  static Number count(long long losses) noexcept { return {static_cast<double>(losses), true}; }
  static int ge(Number a, Number b) noexcept { return a.value >= b.value; }
  static int gt(Number a, Number b) noexcept { return a.value > b.value; }
  static int lt(Number a, Number b) noexcept { return a.value < b.value; }
  static int le(Number a, Number b) noexcept { return a.value <= b.value; }
  static int greater(Number a, Number b) noexcept { return gt(a, b); }
  int mode() const noexcept { return mode_index; }

  static Number two() noexcept { return {2, true}; }
  static Number three() noexcept { return {3, true}; }
  Number base_unit() const noexcept { return unit_; }
  Number initial_balance() const noexcept { return initial_; }
  Number loss_floor() const noexcept { return loss_floor_; }  // initial_balance - max_loss
  Number target() const noexcept { return target_; }          // initial_balance + goal
  Number table_limit() const noexcept { return max_dozen_; }

 private:
  Number unit_{0, true};
  Number initial_{0, true};
  Number loss_floor_{0, true};
  Number target_{0, true};
  Number max_dozen_{std::numeric_limits<double>::infinity(), false};
  long long loss_cap_ = 0;  // most losses with 2 * base_unit * losses in range

 public:
  // Whether every int of the state is still held exactly, and will be after
  // the next raise.
  bool holds(const State<Doubles>& s) const noexcept {
    return fits(s.balance) && fits(s.bet_amount) && fits(s.cycle_start) &&
           !(unit_.is_int && s.losses > loss_cap_);
  }
};

// ---------------------------------------------------------------------------
// Hundredths.
//
// Every balance and stake of a session is a rounded value: the double nearest
// to some whole number n of hundredths. Below kCentsRange in size, such
// doubles lie so close to n / 100 (within 2^-17) that a sum or difference of
// two of them, rounded to two decimals, is exactly the double nearest to the
// sum or difference of their hundredths; and such doubles are ordered as
// their hundredths are. So the session can hold n itself and skip the
// division that every round(x, 2) ends with. The tests against the loss
// floor and the goal become tests against the first n whose double passes
// them. Where an exact half-hundredth arises (half an odd stake) or a value
// is not a rounded one (the sum of a stake and its raise), the step is done
// on the doubles themselves; a stake that is not a rounded value, or an
// amount grown too large, ends this back-end's exactness (see holds()).

// An amount in hundredths, with the interpreter's int/float distinction.
struct Cents {
  int64_t n;
  bool is_int;
};

// A stake in hundredths, with the least balance that can afford it (the
// first n with cents_value(n) >= loss_floor + stake). When the stake is not
// a rounded value (`rounded` false), `raw` holds it and `n` means nothing.
struct CentsStake {
  int64_t n;
  bool is_int;
  int64_t affordable_from;
  bool rounded;
  double raw;
};

class Hundredths {
 public:
  using Money = Cents;
  using Stake = CentsStake;

  // Amounts (in units) of at most 2^33 keep every value of one spin below
  // kCentsRange.
  static constexpr double kAmountLimit = 8589934592.0;
  static constexpr int64_t kLimit = int64_t{858993459200};  // 2^33 units in hundredths

  Hundredths() noexcept = default;
  // From the same amounts on doubles; usable() says whether they are small
  // enough for this back-end.
  explicit Hundredths(const Doubles& d) noexcept
      : unit_(d.base_unit().value),
        unit_int_(d.base_unit().is_int),
        two_units_(2.0 * d.base_unit().value),
        loss_floor_(d.loss_floor().value),
        max_dozen_(d.table_limit().value) {
    mode_index = d.mode_index;
    const double first = money::round2_exact(two_units_);
    usable_ = std::fabs(unit_) <= kAmountLimit &&
              std::fabs(d.initial_balance().value) <= kAmountLimit && !std::isnan(loss_floor_) &&
              !std::isnan(d.target().value) && first > 0;
    if (!usable_) return;
    const int64_t first_cents = money::round2_cents(two_units_);
    first_stake_ = {first_cents, unit_int_, first_at_or_above(loss_floor_ + first), true, 0};
    start_ = {money::round2_cents(d.initial_balance().value), d.initial_balance().is_int};
    target_ = first_at_or_above(d.target().value);
    loss_cap_ = static_cast<long long>(kAmountLimit / std::fabs(two_units_));
    // Whether the amounts are in quarters (see Quarters).
    const int64_t unit_cents = money::round2_cents(unit_);
    quarters_ =
        money::cents_value(unit_cents) == unit_ && unit_cents % 25 == 0 && start_.n % 25 == 0;
    unit_cents_ = unit_cents;
    if (std::fabs(loss_floor_) < kAmountLimit) {
      const int64_t floor_cents = money::round2_cents(loss_floor_);
      floor_quarters_ = money::cents_value(floor_cents) == loss_floor_ && floor_cents % 25 == 0;
      floor_cents_ = floor_cents;
    }
    // See Quarters::play_simulator.
    constexpr int64_t kBound = kLimit / 16;
    session_bounded_ = in_quarters() && std::llabs(start_.n) <= kBound &&
                       std::llabs(target_) <= kBound && std::llabs(floor_cents_) <= kBound &&
                       unit_cents_ <= kBound &&
                       first_stake_.affordable_from == floor_cents_ + first_stake_.n;
  }

  bool usable() const noexcept { return usable_; }
  // Whether Quarters can play these amounts (see there).
  bool in_quarters() const noexcept { return usable_ && quarters_ && floor_quarters_; }

  // With kLive: the row of kModes the session plays.
  int mode_index = 0;

  static bool failed(const Cents&) noexcept { return false; }
  static bool failed(const CentsStake&) noexcept { return false; }

  Cents initial_balance() const noexcept { return start_; }  // already rounded
  static Cents rounded(Cents x) noexcept { return x; }       // a rounded value rounds to itself
  CentsStake first_stake() const noexcept { return first_stake_; }

  static Cents staked(Cents balance, const CentsStake& bet) noexcept {
    return {balance.n - bet.n, balance.is_int && bet.is_int};
  }
  static Cents after_win(Cents balance, const CentsStake& bet) noexcept {
    return {after_win(balance.n, bet.n), false};
  }
  CentsStake raised(const CentsStake& bet, long long losses, bool) const noexcept {
    const bool is_int = bet.is_int && unit_int_;
    const int64_t raise = money::round2_cents(two_units_ * static_cast<double>(losses));
    // The sum is not rounded again, so it need not be a rounded value.
    const double sum = money::cents_value(bet.n) + money::cents_value(raise);
    if (sum == money::cents_value(bet.n + raise)) {
      return {bet.n + raise, is_int, affordable_from(bet.n + raise), true, 0};
    }
    return {0, is_int, 0, false, sum};
  }
  Cents one_unit_up(Cents cycle_start) const noexcept {
    return {money::round2_cents(money::cents_value(cycle_start.n) + unit_), false};
  }
  CentsStake resized(Cents cycle_start, Cents balance) const noexcept {
    const int64_t delta = money::round2_cents(
        (money::cents_value(cycle_start.n) - money::cents_value(balance.n)) + unit_);
    // 2 * delta doubles the double exactly, and a rounded value rounds to itself.
    const int64_t stake = 2 * delta;
    return {stake, false, affordable_from(stake), true, 0};
  }

  static int greater(Cents a, Cents b) noexcept { return a.n > b.n; }
  static int affordable(Cents balance, const CentsStake& bet) noexcept {
    return balance.n >= bet.affordable_from;
  }
  int below_goal(Cents balance) const noexcept { return balance.n < target_; }
  int reached_goal(Cents balance) const noexcept { return balance.n >= target_; }
  int within_table(const CentsStake& bet) const noexcept {
    const int64_t half =
        (bet.n & 1) == 0 ? bet.n / 2 : money::round2_cents(money::cents_value(bet.n) / 2.0);
    return money::cents_value(half) <= max_dozen_;
  }
  int mode() const noexcept { return mode_index; }

  // Whether the state is still exact here: a rounded stake, amounts within
  // kLimit, and few enough losses for the next raise to stay in range.
  template <class S>  // State<Hundredths> or State<Quarters>
  bool holds(const S& s) const noexcept {
    // One test for all: each is a value in range, combined without branches
    // (as integers, which & joins without reading like a mistaken &&).
    const unsigned all = unsigned{s.bet_amount.rounded} & unsigned{within(s.balance.n)} &
                         unsigned{within(s.bet_amount.n)} & unsigned{within(s.cycle_start.n)} &
                         unsigned{s.losses <= loss_cap_};
    return all != 0;
  }

  // The same state on doubles.
  template <class S>  // State<Hundredths> or State<Quarters>
  static State<Doubles> to_doubles(const S& s) noexcept {
    State<Doubles> d;
    d.balance = {money::cents_value(s.balance.n), s.balance.is_int};
    d.bet_amount = {s.bet_amount.rounded ? money::cents_value(s.bet_amount.n) : s.bet_amount.raw,
                    s.bet_amount.is_int};
    d.cycle_start = {money::cents_value(s.cycle_start.n), s.cycle_start.is_int};
    d.losses = s.losses;
    d.increased = s.increased;
    return d;
  }

  // The least n with cents_value(n) >= x (x not NaN); far below or far above
  // every amount of this back-end when x lies beyond them.
  static int64_t first_at_or_above(double x) noexcept {
    if (x < -2 * kAmountLimit) return kAlways;
    if (x > 2 * kAmountLimit) return kNever;
    int64_t n = static_cast<int64_t>(std::ceil(x * 100.0));
    while (money::cents_value(n - 1) >= x) --n;
    while (money::cents_value(n) < x) ++n;
    return n;
  }

 protected:
  // The least balance that affords the rounded stake `stake`: the first n
  // with cents_value(n) >= loss_floor + cents_value(stake). A loss floor in
  // quarters is the exact value of its hundredths, and so is that sum.
  int64_t affordable_from(int64_t stake) const noexcept {
    if (floor_quarters_) return floor_cents_ + stake;
    return first_at_or_above(loss_floor_ + money::cents_value(stake));
  }

  static constexpr int64_t kAlways = -(int64_t{1} << 60);
  static constexpr int64_t kNever = int64_t{1} << 60;

  static bool within(int64_t n) noexcept {
    return static_cast<uint64_t>(n) + static_cast<uint64_t>(kLimit) <=
           2 * static_cast<uint64_t>(kLimit);
  }

  // round(balance + (3 * stake) / 2, 2) in hundredths.
  static int64_t after_win(int64_t balance, int64_t stake) noexcept {
    if ((stake & 1) == 0) return balance + stake / 2 * 3;
    // Half an odd stake is a half-hundredth: the doubles decide.
    return money::round2_cents(money::cents_value(balance) +
                               (3.0 * money::cents_value(stake)) / 2.0);
  }

  double unit_ = 0;
  bool unit_int_ = false;
  double two_units_ = 0;
  double loss_floor_ = 0;
  double max_dozen_ = std::numeric_limits<double>::infinity();
  bool usable_ = false;
  CentsStake first_stake_{0, false, 0, true, 0};
  Cents start_{0, false};
  int64_t target_ = 0;
  long long loss_cap_ = 0;
  bool quarters_ = false;         // base unit and start balance in quarters
  int64_t unit_cents_ = 0;        // with quarters_
  bool floor_quarters_ = false;   // loss floor in quarters
  int64_t floor_cents_ = 0;       // with floor_quarters_
  bool session_bounded_ = false;  // see Quarters::play_simulator
};

// Hundredths for amounts in whole quarters (0.25, 0.5, 1, 2.75): a base unit,
// a start balance and a loss floor in quarters keep every amount of the
// session in quarters and every stake in halves, and each such double is the
// exact value of its hundredths. Then the rule's sums, differences and
// roundings are those of the hundredths themselves: no step needs a double,
// and none a branch of its own. Only when `Hundredths::in_quarters()`.
class Quarters : public Hundredths {
 public:
  Quarters() noexcept = default;
  explicit Quarters(const Doubles& d) noexcept : Hundredths(d) {}

  static Cents after_win(Cents balance, const CentsStake& bet) noexcept {
    return {balance.n + bet.n / 2 * 3, false};  // the stake is even
  }
  CentsStake raised(const CentsStake& bet, long long losses, bool) const noexcept {
    const int64_t stake = bet.n + 2 * unit_cents_ * losses;
    return {stake, bet.is_int && unit_int_, floor_cents_ + stake, true, 0};
  }
  Cents one_unit_up(Cents cycle_start) const noexcept {
    return {cycle_start.n + unit_cents_, false};
  }
  CentsStake resized(Cents cycle_start, Cents balance) const noexcept {
    const int64_t stake = 2 * (cycle_start.n - balance.n + unit_cents_);
    return {stake, false, floor_cents_ + stake, true, 0};
  }

  // Whether play_simulator can play these amounts.
  bool session_bounded() const noexcept { return session_bounded_; }

  // The simulator's session (the kSimulator rules) from `s` on to its end,
  // spin for spin as goes_on, spin and reached_goal play it: 1 when it
  // reached the goal, 0 when not, or the failure (< 0) that `draw()` gave.
  // `draw()` is called once per spin, after the stake is booked, and gives 1
  // for a win and 0 for a loss. The amounts' int/float kinds decide nothing
  // here (they matter only to a hand-over, which never happens), so they are
  // not carried.
  //
  // The outcome of a random spin is what a processor cannot predict, so a
  // branch on it costs a refilled pipeline at about every third spin, more
  // than everything else a spin does here. This form takes no branch on it:
  // it works out every candidate of book_win and keeps the one the rule
  // chooses by masks.
  //
  // Only when session_bounded(): the start balance, the goal's and the loss
  // floor's first hundredths and the base unit are each at most R = kLimit /
  // 16 in size. Then no amount of the session ever leaves the range that
  // holds() asks for, so the state needs no test of it at any spin (all in
  // hundredths, u the base unit):
  // - every stake is at least 2u (a raise adds to one, a resize is twice
  //   the gap to one unit above the cycle start, at least u);
  // - a spin is played only while floor + stake <= balance < target, so its
  //   stake is below 2R and its balance below R; after it the balance is at
  //   least the floor (>= -R), or below R + R after a win, which adds half
  //   the stake; a cycle start is such a balance;
  // - a run of losses spends at least 2u each, from below R to no less than
  //   -R: at most R / u of them; a raise after which a spin is played made a
  //   stake below 2R, so it counted at most R / u losses, and any raise at
  //   most 2R / u, far fewer than the 8R / u that holds() admits;
  // - so a raised stake is below 2R + 4R, a resized one below 2(2R + R + R).
  template <class Draw>
  int play_simulator(const State<Quarters>& s, Draw&& draw) const noexcept {
    // The amounts in locals that no call can reach, so that they stay in
    // registers across the calls of `draw`; the formulas are those above.
    const int64_t floor = floor_cents_;
    const int64_t target = target_;
    const int64_t unit = unit_cents_;
    const int64_t first = first_stake_.n;
    int64_t balance = s.balance.n;
    int64_t stake = s.bet_amount.n;
    int64_t cycle_start = s.cycle_start.n;
    int64_t losses = s.losses;
    int64_t increased = s.increased;
    while (true) {
      // goes_on(): a loss floor in quarters is the exact value of its
      // hundredths, and so is its sum with a stake.
      if ((balance >= floor + stake) + (balance < target) != 2) return balance >= target;
      balance -= stake;  // stake()
      const int win = draw();
      if (win < 0) return win;
      // book_win(), every branch at once; the stake is even and positive.
      const int64_t back = (stake >> 1) * 3;
      const int64_t won = balance + back;                   // after_win()
      const int64_t new_cycle = won > cycle_start;          // new_cycle()
      const int64_t raise = (new_cycle | increased) ^ 1;    // raised()
      const int64_t resize = (new_cycle ^ 1) & increased &  // resized()
                             int64_t{won + back > cycle_start + unit};
      int64_t next = pick(resize, 2 * (cycle_start - won + unit), stake);
      next = pick(raise, stake + 2 * unit * losses, next);
      next = pick(new_cycle, first, next);
      // Then the win, or the loss (book_loss()).
      const int64_t w = win;
      stake = pick(w, next, stake);
      cycle_start = pick(w & new_cycle, won, cycle_start);
      losses = pick(w, pick(new_cycle, 0, losses), losses + 1);
      increased = w & (increased | raise);
      balance = pick(w, won, balance);
    }
  }

 private:
  // `a` when `c` is 1, `b` when it is 0, without a branch.
  static int64_t pick(int64_t c, int64_t a, int64_t b) noexcept { return b ^ ((a ^ b) & -c); }
};

}  // namespace trevalle::progression
