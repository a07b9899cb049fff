#include "analysis/distribution.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "analysis/mass_walk.hpp"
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

}  // namespace

Distribution session_distribution(const Setting& st, uint64_t max_states, const Stopper& stopper) {
  // The same checks, refusals and messages as a solve; a solve cut into
  // cycles costs a fraction of the walk below.
  solve(st, max_states, stopper, Method::kAuto, 0, false);
  std::map<double, double> ended;  // final balance -> chance
  walk_masses(st, max_states, stopper, Chance{1.0},
              [&](const Chain::State& s, const Chance& c) { ended[s.balance.value] += c.mass; });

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

}  // namespace trevalle::exact
