#include "analysis/distribution.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "analysis/mass_walk.hpp"
#include "analysis/memory_meter.hpp"
#include "analysis/solve.hpp"
#include "strategy/exact_round.hpp"

namespace trevalle::exact {
namespace {

// The mass alone.
struct Chance {
  double mass;
  void merge(Chance&& other) noexcept { mass += other.mass; }
  Chance spun(double, bool, double chance) const noexcept { return {mass * chance}; }
  Chance until_loss(double, double) const noexcept { return *this; }
  static uint64_t cells() noexcept { return 0; }
};

// The distribution of the net results of the final balances `ended`.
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

Distribution session_distribution(const Setting& st, const Limits& limits, const Stopper& stopper) {
  // The same checks, refusals and messages as a solve. A setting cut into
  // cycles gets its final balances from the cycles' walk itself: its endings
  // at each deficit, joined forward over the cycle starts.
  const Size size =
      limits.forecast != nullptr ? *limits.forecast : estimate_size(st, Method::kAuto, 1, true);
  std::map<int64_t, double> final_cents;
  Limits without_lengths = limits;  // its figures are not asked for
  without_lengths.lengths = false;
  without_lengths.forecast = &size;
  solve(st, without_lengths, stopper, Method::kAuto, 1, &final_cents, false);
  std::map<double, double> ended;  // final balance -> chance
  if (!final_cents.empty()) {
    for (const auto& [cents, chance] : final_cents) ended[money::cents_value(cents)] += chance;
    return by_net_result(st, ended);
  }
  // Otherwise every state of the chain, its memory metered as a solve's.
  MemoryMeter meter(limits.max_bytes);
  const MeterScope metered(&meter);
  try {
    walk_masses(st, limits.max_states, stopper, Chance{1.0},
                [&](const Chain::State& s, const Chance& c) { ended[s.balance.value] += c.mass; });
  } catch (const OverBudget& over) {
    Size reached = size;
    reached.bytes = std::max(size.bytes, over.bytes);
    throw TooLarge{reached, true};
  }
  return by_net_result(st, ended);
}

}  // namespace trevalle::exact
