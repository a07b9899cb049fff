#include "analysis/full_chain.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "analysis/memory_meter.hpp"

namespace trevalle::exact {
namespace {

using State = Chain::State;

constexpr uint32_t kNone = 0xffffffffu;

// Every state of the chain, numbered in the order found, with an open
// addressing index over its exact bits.
class States {
 public:
  struct Node {
    double balance, bet, cycle_start;
    int64_t losses;
    bool increased;
    bool ends;  // the loop test fails here
    Outcome outcome;
    uint32_t win = kNone, loss = kNone;
  };

  explicit States(uint64_t max_states) : max_(max_states) {
    charge_.add(1024 * sizeof(uint32_t));
    slots_.assign(1024, kNone);
  }

  uint64_t size() const noexcept { return nodes_.size(); }
  Node& operator[](uint32_t i) noexcept { return nodes_[i]; }

  // The number of `s`, added (with `ends` and `outcome` from the chain) when new.
  uint32_t find_or_add(const State& s, Chain& chain) {
    const uint64_t h = hash(s);
    size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const uint32_t i = slots_[at];
      if (i == kNone) break;
      if (same(nodes_[i], s)) return i;
    }
    if (nodes_.size() >= max_) throw Outgrown{nodes_.size() + 1};
    Node n{s.balance.value, s.bet_amount.value, s.cycle_start.value, s.losses,
           s.increased,     !chain.goes_on(s),  Outcome::kGoal};
    if (n.ends) n.outcome = chain.outcome(s);
    // A stake of 0 (a resize one base unit above the cycle start, when the
    // base unit rounds to 0) never moves the balance again, while each loss
    // counts one more: the chain would have no end.
    if (!n.ends && !(n.bet > 0)) throw EndlessChain{};
    const uint32_t index = static_cast<uint32_t>(nodes_.size());
    reserve_one_more(nodes_, charge_);
    nodes_.push_back(n);
    if (2 * nodes_.size() > slots_.size()) {
      grow();
    } else {
      size_t at = h & mask;
      while (slots_[at] != kNone) at = (at + 1) & mask;
      slots_[at] = index;
    }
    return index;
  }

 private:
  static uint64_t mix(uint64_t h, uint64_t x) noexcept {
    h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
  }
  static uint64_t hash(const State& s) noexcept {
    uint64_t h = std::bit_cast<uint64_t>(s.balance.value);
    h = mix(h, std::bit_cast<uint64_t>(s.bet_amount.value));
    h = mix(h, std::bit_cast<uint64_t>(s.cycle_start.value));
    h = mix(h, static_cast<uint64_t>(s.losses) * 2 + (s.increased ? 1 : 0));
    return h ^ (h >> 29);
  }
  static bool same(const Node& n, const State& s) noexcept {
    return std::bit_cast<uint64_t>(n.balance) == std::bit_cast<uint64_t>(s.balance.value) &&
           std::bit_cast<uint64_t>(n.bet) == std::bit_cast<uint64_t>(s.bet_amount.value) &&
           std::bit_cast<uint64_t>(n.cycle_start) == std::bit_cast<uint64_t>(s.cycle_start.value) &&
           n.losses == s.losses && n.increased == s.increased;
  }
  static State state_of(const Node& n) noexcept {
    State s;
    s.balance = money_number(n.balance);
    s.bet_amount = money_number(n.bet);
    s.cycle_start = money_number(n.cycle_start);
    s.losses = n.losses;
    s.increased = n.increased;
    return s;
  }
  void grow() {
    charge_.add(slots_.size() * sizeof(uint32_t));
    slots_.assign(slots_.size() * 2, kNone);
    const size_t mask = slots_.size() - 1;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      size_t at = hash(state_of(nodes_[i])) & mask;
      while (slots_[at] != kNone) at = (at + 1) & mask;
      slots_[at] = i;
    }
  }

  friend class Walk;
  uint64_t max_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> slots_;
  Charge charge_;

 public:
  State state(uint32_t i) const noexcept { return state_of(nodes_[i]); }
};

