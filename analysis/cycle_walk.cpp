#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/cycle_blocks.hpp"
#include "analysis/cycle_containers.hpp"
#include "analysis/cycles.hpp"
#include "analysis/full_chain.hpp"
#include "analysis/length_walk.hpp"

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

// Division by the base unit in hundredths, as the walk does it for every
// state: a product with its reciprocal, corrected to the exact quotient
// (an integer division costs several times as much).
class UnitDivisor {
 public:
  UnitDivisor() = default;
  explicit UnitDivisor(int64_t k) noexcept : k_(k), inverse_(1.0 / static_cast<double>(k)) {}
  // floor(x / k), for |x| < 2^51.
  int64_t floor_of(int64_t x) const noexcept {
    // Truncated, not floored (a call to the library): the loops correct it.
    int64_t q = static_cast<int64_t>(static_cast<double>(x) * inverse_);
    while (q * k_ > x) --q;
    while ((q + 1) * k_ <= x) ++q;
    return q;
  }
  int64_t ceil_of(int64_t x) const noexcept { return -floor_of(-x); }
  // x / k when k divides x, else -1 (x >= 0).
  int64_t exact(int64_t x) const noexcept {
    const int64_t q = floor_of(x);
    return q * k_ == x ? q : -1;
  }

 private:
  int64_t k_ = 1;
  double inverse_ = 1;
};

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
  int64_t d;  // deficit below the cycle start, in hundredths
  double s;   // the stake as the session holds it
  int64_t losses;
  bool increased;
  int64_t cents = -1;  // the stake in hundredths when it is their double, else -1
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
  return a.next.d == b.next.d &&
         std::bit_cast<uint64_t>(a.next.s) == std::bit_cast<uint64_t>(b.next.s) &&
         a.next.losses == b.next.losses;
}

// The chance mass of the paths that reach one state, as a function of the
// cycle start (its step number j): 0 below `lo`, `values[j - lo]` up to
// `hi`, and `tail` from there up. It never falls as j grows: a higher cycle
// start keeps every path a lower one keeps. (When the masses are carried
// by blocks of cycle starts later, the walk keeps only lo, hi and the tail.)
struct Node {
  double s;
  double tail;
  int64_t a;  // the least balance that affords s
  uint32_t lo, hi;
  double* values;  // hi - lo of them, in its level's store (carried here)
  bool increased;
  uint32_t id;    // its number in the graph the length walk gets
  uint32_t slot;  // of its masses in the blocks' ring (when they carry them)
  int64_t cents;  // as in Rel
};

// Where the two moves out of a state lead, as arrive() finds them for the
// record.
struct Moves {
  Edge::Type loss_type = Edge::kKilled, win_type = Edge::kKilled;
  bool loss_first = false, win_first = false;
  Edge loss, win;
};

// The states with one count of losses, by deficit (in base units), and the
// values of their masses.
struct Level {
  std::vector<std::vector<Node>> cells;
  LevelIndex index;
  Store store;
  Charge charge;  // of the cells

  void clear() {
    for (auto& c : cells) c.clear();
    index.clear();
    store.clear();
  }
};

// Raised when the states recorded for the blocks would take more memory
// than the walk is allowed.
struct RecordTooLarge {};

class CycleWalk {
 public:
  // With `endings`, the walk also gathers the chance of each final balance
  // (distribution()), carrying the masses itself.
  CycleWalk(Chain& chain, uint64_t max_entries, unsigned threads, const Stopper& stopper,
            bool lengths, ExtremesAsked extremes, bool endings = false)
      : chain_(chain),
        max_entries_(max_entries),
        threads_(endings ? 1 : threads_asked(threads)),
        stopper_(stopper),
        lengths_(lengths),
        extremes_(extremes) {
    const Setting& st = chain.setting();
    p_ = st.win_probability();
    k_ = round2_cents(st.base_unit);
    unit_ = UnitDivisor(k_);
    first_ = chain.first_stake();
    first_cents_ = cents_if_whole(first_);
    hundredths_ = progression::Hundredths(chain.policy());
    quarters_ = progression::Quarters(chain.policy());
    c0_ = cents_of(money::round2_exact(st.initial_balance));
    target_ = least_passing(st.initial_balance + st.goal,
                            [&](double b) { return !chain_.below_goal(b); });
    w_ = target_ > c0_ ? static_cast<size_t>(ceil_div(target_ - c0_, k_)) : 0;
    for (PerStart* r : {&sums_.spins, &sums_.staked, &sums_.kill_mass, &sums_.kill_d,
                        &sums_.table_mass, &sums_.table_d}) {
      *r = PerStart(w_);
    }
    lowest_step_count_.assign(w_, 0);
    carry_here_ = threads_ == 1 || w_ < kBlocksFrom || w_ > kMostNarrow;
    if (endings) endings_ = std::make_unique<Endings>(w_);
    record_limit_ = kMostRecordedStates;
  }

