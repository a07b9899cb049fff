#include "analysis/cycles.hpp"

#include <algorithm>
#include <bit>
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

struct Entry {
  double s;
  double mass;
  uint32_t j;  // the lowest cycle start (as a step number) the path can be alive at
  bool increased;
};

// Range sums over the cycle starts 0..W-1, added as differences.
class Ranges {
 public:
  Ranges() = default;
  explicit Ranges(size_t w) : diff_(w + 1, 0.0) {}
  void add(size_t from, size_t to, double v) noexcept {
    if (from >= to) return;
    diff_[from] += v;
    diff_[to] -= v;
  }
  std::vector<double> totals() const {
    std::vector<double> out(diff_.size() - 1);
    double run = 0;
    for (size_t i = 0; i + 1 < diff_.size(); ++i) out[i] = run += diff_[i];
    return out;
  }

 private:
  std::vector<double> diff_{0.0};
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
    for (Ranges* r : {&spins_, &staked_, &kill_mass_, &kill_d_, &table_mass_, &table_d_}) {
      *r = Ranges(w_);
    }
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

  // The least cycle start, as a step number, at which a deficit d and a
  // stake s can still be played.
  int64_t needed_step(int64_t d, double s) {
    const uint64_t key = std::bit_cast<uint64_t>(s);
    auto found = affordable_from_.find(key);
    int64_t a;
    if (found != affordable_from_.end()) {
      a = found->second;
    } else {
      const Setting& st = chain_.setting();
      a = least_passing(st.initial_balance - st.max_loss + s,
                        [&](double b) { return chain_.affordable(b, s); });
      affordable_from_.emplace(key, a);
    }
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

  // The move from `r`, made at the lowest and the highest cycle start.
  Move move(const Rel& r, bool win) const {
    const Move low = move_at(c0_, r, win);
    const Move high = move_at(cycle_start(static_cast<int64_t>(w_) - 1), r, win);
    if (!same(low, high)) throw NotShiftInvariant{};
    return low;
  }

  std::vector<Entry>& cell(std::vector<std::vector<Entry>>& level, int64_t d) {
    const size_t i = static_cast<size_t>(d / k_);
    if (i >= level.size()) level.resize(i + 1);
    return level[i];
  }

  // A path arrives at `r` with `mass`, alive from cycle step `j` up: the
  // loss test and the table test end it where they fail, else it waits in
  // its level for its spin.
  void arrive(std::vector<std::vector<Entry>>& level, const Rel& r, uint32_t j, double mass) {
    const int64_t w = static_cast<int64_t>(w_);
    const int64_t need = needed_step(r.d, r.s);
    if (need > j) {
      const size_t to = static_cast<size_t>(std::min(need, w));
      kill_mass_.add(j, to, mass);
      kill_d_.add(j, to, mass * static_cast<double>(r.d));
      if (need >= w) return;
      j = static_cast<uint32_t>(need);
    }
    if (!chain_.within_table(r.s)) {
      table_mass_.add(j, w_, mass);
      table_d_.add(j, w_, mass * static_cast<double>(r.d));
      return;
    }
    if (++held_ > max_entries_) throw Outgrown{held_};
    cell(level, r.d).push_back({r.s, mass, j, r.increased});
  }

  Ranges& ends_in(int64_t gain, bool increased) {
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
    const int64_t need_first = needed_step(0, first_);
    if (need_first >= static_cast<int64_t>(w_) || !chain_.within_table(first_)) return;
    const Move lost = move({0, first_, 0, false}, false);
    std::vector<std::vector<Entry>> level, next_level;
    arrive(level, lost.next, static_cast<uint32_t>(need_first), 1.0);
    uint64_t since_poll = 0;
    for (int64_t losses = 1; held_ > 0; ++losses) {
      for (size_t i = level.size(); i-- > 0;) {
        std::vector<Entry>& here = level[i];
        if (here.empty()) continue;
        const int64_t d = static_cast<int64_t>(i) * k_;
        std::sort(here.begin(), here.end(), [](const Entry& a, const Entry& b) {
          if (a.s != b.s) return a.s < b.s;
          if (a.increased != b.increased) return a.increased < b.increased;
          return a.j < b.j;
        });
        size_t at = 0;
        while (at < here.size()) {
          // One state: the entries with this stake and `increased`.
          const double s = here[at].s;
          const bool inc = here[at].increased;
          size_t end = at;
          while (end < here.size() && here[end].s == s && here[end].increased == inc) ++end;
          ++lowest_step_count_[here[at].j];
          const Rel r{d, s, losses, inc};
          const Move win = move(r, true);
          const Move loss = move(r, false);
          for (size_t e = at; e < end;) {
            const uint32_t j = here[e].j;
            double mass = 0;
            for (; e < end && here[e].j == j; ++e) mass += here[e].mass;
            spins_.add(j, w_, mass);
            staked_.add(j, w_, mass * s);
            arrive(next_level, loss.next, j, mass * (1 - p_));
            if (win.new_cycle) {
              ends_in(win.gain, win.increased).add(j, w_, mass * p_);
            } else {
              if (win.next.d >= d) throw NotShiftInvariant{};
              arrive(level, win.next, j, mass * p_);
            }
          }
          since_poll += end - at;
          if (since_poll > 4096) {
            since_poll = 0;
            stopper_.poll();
          }
          at = end;
        }
        held_ -= here.size();
        std::vector<Entry>().swap(here);
      }
      level.swap(next_level);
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
    for (const Ranges& r : new_cycles_) ends.push_back(r.totals());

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
    for (const auto& [j, count] : lowest_step_count_) states += count * played_from[j];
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
  std::unordered_map<uint32_t, uint64_t> lowest_step_count_;
  Ranges spins_, staked_, kill_mass_, kill_d_, table_mass_, table_d_;
  std::unordered_map<int64_t, size_t> new_cycle_index_;
  std::vector<int64_t> new_cycle_keys_;
  std::vector<Ranges> new_cycles_;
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