// The quantiles of the session length: the chance mass moved spin by spin
// until 99% of it has ended.
Lengths walk_lengths(States& states, uint32_t first, double p, const Stopper& stopper) {
  const size_t n = states.size();
  // The masses, stamps and both lists of active states at their largest.
  Charge charge;
  charge.add(n * (2 * sizeof(double) + sizeof(uint64_t) + 2 * sizeof(uint32_t)));
  std::vector<double> mass(n, 0.0), next(n, 0.0);
  std::vector<uint32_t> active, upcoming;
  std::vector<uint64_t> stamp(n, 0);
  LengthQuantiles quantiles;
  int64_t spins = 0;
  uint64_t work = 0;
  if (states[first].ends) {
    quantiles.ended(1.0, spins);
  } else {
    mass[first] = 1.0;
    active.push_back(first);
  }
  while (!quantiles.all_found() && !active.empty()) {
    ++spins;
    // One look per some 10^5 states moved: a few milliseconds at most.
    work += active.size();
    if (work > 100000) {
      work = 0;
      stopper.poll();
    }
    double ended_now = 0;
    upcoming.clear();
    for (uint32_t i : active) {
      const double m = mass[i];
      mass[i] = 0;
      const States::Node& node = states[i];
      const uint32_t to[2] = {node.win, node.loss};
      const double share[2] = {m * p, m * (1 - p)};
      for (int k = 0; k < 2; ++k) {
        const uint32_t j = to[k];
        if (states[j].ends) {
          ended_now += share[k];
          continue;
        }
        if (stamp[j] != static_cast<uint64_t>(spins)) {
          stamp[j] = static_cast<uint64_t>(spins);
          upcoming.push_back(j);
        }
        next[j] += share[k];
      }
    }
    for (uint32_t j : upcoming) {
      mass[j] = next[j];
      next[j] = 0;
    }
    active.swap(upcoming);
    quantiles.ended(ended_now, spins);
  }
  return quantiles.result(spins);
}

}  // namespace

Solution solve_full_chain(Chain& chain, uint64_t max_states, const Stopper& stopper, bool lengths) {
  const double p = chain.setting().win_probability();
  States states(max_states);
  const uint32_t first = states.find_or_add(chain.start(), chain);

  // Depth-first, each state solved once all states it leads to are: the
  // chain has no cycles but the self-loops of a win that changes nothing.
  enum : uint8_t { kNew, kOpen, kDone };
  Charge charge;  // of the marks, values and the stack
  std::vector<uint8_t> mark;
  std::vector<Expectation> value;
  std::vector<uint32_t> stack{first};
  uint64_t transient = 0;
  uint64_t steps = 0;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    if (mark.size() < states.size()) {
      resize_charged(mark, states.size(), charge, kNew);
      resize_charged(value, states.size(), charge);
    }
    if (mark[i] == kDone) {
      stack.pop_back();
      continue;
    }
    if (++steps % 65536 == 0) {
      stopper.advance(65536);
      stopper.poll();
    }
    if (mark[i] == kNew) {
      States::Node& node = states[i];
      if (node.ends) {
        value[i] = Expectation::ending(node.outcome, node.balance);
        mark[i] = kDone;
        stack.pop_back();
        continue;
      }
      ++transient;
      const State s = states.state(i);

      const uint32_t win = states.find_or_add(chain.after(s, true), chain);
      const uint32_t loss = states.find_or_add(chain.after(s, false), chain);
      states[i].win = win;
      states[i].loss = loss;
      resize_charged(mark, states.size(), charge, kNew);
      resize_charged(value, states.size(), charge);
      mark[i] = kOpen;
      for (uint32_t j : {win, loss}) {
        if (j == i) continue;
        if (mark[j] == kOpen) throw std::logic_error("the session's chain has a cycle");
        if (mark[j] == kNew) {
          reserve_one_more(stack, charge);
          stack.push_back(j);
        }
      }
      continue;
    }
    // Open, with every state it leads to solved.
    const States::Node& node = states[i];
    if (node.win == i) {
      Expectation e = after_spin(p, Expectation{}, value[node.loss], node.bet);
      for (double& x : e.v) x /= 1 - p;
      value[i] = e;
    } else {
      value[i] = after_spin(p, value[node.win], value[node.loss], node.bet);
    }
    mark[i] = kDone;
    stack.pop_back();
  }

  Solution solution;
  solution.start = value[first];
  solution.states = transient;
  solution.held = states.size();
  if (lengths && transient <= kLengthStatesLimit) {
    solution.lengths = walk_lengths(states, first, p, stopper);
  }
  return solution;
}

}  // namespace trevalle::exact