  // The chance of each final balance, in hundredths, from a walk made with
  // `endings`, after run(): the cycles joined forward from the first cycle
  // start, each cycle's endings at each deficit taken from the walk.
  std::map<int64_t, double> final_balances() const {
    std::map<int64_t, double> ended;
    const size_t w = w_;
    if (w == 0) {
      ended[cents_of(chain_.start().balance.value)] = 1.0;
      return ended;
    }
    struct Ends {
      int64_t key;
      std::vector<double> chance;  // per cycle step
    };
    auto totals = [](const std::vector<int64_t>& keys, const std::vector<PerStart>& sums) {
      std::vector<Ends> out;
      for (size_t e = 0; e < keys.size(); ++e) out.push_back({keys[e], sums[e].totals()});
      return out;
    };
    const std::vector<Ends> kills = totals(endings_->kill.keys, endings_->kill.sums);
    const std::vector<Ends> tables = totals(endings_->table.keys, endings_->table.sums);
    const std::vector<Ends> cycles = totals(new_cycle_keys_, sums_.new_cycles);
    std::vector<double> mass[2] = {std::vector<double>(w, 0.0), std::vector<double>(w, 0.0)};
    mass[0][0] = 1.0;
    // A cycle start at or above the goal ends the session there.
    auto reach = [&](int64_t j, bool increased, double m) {
      if (j < static_cast<int64_t>(w)) {
        mass[increased][static_cast<size_t>(j)] += m;
      } else {
        ended[cycle_start(j)] += m;
      }
    };
    for (size_t jj = 0; jj < w; ++jj) {
      const int64_t j = static_cast<int64_t>(jj);
      for (int x = 0; x < 2; ++x) {
        const double m = mass[x][jj];
        if (m == 0) continue;
        if (!plays_[x][jj]) {
          ended[cycle_start(j)] += m;
          continue;
        }
        const Move& win = wins_[x][jj];
        reach(j + win.gain / k_, win.increased, m * p_);
        const double lost = m * (1 - p_);
        for (const std::vector<Ends>* limit : {&kills, &tables}) {
          for (const Ends& e : *limit) {
            if (e.chance[jj] != 0) ended[cycle_start(j) - e.key] += lost * e.chance[jj];
          }
        }
        for (const Ends& e : cycles) {
          if (e.chance[jj] != 0) reach(j + e.key / 2, (e.key & 1) != 0, lost * e.chance[jj]);
        }
      }
    }
    return ended;
  }

  Solution run() {
    Solution solution;
    if (w_ > 0) {
      walk_cycle();
      join_cycles(solution);
      solution.held = peak_held_;
      solution.recorded = recorded_states_;
    } else {
      State s = chain_.start();
      solution.start = Expectation::ending(chain_.outcome(s), s.balance.value);
      solution.lengths = Lengths{0, 0, 0};
    }
    return solution;
  }

 private:
  int64_t cycle_start(int64_t j) const noexcept { return c0_ + j * k_; }

  // The state in which a new cycle starts at cycle start j, with `increased`
  // as given: the walk follows both kinds of cycle.
  State start_state(int64_t j, bool increased) const noexcept {
    Chain::Policy policy = chain_.policy();
    State s;
    s.balance = money_number(cents_value(cycle_start(j)));
    progression::new_cycle(policy, s, chain_.rules());
    s.increased = increased;
    return s;
  }

  // The least balance, in hundredths, that affords the stake s.
  int64_t affordable_from(double s) {
    const uint64_t key = std::bit_cast<uint64_t>(s);
    if (const int64_t* found = affordable_from_.find(key)) return *found;
    const Setting& st = chain_.setting();
    const int64_t a = least_passing(st.initial_balance - st.max_loss + s,
                                    [&](double b) { return chain_.affordable(b, s); });
    affordable_from_.insert(key, a);
    return a;
  }

  // The least cycle start, as a step number, at which a deficit d can still
  // play a stake affordable from the balance a.
  int64_t needed_step(int64_t d, int64_t a) const noexcept {
    return std::max<int64_t>(0, unit_.ceil_of(d + a - c0_));
  }

  // The stake `s` in hundredths when it is their double, else -1.
  static int64_t cents_if_whole(double s) noexcept {
    const int64_t n = round2_cents(s);
    return cents_value(n) == s ? n : -1;
  }

