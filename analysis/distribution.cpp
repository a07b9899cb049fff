#include "analysis/distribution.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "analysis/memory_meter.hpp"
#include "analysis/solve.hpp"
#include "strategy/exact_round.hpp"

namespace trevalle::exact {
namespace {

using State = Chain::State;

// A state with the chance mass that reached it.
struct Mass {
  State state;
  double mass;
};

// Every move climbs in the order (cycle start, losses, balance): a new cycle
// starts above the old one, a loss counts one more loss in the same cycle,
// and a win within the cycle raises the balance. So the states are settled
// cycle by cycle, loss level by loss level, and within a level from the
// lowest balance up; once a state is taken, no mass can reach it any more.
// Within a level the order goes on by stake and `increased`, so that equal
// states come out of the heap one after the other.
auto key(const State& s) noexcept {
  return std::make_tuple(s.balance.value, s.bet_amount.value, s.increased);
}

struct Later {
  bool operator()(const Mass& a, const Mass& b) const noexcept {
    return key(a.state) > key(b.state);
  }
};

bool same_level(const State& a, const State& b) noexcept {
  return a.cycle_start.value == b.cycle_start.value && a.losses == b.losses;
}

Distribution walk_distribution(const Setting& st, const Size& size, uint64_t max_states,
                               const Stopper& stopper);
// The distribution of the net results of the final balances `ended`.
Distribution by_net_result(const Setting& st, const std::map<double, double>& ended);

}  // namespace

Distribution session_distribution(const Setting& st, const Limits& limits, const Stopper& stopper) {
  // The same checks, refusals and messages as a solve; a solve cut into
  // cycles costs a fraction of the walk below.
  // A setting cut into cycles gets its final balances from the cycles'
  // walk itself: its endings at each deficit, joined forward over the cycle
  // starts.
  const Size size =
      limits.forecast != nullptr ? *limits.forecast : estimate_size(st, Method::kAuto, 1, true);
  std::map<int64_t, double> final_cents;
  Limits without_lengths = limits;  // its figures are not asked for
  without_lengths.lengths = false;
  solve(st, without_lengths, stopper, Method::kAuto, 1, &final_cents);
  if (!final_cents.empty()) {
    std::map<double, double> ended;
    for (const auto& [cents, chance] : final_cents) ended[money::cents_value(cents)] += chance;
    return by_net_result(st, ended);
  }
  const uint64_t max_states = limits.max_states;
  MemoryMeter meter(limits.max_bytes);
  const MeterScope metered(&meter);
  try {
    return walk_distribution(st, size, max_states, stopper);
  } catch (const OverBudget& over) {
    Size reached = size;
    reached.bytes = std::max(size.bytes, over.bytes);
    throw TooLarge{reached, true};
  }
}

namespace {

// The walk of session_distribution.
Distribution walk_distribution(const Setting& st, const Size& size, uint64_t max_states,
                               const Stopper& stopper) {
  Chain chain(st);
  const double p = st.win_probability();
  std::map<double, std::vector<Mass>> cycles;  // cycle start -> mass entering it
  std::map<double, double> ended;              // final balance -> chance
  std::vector<Mass> level, next;
  const State first = chain.start();
  // What the lists of masses and the maps hold (a node of a map taken as
  // kMapNodeBytes).
  constexpr uint64_t kMapNodeBytes = 96;
  Charge held;
  held.add(kMapNodeBytes);
  cycles[first.cycle_start.value].push_back({first, 1.0});
  uint64_t steps = 0;
  while (!cycles.empty()) {
    held.remove(level.capacity() * sizeof(Mass) + kMapNodeBytes);  // freed with the node
    level.swap(cycles.begin()->second);
    cycles.erase(cycles.begin());
    while (!level.empty()) {
      std::make_heap(level.begin(), level.end(), Later{});
      next.clear();
      while (!level.empty()) {
        std::pop_heap(level.begin(), level.end(), Later{});
        Mass m = level.back();
        level.pop_back();
        // The same state pushed along several paths comes out in one run.
        while (!level.empty() && key(level.front().state) == key(m.state)) {
          std::pop_heap(level.begin(), level.end(), Later{});
          m.mass += level.back().mass;
          level.pop_back();
        }
        if (++steps % 65536 == 0) {
          stopper.advance(65536);
          stopper.poll();
        }
        const State& s = m.state;
        if (!chain.goes_on(s)) {
          if (ended.find(s.balance.value) == ended.end()) held.add(kMapNodeBytes);
          ended[s.balance.value] += m.mass;
          continue;
        }
        const State win = chain.after(s, true);
        const State loss = chain.after(s, false);
        if (loss.cycle_start.value != s.cycle_start.value || loss.losses != s.losses + 1) {
          throw std::logic_error("a loss did not count one more loss in its cycle");
        }
        double to_loss = m.mass * (1 - p);
        if (win.cycle_start.value > s.cycle_start.value) {
          auto [at, added] = cycles.try_emplace(win.cycle_start.value);
          if (added) held.add(kMapNodeBytes);
          reserve_one_more(at->second, held);
          at->second.push_back({win, m.mass * p});
        } else if (!same_level(win, s) || key(win) < key(s)) {
          throw std::logic_error("a win within its cycle lowered the balance");
        } else if (key(win) == key(s)) {
          to_loss = m.mass;  // a win that changes nothing: the mass stays until the first loss
        } else {
          reserve_one_more(level, held);
          level.push_back({win, m.mass * p});
          std::push_heap(level.begin(), level.end(), Later{});
        }
        reserve_one_more(next, held);
        next.push_back({loss, to_loss});
        if (level.size() + next.size() > max_states) {
          Size reached = size;
          reached.states = level.size() + next.size();
          throw TooLarge{reached, false};
        }
      }
      level.swap(next);
    }
  }

  return by_net_result(st, ended);
}

Distribution by_net_result(const Setting& st, const std::map<double, double>& ended) {
  // Net results in whole hundredths when the initial balance is: the
  // difference of two such doubles may lie a rounding away from them.
  const bool hundredths = money::round2_exact(st.initial_balance) == st.initial_balance;
  std::map<double, double> by_net;
  for (const auto& [balance, chance] : ended) {
    const double net = balance - st.initial_balance;
    by_net[hundredths ? money::round2_exact(net) : net] += chance;
  }
  Distribution d;
  for (const auto& [net, chance] : by_net) {
    d.net.push_back(net);
    d.probability.push_back(chance);
  }
  return d;
}

}  // namespace

}  // namespace trevalle::exact
