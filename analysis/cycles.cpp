#include "analysis/cycles.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "analysis/full_chain.hpp"

namespace trevalle::exact {
namespace {

using money::cents_value;
using money::round2_cents;
using State = Chain::State;

// Amounts up to this size keep every value of a session far inside the
// range in which hundredths stand for the doubles exactly.
constexpr double kAmountLimit = 1e9;

int64_t ceil_div(int64_t a, int64_t b) noexcept {  // b > 0
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// The hundredths of a rounded value.
int64_t cents_of(double x) {
  const int64_t n = round2_cents(x);
  if (cents_value(n) != x) throw NotShiftInvariant{};
  return n;
}

// The least n whose double passes `pred`, a test that fails below some
// balance and holds from there up; `guess` is where to start looking.
template <class Pred>
int64_t least_passing(double guess, Pred pred) {
  int64_t n = static_cast<int64_t>(std::ceil(guess * 100.0));
  while (pred(cents_value(n - 1))) --n;
  while (!pred(cents_value(n))) ++n;
  return n;
}

// A state within a cycle, relative to its cycle start.
struct Rel {
  int64_t d;       // deficit below the cycle start, in hundredths
  double s;        // the stake as the session holds it
  int64_t losses;
  bool increased;
};

// Where a move from a state within a cycle leads: on, or out of the cycle
// into a new one `gain` hundredths higher.
struct Move {
  bool new_cycle;
  int64_t gain;
  bool increased;
  Rel next;
};

bool same(const Move& a, const Move& b) noexcept {
  if (a.new_cycle != b.new_cycle || a.increased != b.increased) return false;
  if (a.new_cycle) return a.gain == b.gain;
  return a.next.d == b.next.d && std::bit_cast<uint64_t>(a.next.s) == std::bit_cast<uint64_t>(b.next.s) &&
         a.next.losses == b.next.losses;
}

// The chance mass of the paths that reach one state, as a function of the
// cycle start (its step number j): 0 below `lo`, `values[j - lo]` up to
// `hi`, and `tail` from there up. It never falls as j grows: a higher cycle
// start keeps every path a lower one keeps.
struct Node {
  double s;
  double tail;
  int64_t a;  // the least balance that affords s
  uint32_t lo, hi;
  double* values;  // hi - lo of them, in its level's store
  bool increased;
};

// Room for the values of one level's states, in blocks that never move.
class Store {
 public:
  double* take(size_t n) {
    if (block_ == blocks_.size() || used_ + n > sizes_[block_]) {
      if (block_ < blocks_.size()) ++block_;
      while (block_ < blocks_.size() && sizes_[block_] < n) ++block_;
      if (block_ == blocks_.size()) {
        const size_t size = std::max<size_t>(n, size_t{1} << 18);
        blocks_.push_back(std::make_unique<double[]>(size));
        sizes_.push_back(size);
      }
      used_ = 0;
    }
    double* out = blocks_[block_].get() + used_;
    used_ += n;
    return out;
  }
  void clear() noexcept {
    block_ = 0;
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
  std::vector<size_t> sizes_;
  size_t block_ = 0, used_ = 0;
};

// The states with one count of losses, by deficit (in base units), and the
// values of their masses.
struct Level {
  std::vector<std::vector<Node>> cells;
  Store store;

  void clear() {
    for (auto& c : cells) c.clear();
    store.clear();
  }
};

// Range sums over the cycle starts 0..W-1, added as differences. Each
// difference gathers millions of terms of both signs, so it is summed with
// its rounding error carried along (Neumaier).
class Ranges {
 public:
  Ranges() = default;
  explicit Ranges(size_t w) : sum_(w + 1, 0.0), carry_(w + 1, 0.0) {}
  void add(size_t from, size_t to, double v) noexcept {
    if (from >= to) return;
    accumulate(from, v);
    accumulate(to, -v);
  }
  std::vector<double> totals() const {
    std::vector<double> out(sum_.size() - 1);
    double run = 0, run_carry = 0;
    for (size_t i = 0; i + 1 < sum_.size(); ++i) {
      for (double x : {sum_[i], carry_[i]}) {
        const double t = run + x;
        run_carry += std::fabs(run) >= std::fabs(x) ? (run - t) + x : (x - t) + run;
        run = t;
      }
      out[i] = run + run_carry;
    }
    return out;
  }

 private:
  void accumulate(size_t i, double x) noexcept {
    const double t = sum_[i] + x;
    carry_[i] += std::fabs(sum_[i]) >= std::fabs(x) ? (sum_[i] - t) + x : (x - t) + sum_[i];
    sum_[i] = t;
  }
  std::vector<double> sum_{0.0}, carry_{0.0};
};

// Sums over the cycle starts 0..W-1: per cycle start where a mass function
// has its values, and as differences for its tails.
class PerStart {
 public:
  PerStart() = default;
  explicit PerStart(size_t w) : dense_(w, 0.0), tails_(w) {}
  void add(const double* __restrict values, uint32_t lo, uint32_t hi, double tail, double factor,
           uint32_t to) noexcept {
    const uint32_t top = std::min(hi, to);
    double* __restrict out = dense_.data() + lo;
    for (uint32_t j = 0; j + lo < top; ++j) out[j] += factor * values[j];
    if (to > hi) tails_.add(hi, to, factor * tail);
  }
  // Two sums at once: `this` with factor 1 and `other` with `factor`.
  void add_with(PerStart& other, const double* __restrict values, uint32_t lo, uint32_t hi, double tail,
                double factor, uint32_t to) noexcept {
    double* __restrict one = dense_.data() + lo;
    double* __restrict two = other.dense_.data() + lo;
    for (uint32_t j = 0; j + lo < hi; ++j) {
      one[j] += values[j];
      two[j] += factor * values[j];
    }
    tails_.add(hi, to, tail);
    other.tails_.add(hi, to, factor * tail);
  }
  std::vector<double> totals() const {
    std::vector<double> out = tails_.totals();
    for (size_t j = 0; j < out.size(); ++j) out[j] += dense_[j];
    return out;
  }

 private:
  std::vector<double> dense_;
  Ranges tails_;
};

class CycleWalk {
 public:
  CycleWalk(Chain& chain, uint64_t max_entries, const Stopper& stopper)
      : chain_(chain), max_entries_(max_entries), stopper_(stopper) {
    const Setting& st = chain.setting();
    p_ = st.win_probability();
    k_ = round2_cents(st.base_unit);
    first_ = chain.first_stake();
    c0_ = cents_of(money::round2_exact(st.initial_balance));
    target_ = least_passing(st.initial_balance + st.goal,
                           [&](double b) { return !chain_.below_goal(b); });
    w_ = target_ > c0_ ? static_cast<size_t>(ceil_div(target_ - c0_, k_)) : 0;
    for (PerStart* r : {&spins_, &staked_, &kill_mass_, &kill_d_, &table_mass_, &table_d_}) {
      *r = PerStart(w_);
    }
    lowest_step_count_.assign(w_, 0);
  }

  Solution run() {
    Solution solution;
    if (w_ > 0) {
      walk_cycle();
      join_cycles(solution);
    } else {
      State s = start_state(0, false);
      solution.start = Expectation::ending(chain_.outcome(s), s.balance.value);
    }
    return solution;
  }

 private:
  int64_t cycle_start(int64_t j) const noexcept { return c0_ + j * k_; }

  State start_state(int64_t j, bool increased) const noexcept {
    State s;
    s.balance = money_number(cents_value(cycle_start(j)));
    s.bet_amount = money_number(first_);
    s.cycle_start = s.balance;
    s.losses = 0;
    s.increased = increased;
    return s;
  }

  // The least balance, in hundredths, that affords the stake s.
  int64_t affordable_from(double s) {
    const uint64_t key = std::bit_cast<uint64_t>(s);
    auto found = affordable_from_.find(key);
    if (found != affordable_from_.end()) return found->second;
    const Setting& st = chain_.setting();
    const int64_t a = least_passing(st.initial_balance - st.max_loss + s,
                                    [&](double b) { return chain_.affordable(b, s); });
    affordable_from_.emplace(key, a);
    return a;
  }

  // The least cycle start, as a step number, at which a deficit d can still
  // play a stake affordable from the balance a.
  int64_t needed_step(int64_t d, int64_t a) const noexcept {
    return std::max<int64_t>(0, ceil_div(d + a - c0_, k_));
  }

  Move move_at(int64_t c, const Rel& r, bool win) const {
    State s;
    s.balance = money_number(cents_value(c - r.d));
    s.bet_amount = money_number(r.s);
    s.cycle_start = money_number(cents_value(c));
    s.losses = r.losses;
    s.increased = r.increased;
    const State t = chain_.after(s, win);
    Move m{};
    m.increased = t.increased;
    const int64_t b = cents_of(t.balance.value);
    if (t.cycle_start.value != s.cycle_start.value) {
      m.new_cycle = true;
      m.gain = b - c;
      if (m.gain <= 0 || m.gain % k_ != 0) throw NotShiftInvariant{};
      return m;
    }
    const int64_t stake = round2_cents(t.bet_amount.value);
    if (stake % 2 != 0 || std::fabs(t.bet_amount.value - cents_value(stake)) > 1e-7) {
      throw NotShiftInvariant{};
    }
    m.next = {c - b, t.bet_amount.value, t.losses, t.increased};
    if (m.next.d < 0 || m.next.d % k_ != 0) throw NotShiftInvariant{};
    return m;
  }

  // The move from `r`, made at the lowest cycle start, and a win also at
  // the highest. (A loss only takes the stake off a balance, both on the
  // grid of hundredths, which no cycle start can round differently.)
  Move move(const Rel& r, bool win) const {
    const Move low = move_at(c0_, r, win);
    if (win && !same(low, move_at(cycle_start(static_cast<int64_t>(w_) - 1), r, win))) {
      throw NotShiftInvariant{};
    }
    return low;
  }

  // A path bundle arrives at `r` with mass `factor` times (values on
  // [lo, hi), tail above): the loss test and the table test end it where
  // they fail, the rest joins the state's mass in `level`.
  void arrive(Level& level, const Rel& r, int64_t a, const double* values, uint32_t lo, uint32_t hi,
              double tail, double factor) {
    const uint32_t w = static_cast<uint32_t>(w_);
    const int64_t need64 = needed_step(r.d, a);
    const uint32_t need = static_cast<uint32_t>(std::min<int64_t>(need64, w));
    const double d = static_cast<double>(r.d);
    if (need > lo) {
      kill_mass_.add(values, lo, hi, tail, factor, need);
      kill_d_.add(values, lo, hi, tail, factor * d, need);
      if (need >= w) return;
      if (need >= hi) {
        values += hi - lo;
        lo = hi = need;
      } else {
        values += need - lo;
        lo = need;
      }
    }
    if (!chain_.within_table(r.s)) {
      table_mass_.add(values, lo, hi, tail, factor, w);
      table_d_.add(values, lo, hi, tail, factor * d, w);
      return;
    }
    const size_t i = static_cast<size_t>(r.d / k_);
    if (i >= level.cells.size()) level.cells.resize(i + 1);
    std::vector<Node>& cell = level.cells[i];
    for (Node& n : cell) {
      if (n.s != r.s || n.increased != r.increased) continue;
      merge(level, n, values, lo, hi, tail, factor);
      return;
    }
    if (++held_ > max_entries_) throw Outgrown{held_};
    double* __restrict own = level.store.take(hi - lo);
    for (uint32_t j = 0; j < hi - lo; ++j) own[j] = factor * values[j];
    cell.push_back(Node{r.s, factor * tail, a, lo, hi, own, r.increased});
  }

  // n += factor * (values on [lo, hi), tail above).
  static void merge(Level& level, Node& n, const double* __restrict values, uint32_t lo, uint32_t hi, double tail,
                    double factor) {
    const double add_tail = factor * tail;
    if (lo < n.lo || hi > n.hi) {
      const uint32_t new_lo = std::min(n.lo, lo), new_hi = std::max(n.hi, hi);
      double* grown = level.store.take(new_hi - new_lo);
      for (uint32_t j = new_lo; j < n.lo; ++j) grown[j - new_lo] = 0;
      for (uint32_t j = n.lo; j < n.hi; ++j) grown[j - new_lo] = n.values[j - n.lo];
      for (uint32_t j = n.hi; j < new_hi; ++j) grown[j - new_lo] = n.tail;
      n.values = grown;
      n.lo = new_lo;
      n.hi = new_hi;
    }
    double* __restrict out = n.values + (lo - n.lo);
    for (uint32_t j = 0; j < hi - lo; ++j) out[j] += factor * values[j];
    out = n.values + (hi - n.lo);
    for (uint32_t j = hi; j < n.hi; ++j) *out++ += add_tail;
    n.tail += add_tail;
  }

  PerStart& ends_in(int64_t gain, bool increased) {
    const int64_t key = (gain / k_) * 2 + (increased ? 1 : 0);
    auto found = new_cycle_index_.find(key);
    if (found != new_cycle_index_.end()) return new_cycles_[found->second];
    new_cycle_index_.emplace(key, new_cycles_.size());
    new_cycle_keys_.push_back(key);
    new_cycles_.emplace_back(w_);
    return new_cycles_.back();
  }

  // Every cycle from its first loss on, for all cycle starts at once.
  void walk_cycle() {
    const uint32_t w = static_cast<uint32_t>(w_);
    const int64_t need_first = needed_step(0, affordable_from(first_));
    if (need_first >= static_cast<int64_t>(w_) || !chain_.within_table(first_)) return;
    const Move lost = move({0, first_, 0, false}, false);
    Level level, next_level;
    const double one = 1.0;
    const uint32_t lo0 = static_cast<uint32_t>(need_first);
    arrive(level, lost.next, affordable_from(first_), &one, lo0, lo0, 1.0, 1.0);
    uint64_t since_poll = 0;
    for (int64_t losses = 1; held_ > 0; ++losses) {
      for (size_t i = level.cells.size(); i-- > 0;) {
        const int64_t d = static_cast<int64_t>(i) * k_;
        // Wins lead to lower deficits of this level, so this cell is
        // complete; new states may still join lower cells meanwhile.
        for (size_t e = 0; e < level.cells[i].size(); ++e) {
          const Node n = level.cells[i][e];
          const double* values = n.values;
          ++lowest_step_count_[n.lo];
          const Rel r{d, n.s, losses, n.increased};
          const Move win = move(r, true);
          const Move loss = move(r, false);
          spins_.add_with(staked_, values, n.lo, n.hi, n.tail, n.s, w);
          arrive(next_level, loss.next, n.a, values, n.lo, n.hi, n.tail, 1 - p_);
          if (win.new_cycle) {
            ends_in(win.gain, win.increased).add(values, n.lo, n.hi, n.tail, p_, w);
          } else {
            if (win.next.d >= d) throw NotShiftInvariant{};
            arrive(level, win.next, affordable_from(win.next.s), values, n.lo, n.hi, n.tail, p_);
          }
          if (++since_poll > 2048) {
            since_poll = 0;
            stopper_.poll();
          }
        }
        held_ -= level.cells[i].size();
        std::vector<Node>().swap(level.cells[i]);
      }
      std::swap(level, next_level);
      next_level.clear();
    }
  }

  // The cycles joined into sessions, from the highest cycle start down.
  void join_cycles(Solution& solution) {
    const size_t w = w_;
    const std::vector<double> spins = spins_.totals(), staked = staked_.totals(),
                              kill_mass = kill_mass_.totals(), kill_d = kill_d_.totals(),
                              table_mass = table_mass_.totals(), table_d = table_d_.totals();
    std::vector<std::vector<double>> ends;
    for (const PerStart& r : new_cycles_) ends.push_back(r.totals());

    std::vector<Expectation> value[2] = {std::vector<Expectation>(w), std::vector<Expectation>(w)};
    std::vector<uint8_t> plays[2] = {std::vector<uint8_t>(w), std::vector<uint8_t>(w)};
    std::vector<Move> wins[2] = {std::vector<Move>(w), std::vector<Move>(w)};
    auto value_at = [&](int64_t j, bool inc) -> Expectation {
      if (j < static_cast<int64_t>(w)) return value[inc][static_cast<size_t>(j)];
      const State s = start_state(j, inc);
      if (chain_.goes_on(s)) throw NotShiftInvariant{};
      return Expectation::ending(chain_.outcome(s), s.balance.value);
    };
    const Rel first{0, first_, 0, false};
    const Move lost = move(first, false);
    for (size_t jj = w; jj-- > 0;) {
      const int64_t j = static_cast<int64_t>(jj);
      const double c = cents_value(cycle_start(j));
      for (int x = 0; x < 2; ++x) {
        const State s = start_state(j, x != 0);
        if (!chain_.goes_on(s)) {
          value[x][jj] = Expectation::ending(chain_.outcome(s), c);
          continue;
        }
        plays[x][jj] = 1;
        const Move win = move_at(cycle_start(j), {0, first_, 0, x != 0}, true);
        if (!win.new_cycle || !same(move_at(cycle_start(j), {0, first_, 0, x != 0}, false), lost)) {
          throw NotShiftInvariant{};
        }
        wins[x][jj] = win;
        Expectation on_loss;
        on_loss[Expectation::kSpins] = spins[jj];
        on_loss[Expectation::kStaked] = staked[jj];
        on_loss[Expectation::kLoss] = kill_mass[jj];
        on_loss[Expectation::kFinalLoss] = (kill_mass[jj] * static_cast<double>(cycle_start(j)) - kill_d[jj]) / 100;
        on_loss[Expectation::kTable] = table_mass[jj];
        on_loss[Expectation::kFinalTable] = (table_mass[jj] * static_cast<double>(cycle_start(j)) - table_d[jj]) / 100;
        for (size_t e = 0; e < ends.size(); ++e) {
          const double m = ends[e][jj];
          if (m == 0) continue;
          const int64_t steps = new_cycle_keys_[e] / 2;
          on_loss.add_scaled(value_at(j + steps, (new_cycle_keys_[e] & 1) != 0), m);
        }
        value[x][jj] = after_spin(p_, value_at(j + win.gain / k_, win.increased), on_loss, first_);
      }
    }
    solution.start = value[0][0];

    // The states of the whole chain: each cycle start played (with either
    // `increased`), and each state within a cycle once for every cycle start
    // played at or above the lowest one its paths need.
    std::vector<uint8_t> reached[2] = {std::vector<uint8_t>(w), std::vector<uint8_t>(w)};
    std::vector<uint64_t> played_from(w + 1, 0);
    std::vector<uint8_t> played(w, 0);
    reached[0][0] = 1;
    uint64_t states = 0;
    for (size_t jj = 0; jj < w; ++jj) {
      for (int x = 0; x < 2; ++x) {
        if (!reached[x][jj] || !plays[x][jj]) continue;
        ++states;
        played[jj] = 1;
        const int64_t to = static_cast<int64_t>(jj) + wins[x][jj].gain / k_;
        if (to < static_cast<int64_t>(w)) reached[wins[x][jj].increased][static_cast<size_t>(to)] = 1;
        for (size_t e = 0; e < ends.size(); ++e) {
          const size_t next = jj + static_cast<size_t>(new_cycle_keys_[e] / 2);
          if (ends[e][jj] > 0 && next < w) reached[new_cycle_keys_[e] & 1][next] = 1;
        }
      }
    }
    for (size_t jj = w; jj-- > 0;) played_from[jj] = played_from[jj + 1] + played[jj];
    for (size_t j = 0; j < w; ++j) states += lowest_step_count_[j] * played_from[j];
    solution.states = states;
  }

  Chain& chain_;
  uint64_t max_entries_;
  const Stopper& stopper_;
  double p_ = 0;
  int64_t k_ = 1;      // the base unit in hundredths
  double first_ = 0;   // the first stake
  int64_t c0_ = 0;     // the first cycle start in hundredths
  int64_t target_ = 0; // the least balance at the goal
  size_t w_ = 0;       // cycle starts c0 + j * k below the goal: j < w
  uint64_t held_ = 0;
  std::unordered_map<uint64_t, int64_t> affordable_from_;
  std::vector<uint64_t> lowest_step_count_;
  PerStart spins_, staked_, kill_mass_, kill_d_, table_mass_, table_d_;
  std::unordered_map<int64_t, size_t> new_cycle_index_;
  std::vector<int64_t> new_cycle_keys_;
  std::vector<PerStart> new_cycles_;
};

}  // namespace

bool cycles_apply(const Setting& st) noexcept {
  for (double x : {st.base_unit, st.initial_balance, st.goal, st.max_loss}) {
    if (!(std::fabs(x) <= kAmountLimit)) return false;
  }
  const int64_t k = round2_cents(st.base_unit);
  return k >= 1 && cents_value(k) == st.base_unit;
}

Solution solve_cycles(Chain& chain, uint64_t max_entries, const Stopper& stopper) {
  CycleWalk walk(chain, max_entries, stopper);
  return walk.run();
}

}  // namespace trevalle::exact