  // A state at the start of a cycle, before its first spin.
  Rel cycle_first(bool increased) const noexcept { return {0, first_, 0, increased, first_cents_}; }

  // The move from `r` at the cycle start c (in hundredths). `known`, when
  // given, is a state whose stake the move may well lead to.
  void move_at(int64_t c, const Rel& r, bool win, const Rel* known, Move& m) const {
    if (quarters_.in_quarters()
            ? move_in_cents(quarters_, c, r, win, known, m)
            : hundredths_.usable() && move_in_cents(hundredths_, c, r, win, known, m)) {
      return;
    }
    m = move_in_doubles(c, r, win);
  }
  Move move_at(int64_t c, const Rel& r, bool win) const {
    Move m;
    move_at(c, r, win, nullptr, m);
    return m;
  }

  // The move played on hundredths (the progression's cheaper back-end, equal
  // to the doubles step for step while it holds the state); false when it
  // does not hold it, before or after.
  template <class H>
  bool move_in_cents(H& h, int64_t c, const Rel& r, bool win, const Rel* known, Move& m) const {
    if (r.cents < 0) return false;
    progression::State<H> s;
    s.balance = {c - r.d, false};
    s.bet_amount = {r.cents, false, 0, true, 0};
    s.cycle_start = {c, false};
    s.losses = r.losses;
    s.increased = r.increased;
    if (!h.holds(s)) return false;
    progression::spin(h, s, win, chain_.rules());
    if (!h.holds(s)) return false;
    // Field by field: a move is written once and read soon after, whole.
    m.increased = s.increased;
    if (s.cycle_start.n != c) {
      m.new_cycle = true;
      m.gain = s.balance.n - c;
      if (m.gain <= 0 || unit_.exact(m.gain) < 0) throw NotShiftInvariant{};
      return true;
    }
    m.new_cycle = false;
    m.gain = 0;
    if (s.bet_amount.n % 2 != 0) throw NotShiftInvariant{};
    // The stake's double: the same stake's when the move keeps it (a loss
    // does), else one division.
    const int64_t stake = s.bet_amount.n;
    const double value = stake == r.cents                            ? r.s
                         : known != nullptr && stake == known->cents ? known->s
                                                                     : cents_value(stake);
    m.next.d = c - s.balance.n;
    m.next.s = value;
    m.next.losses = s.losses;
    m.next.increased = s.increased;
    m.next.cents = stake;
    if (m.next.d < 0 || unit_.exact(m.next.d) < 0) throw NotShiftInvariant{};
    return true;
  }

  Move move_in_doubles(int64_t c, const Rel& r, bool win) const {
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
      if (m.gain <= 0 || unit_.exact(m.gain) < 0) throw NotShiftInvariant{};
      return m;
    }
    const int64_t stake = round2_cents(t.bet_amount.value);
    if (stake % 2 != 0 || std::fabs(t.bet_amount.value - cents_value(stake)) > 1e-7) {
      throw NotShiftInvariant{};
    }
    m.next = {c - b, t.bet_amount.value, t.losses, t.increased, cents_if_whole(t.bet_amount.value)};
    if (m.next.d < 0 || unit_.exact(m.next.d) < 0) throw NotShiftInvariant{};
    return m;
  }

  // The move from `r`, made at the lowest cycle start, and a win also at
  // the highest. (A loss only takes the stake off a balance, both on the
  // grid of hundredths, which no cycle start can round differently.)
  void move(const Rel& r, bool win, Move& low) const {
    move_at(c0_, r, win, nullptr, low);
    if (win) {
      Move high;
      move_at(cycle_start(static_cast<int64_t>(w_) - 1), r, win, &low.next, high);
      if (!same(low, high)) throw NotShiftInvariant{};
    }
  }
  Move move(const Rel& r, bool win) const {
    Move m;
    move(r, win, m);
    return m;
  }

  // A path bundle arrives at `r` with mass `factor` times (values on
  // [lo, hi), tail above; no values when the blocks carry the masses): the
  // loss test and the table test end it where they fail, the rest joins the
  // state's mass in `level`. `edge` records which, for the blocks.
  uint32_t arrive(Level& level, const Rel& r, int64_t a, const double* values, uint32_t lo,
                  uint32_t hi, double tail, double factor, Edge::Type& type, bool& first,
                  Edge& edge) {
    const uint32_t w = static_cast<uint32_t>(w_);
    const int64_t need64 = needed_step(r.d, a);
    const uint32_t need = static_cast<uint32_t>(std::min<int64_t>(need64, w));
    const double d = static_cast<double>(r.d);
    int64_t cell = -1;  // floor(r.d / k), when asked for
    first = false;
    if (!carry_here_) {
      cell = unit_.floor_of(r.d);
      if (cell > static_cast<int64_t>(UINT32_MAX)) throw NotShiftInvariant{};
      if (cell > static_cast<int64_t>(kMostNarrow)) throw RecordTooLarge{};
      edge.need = need;
      edge.deficit = static_cast<uint32_t>(cell);
    }
    if (need > lo) {
      if (carry_here_) {
        sums_.kill_mass.add_pair(sums_.kill_d, values, lo, hi, tail, factor, factor * d, need);
        if (endings_ != nullptr)
          endings_->at(endings_->kill, r.d).add(values, lo, hi, tail, factor, need);
      } else {
        sums_.kill_mass.add_tail(hi, need, factor * tail);
        sums_.kill_d.add_tail(hi, need, (factor * d) * tail);
      }
      if (need >= w) {
        type = Edge::kKilled;
        return kEnds;
      }
      if (need >= hi) {
        if (carry_here_) values += hi - lo;
        lo = hi = need;
      } else {
        if (carry_here_) values += need - lo;
        lo = need;
      }
    }
    if (!chain_.within_table(r.s)) {
      if (carry_here_) {
        sums_.table_mass.add_pair(sums_.table_d, values, lo, hi, tail, factor, factor * d, w);
        if (endings_ != nullptr)
          endings_->at(endings_->table, r.d).add(values, lo, hi, tail, factor, w);
      } else {
        sums_.table_mass.add_tail(hi, w, factor * tail);
        sums_.table_d.add_tail(hi, w, (factor * d) * tail);
      }
      type = Edge::kTable;
      return kEnds;
    }
    type = Edge::kState;
    const size_t i = static_cast<size_t>(cell >= 0 ? cell : unit_.floor_of(r.d));
    if (i >= level.cells.size()) resize_charged(level.cells, i + 1, level.charge);
    std::vector<Node>& cells = level.cells[i];
    bool found = false;
    LevelIndex::Slot& slot = level.index.find(static_cast<uint32_t>(i), r.s, r.increased, found);
    if (found) {
      Node& n = cells[slot.at];
      if (carry_here_) {
        merge(level, n, values, lo, hi, tail, factor);
      } else {
        n.lo = std::min(n.lo, lo);
        n.hi = std::max(n.hi, hi);
        n.tail += factor * tail;
      }
      edge.to = n.slot;
      return n.id;
    }
    slot.at = static_cast<uint32_t>(cells.size());
    if (++held_ > max_entries_) throw Outgrown{held_};
    peak_held_ = std::max(peak_held_, held_);
    if (made_ == UINT32_MAX) throw Outgrown{held_};
    first = true;
    double* own = nullptr;
    if (carry_here_) {
      own = level.store.take(hi - lo);
      mass_loops::scaled(own, values, hi - lo, factor);
    }
    const uint32_t id =
        static_cast<uint32_t>(std::min<size_t>(recorded_.size(), kLengthStatesLimit));
    if ((lengths_ || extremes_.any()) && recorded_.size() < kLengthStatesLimit) {
      reserve_one_more(recorded_, recorded_charge_);
      recorded_.push_back({lo, need});
      if (extremes_.any() && recorded_stakes_.size() + 1 == recorded_.size() &&
          recorded_.size() <= kExtremesStatesLimit) {
        reserve_one_more(recorded_stakes_, recorded_charge_);
        recorded_stakes_.push_back(r.s);
      }
    }
    uint32_t ring_slot = 0;
    if (!carry_here_) {
      ring_slot = take_slot();
      edge.to = ring_slot;
    }
    ++made_;
    reserve_one_more(cells, level.charge);
    cells.push_back(Node{r.s, factor * tail, a, lo, hi, own, r.increased, id, ring_slot, r.cents});
    return id;
  }

  // A free slot of the ring for a state first arrived at: the one given
  // back last, so that the blocks' masses stay in few cache lines.
  uint32_t take_slot() {
    if (!free_slots_.empty()) {
      const uint32_t slot = free_slots_.back();
      free_slots_.pop_back();
      return slot;
    }
    if (slots_ >= kMostSlots) throw RecordTooLarge{};
    return slots_++;
  }
  void give_back_slot(uint32_t slot) {
    reserve_one_more(free_slots_, free_slots_charge_);
    free_slots_.push_back(slot);
  }

  // n += factor * (values on [lo, hi), tail above).
  static void merge(Level& level, Node& n, const double* __restrict values, uint32_t lo,
                    uint32_t hi, double tail, double factor) {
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
    mass_loops::add_scaled(n.values + (lo - n.lo), values, hi - lo, factor);
    if (n.hi > hi) mass_loops::add_each(n.values + (hi - n.lo), n.hi - hi, add_tail);
    n.tail += add_tail;
  }

  // The number of the kind of new cycle `gain` higher with `increased`.
  size_t ends_in(int64_t gain, bool increased) {
    // Wins from a cell mostly end their cycles alike: the last kind found
    // answers before the map does.
    if (gain == last_end_gain_ && increased == last_end_increased_) return last_end_;
    const int64_t key = (gain / k_) * 2 + (increased ? 1 : 0);
    auto found = new_cycle_index_.find(key);
    last_end_gain_ = gain;
    last_end_increased_ = increased;
    if (found != new_cycle_index_.end()) return last_end_ = found->second;
    last_end_ = sums_.new_cycles.size();
    new_cycle_index_.emplace(key, sums_.new_cycles.size());
    new_cycle_keys_.push_back(key);
    sums_.new_cycles.emplace_back(w_);
    return sums_.new_cycles.size() - 1;
  }

  // The two moves out of a state of the walk.
  struct Planned {
    Move win, loss;
  };
  static constexpr size_t kLookAhead = 4;

  void plan(Planned& p, const Level& level, const Level& next_level, int64_t d, int64_t losses,
            const Node& n) const {
    const Rel r{d, n.s, losses, n.increased, n.cents};
    move(r, true, p.win);
    move(r, false, p.loss);
    if (carry_here_) {
      for (uint32_t j = 0; j < n.hi - n.lo; j += 8) warm(n.values + j);
    }
    warm(next_level.index.first_slot(static_cast<uint32_t>(unit_.floor_of(p.loss.next.d)),
                                     p.loss.next.s, p.loss.next.increased));
    if (!p.win.new_cycle) {
      warm(level.index.first_slot(static_cast<uint32_t>(unit_.floor_of(p.win.next.d)), p.win.next.s,
                                  p.win.next.increased));
    }
  }

  // The state `r` of `level` when it has one yet.
  const Node* existing(const Level& level, const Rel& r) const noexcept {
    const size_t i = static_cast<size_t>(unit_.floor_of(r.d));
    if (i >= level.cells.size()) return nullptr;
    const LevelIndex::Slot* slot = level.index.peek(static_cast<uint32_t>(i), r.s, r.increased);
    return slot == nullptr ? nullptr : &level.cells[i][slot->at];
  }

  // The states the moves lead to, when they exist: first their nodes, one
  // step later the values the moves will add to.
  void warm_targets(const Level& level, const Level& next_level, const Planned& p,
                    bool values) const noexcept {
    const Node* to[2] = {existing(next_level, p.loss.next),
                         p.win.new_cycle ? nullptr : existing(level, p.win.next)};
    for (const Node* n : to) {
      if (n == nullptr) continue;
      if (!values) {
        warm(n);
        continue;
      }
      for (uint32_t j = 0; j < n->hi - n->lo; j += 8) warm(n->values + j);
    }
  }

  // The state n recorded for the blocks, in the processing order, with
  // where its moves lead.
  void record(const Node& n, const Moves& moves, StakeMap<uint32_t>& stake_index) {
    if (graph_.states.size() >= record_limit_) throw RecordTooLarge{};
    RecordedState& rec = graph_.states.push();
    const uint64_t stake_bits = std::bit_cast<uint64_t>(n.s);
    uint32_t stake;
    if (const uint32_t* known = stake_index.find(stake_bits)) {
      stake = *known;
    } else {
      stake = static_cast<uint32_t>(graph_.stakes.size());
      if (stake > kMostNarrow) throw RecordTooLarge{};
      stake_index.insert(stake_bits, stake);
      graph_.stakes.push_back(n.s);
    }
    // lo, hi and the needs are at most w, and the deficits were checked
    // by arrive().
    rec.slot_flags = n.slot | static_cast<uint32_t>(moves.loss_type) << 24 |
                     static_cast<uint32_t>(moves.win_type) << 26 |
                     (moves.loss_first ? 1u : 0u) << 28 | (moves.win_first ? 1u : 0u) << 29;
    rec.loss_to = moves.loss.to;
    rec.win_to = moves.win.to;
    rec.lo = static_cast<uint16_t>(n.lo);
    rec.hi = static_cast<uint16_t>(n.hi);
    rec.loss_need = static_cast<uint16_t>(moves.loss.need);
    rec.win_need = static_cast<uint16_t>(moves.win.need);
    rec.loss_deficit = static_cast<uint16_t>(moves.loss.deficit);
    rec.win_deficit = static_cast<uint16_t>(moves.win.deficit);
    rec.stake = static_cast<uint16_t>(stake);
  }

  // Every cycle from its first loss on, for all cycle starts at once: the
  // masses carried along as the states are processed, or the states recorded
  // in the order they are processed and their masses carried block by block
  // afterwards.
  void walk_cycle() {
    const uint32_t w = static_cast<uint32_t>(w_);
    const int64_t need_first = needed_step(0, affordable_from(first_));
    if (need_first >= static_cast<int64_t>(w_) || !chain_.within_table(first_)) return;
    const Move lost = move(cycle_first(false), false);
    Level level, next_level;
    const uint32_t lo0 = static_cast<uint32_t>(need_first);
    Edge::Type first_type;
    bool first_made;
    Edge first_edge;
    const double one = 1.0;
    first_state_ = arrive(level, lost.next, affordable_from(first_), &one, lo0, lo0, 1.0, 1.0,
                          first_type, first_made, first_edge);
    StakeMap<uint32_t> stake_index;
    uint64_t since_poll = 0;
    for (int64_t losses = 1; held_ > 0; ++losses) {
      for (size_t i = level.cells.size(); i-- > 0;) {
        const int64_t d = static_cast<int64_t>(i) * k_;
        // Wins lead to lower deficits of this level, so this cell is
        // complete; new states may still join lower cells meanwhile.
        // The moves of a state are made a few states ahead, and the slots
        // of the states they lead to asked for meanwhile: those lookups
        // would otherwise wait on the memory one after the other.
        const size_t count = level.cells[i].size();
        Planned ahead[kLookAhead + 1];
        for (size_t e = 0; e < std::min(count, kLookAhead); ++e) {
          plan(ahead[e], level, next_level, d, losses, level.cells[i][e]);
        }
        for (size_t e = 0; e < count; ++e) {
          if (e + kLookAhead < count) {
            plan(ahead[(e + kLookAhead) % (kLookAhead + 1)], level, next_level, d, losses,
                 level.cells[i][e + kLookAhead]);
          }
          if (e + 2 < count && carry_here_)
            warm_targets(level, next_level, ahead[(e + 2) % (kLookAhead + 1)], false);
          if (e + 1 < count)
            warm_targets(level, next_level, ahead[(e + 1) % (kLookAhead + 1)], carry_here_);
          const Node n = level.cells[i][e];
          const double* values = n.values;
          Moves rec;
          ++lowest_step_count_[n.lo];
          const Move& win = ahead[e % (kLookAhead + 1)].win;
          const Move& loss = ahead[e % (kLookAhead + 1)].loss;
          if (carry_here_) {
            sums_.spins.add_pair(sums_.staked, values, n.lo, n.hi, n.tail, 1.0, n.s, w);
          } else {
            sums_.spins.add_tail(n.hi, w, 1.0 * n.tail);
            sums_.staked.add_tail(n.hi, w, n.s * n.tail);
          }
          const uint32_t to_loss = arrive(next_level, loss.next, n.a, values, n.lo, n.hi, n.tail,
                                          1 - p_, rec.loss_type, rec.loss_first, rec.loss);
          uint32_t to_win;
          if (win.new_cycle) {
            const size_t kind = ends_in(win.gain, win.increased);
            if (carry_here_) {
              sums_.new_cycles[kind].add(values, n.lo, n.hi, n.tail, p_, w);
            } else {
              sums_.new_cycles[kind].add_tail(n.hi, w, p_ * n.tail);
            }
            to_win = kNewCycle + static_cast<uint32_t>(kind);
            rec.win_type = Edge::kNewCycle;
            rec.win.to = static_cast<uint32_t>(kind);
          } else {
            if (win.next.d >= d) throw NotShiftInvariant{};
            // A win often keeps the stake, and so the balance that affords it.
            const int64_t a = std::bit_cast<uint64_t>(win.next.s) == std::bit_cast<uint64_t>(n.s)
                                  ? n.a
                                  : affordable_from(win.next.s);
            to_win = arrive(level, win.next, a, values, n.lo, n.hi, n.tail, p_, rec.win_type,
                            rec.win_first, rec.win);
          }
          if (n.id < recorded_.size())
            recorded_[n.id] = {n.lo, recorded_[n.id].need, to_win, to_loss};
          if (!carry_here_) {
            record(n, rec, stake_index);
            // Its mass is carried on: no arrival at it follows.
            give_back_slot(n.slot);
          }
          if (++since_poll > 2048) {
            stopper_.advance(since_poll);
            since_poll = 0;
            stopper_.poll();
          }
        }
        held_ -= level.cells[i].size();
        level.cells[i].clear();
      }
      std::swap(level, next_level);
      next_level.clear();
    }
    if (carry_here_) return;
    graph_.ring = std::max(slots_, 1u);
    graph_.p = p_;
    graph_.w = w;
    graph_.unit = k_;
    graph_.kinds = static_cast<uint32_t>(sums_.new_cycles.size());
    if (first_type == Edge::kState) {
      graph_.has_first = true;
      graph_.first_slot = first_edge.to;
      graph_.first_lo = lo0;
      graph_.first_need = first_edge.need;
    }
    std::vector<uint32_t>().swap(free_slots_);
    free_slots_charge_ = Charge{};
    recorded_states_ = graph_.states.size();
    carry_blocks(graph_, sums_, threads_, stopper_);
    graph_ = CycleGraph{};
  }

  // The cycles joined into sessions, from the highest cycle start down.
  void join_cycles(Solution& solution) {
    const size_t w = w_;
    const std::vector<double> spins = sums_.spins.totals(), staked = sums_.staked.totals(),
                              kill_mass = sums_.kill_mass.totals(), kill_d = sums_.kill_d.totals(),
                              table_mass = sums_.table_mass.totals(),
                              table_d = sums_.table_d.totals();
    std::vector<std::vector<double>> ends;
    for (const PerStart& r : sums_.new_cycles) ends.push_back(r.totals());

    std::vector<Expectation> value[2] = {std::vector<Expectation>(w), std::vector<Expectation>(w)};
    std::vector<uint8_t>* plays = plays_;
    std::vector<Move>* wins = wins_;
    for (int x = 0; x < 2; ++x) {
      plays[x].assign(w, 0);
      wins[x].assign(w, Move{});
    }
    auto value_at = [&](int64_t j, bool inc) -> Expectation {
      if (j < static_cast<int64_t>(w)) return value[inc][static_cast<size_t>(j)];
      const State s = start_state(j, inc);
      if (chain_.goes_on(s)) throw NotShiftInvariant{};
      return Expectation::ending(chain_.outcome(s), s.balance.value);
    };
    const Move lost = move(cycle_first(false), false);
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
        const Move win = move_at(cycle_start(j), cycle_first(x != 0), true);
        if (!win.new_cycle || !same(move_at(cycle_start(j), cycle_first(x != 0), false), lost)) {
          throw NotShiftInvariant{};
        }
        wins[x][jj] = win;
        Expectation on_loss;
        on_loss[Expectation::kSpins] = spins[jj];
        on_loss[Expectation::kStaked] = staked[jj];
        on_loss[Expectation::kLoss] = kill_mass[jj];
        on_loss[Expectation::kFinalLoss] =
            (kill_mass[jj] * static_cast<double>(cycle_start(j)) - kill_d[jj]) / 100;
        on_loss[Expectation::kTable] = table_mass[jj];
        on_loss[Expectation::kFinalTable] =
            (table_mass[jj] * static_cast<double>(cycle_start(j)) - table_d[jj]) / 100;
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
        if (to < static_cast<int64_t>(w))
          reached[wins[x][jj].increased][static_cast<size_t>(to)] = 1;
        for (size_t e = 0; e < ends.size(); ++e) {
          const size_t next = jj + static_cast<size_t>(new_cycle_keys_[e] / 2);
          if (ends[e][jj] > 0 && next < w) reached[new_cycle_keys_[e] & 1][next] = 1;
        }
      }
    }
    for (size_t jj = w; jj-- > 0;) played_from[jj] = played_from[jj + 1] + played[jj];
    for (size_t j = 0; j < w; ++j) states += lowest_step_count_[j] * played_from[j];
    solution.states = states;
    // The walk holds each recorded state's mass over the cycle starts from
    // its lowest one up: only when that stays near the states counted.
    uint64_t cells = 0;
    for (const Recorded& r : recorded_) cells += w - r.lo;
    if ((lengths_ || extremes_.any()) && recorded_.size() < kLengthStatesLimit) {
      const RecordedCycle graph = recorded_cycle();
      if (lengths_ && states <= kLengthStatesLimit && cells <= 4 * kLengthStatesLimit)
        solution.lengths = walk_lengths(graph, stopper_);
      if (extremes_.any() && states <= kExtremesStatesLimit &&
          graph.stakes.size() == graph.states.size())
        solution.extremes = cycle_extremes(graph, stopper_, extremes_);
    }
  }

  // The cycle as the length walk needs it (its states handed over).
  RecordedCycle recorded_cycle() {
    RecordedCycle graph;
    graph.p = p_;
    graph.first_stake = first_;
    graph.w = static_cast<uint32_t>(w_);
    graph.states = std::move(recorded_);
    graph.stakes = std::move(recorded_stakes_);
    graph.first_state = first_state_;
    graph.new_cycle_keys = new_cycle_keys_;
    for (int x = 0; x < 2; ++x) {
      graph.plays[x] = plays_[x];
      graph.first_win[x].resize(w_);
      for (size_t j = 0; j < w_; ++j)
        graph.first_win[x][j] = {wins_[x][j].gain / k_, wins_[x][j].increased};
    }
    return graph;
  }

  Chain& chain_;
  uint64_t max_entries_;
  unsigned threads_;
  const Stopper& stopper_;
  bool lengths_;            // walk the session length for its quantiles
  ExtremesAsked extremes_;  // walk the session's largest stake, longest losing run
  double p_ = 0;
  int64_t k_ = 1;     // the base unit in hundredths
  UnitDivisor unit_;  // division by k_
  double first_ = 0;  // the first stake
  int64_t first_cents_ = -1;
  // The progression on hundredths, and on quarters when the amounts are.
  mutable progression::Hundredths hundredths_;
  mutable progression::Quarters quarters_;
  int64_t c0_ = 0;      // the first cycle start in hundredths
  int64_t target_ = 0;  // the least balance at the goal
  size_t w_ = 0;        // cycle starts c0 + j * k below the goal: j < w
  uint64_t held_ = 0;
  uint64_t peak_held_ = 0;        // the most held at once
  uint64_t recorded_states_ = 0;  // for the blocks
  uint32_t made_ = 0;             // states made so far
  bool carry_here_ = true;        // the walk carries the masses (else the blocks do)
  uint64_t record_limit_ = 0;     // states recorded for the blocks at most
  StakeMap<int64_t> affordable_from_;
  std::vector<uint64_t> lowest_step_count_;
  std::vector<Recorded> recorded_;
  std::vector<double> recorded_stakes_;  // of the first states recorded, for the extremes
  Charge recorded_charge_;
  uint32_t slots_ = 0;                // of the blocks' ring, taken so far
  std::vector<uint32_t> free_slots_;  // given back, the last on top
  Charge free_slots_charge_;
  uint32_t first_state_ = kEnds;   // the state after a cycle's first loss
  std::vector<uint8_t> plays_[2];  // whether a cycle start plays its first spin
  std::vector<Move> wins_[2];      // where that spin's win leads
  CycleSums sums_;
  // The chance mass of the cycles' endings at each deficit, by cycle start:
  // at the loss limit and at the table limit.
  struct Endings {
    struct ByDeficit {
      std::vector<int64_t> keys;  // the deficits, in hundredths
      std::vector<PerStart> sums;
      std::unordered_map<int64_t, size_t> index;
    };
    explicit Endings(size_t w) : w(w) {}
    PerStart& at(ByDeficit& by, int64_t d) {
      auto [found, added] = by.index.try_emplace(d, by.sums.size());
      if (added) {
        // Its values per cycle start, and the differences of its tails.
        charge.add((3 * w + 2) * sizeof(double) + 64);
        by.keys.push_back(d);
        by.sums.emplace_back(w);
      }
      return by.sums[found->second];
    }
    size_t w;
    ByDeficit kill, table;
    Charge charge;
  };
  std::unique_ptr<Endings> endings_;
  CycleGraph graph_;
  std::unordered_map<int64_t, size_t> new_cycle_index_;
  std::vector<int64_t> new_cycle_keys_;
  int64_t last_end_gain_ = -1;  // the last kind of new cycle looked up
  bool last_end_increased_ = false;
  size_t last_end_ = 0;
};

}  // namespace

bool cycles_apply(const Setting& st) noexcept {
  for (double x : {st.base_unit, st.initial_balance, st.goal, st.max_loss}) {
    if (!(std::fabs(x) <= kAmountLimit)) return false;
  }
  const int64_t k = round2_cents(st.base_unit);
  return k >= 1 && cents_value(k) == st.base_unit;
}

Solution solve_cycles(Chain& chain, uint64_t max_entries, unsigned threads, const Stopper& stopper,
                      std::map<int64_t, double>* final_balances, bool lengths,
                      ExtremesAsked extremes) {
  if (final_balances != nullptr) {
    CycleWalk walk(chain, max_entries, 1, stopper, lengths, {}, true);
    Solution solution = walk.run();
    *final_balances = walk.final_balances();
    return solution;
  }
  if (threads != 1) {
    try {
      CycleWalk walk(chain, max_entries, threads, stopper, lengths, extremes);
      return walk.run();
    } catch (const RecordTooLarge&) {
      // The cycle is walked again, carrying its masses on this thread.
    }
  }
  CycleWalk walk(chain, max_entries, 1, stopper, lengths, extremes);
  return walk.run();
}

}  // namespace trevalle::exact