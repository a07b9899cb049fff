#include "analysis/distribution.hpp"

#include <cmath>
#include <map>
#include <queue>
#include <stdexcept>
#include <tuple>
#include <vector>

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

// The order in which the states are settled. Along every move it grows:
// a new cycle starts above the old one, a loss counts one more loss in the
// same cycle, and a win within the cycle raises the balance. So once the
// least state is taken, no mass can reach it any more.
auto key(const State& s) noexcept {
  return std::make_tuple(s.cycle_start.value, s.losses, s.balance.value, s.bet_amount.value,
                         s.increased);
}

struct Later {
  bool operator()(const Mass& a, const Mass& b) const noexcept {
    return key(a.state) > key(b.state);
  }
};

}  // namespace

Distribution session_distribution(const Setting& st, uint64_t max_states, const Stopper& stopper) {
  // The same checks, refusals and messages as a solve; a solve cut into
  // cycles costs a fraction of the walk below.
  const Size size = estimate_size(st);
  solve(st, max_states, stopper);

  Chain chain(st);
  const double p = st.win_probability();
  std::priority_queue<Mass, std::vector<Mass>, Later> open;
  std::map<double, double> ended;  // final balance -> chance
  open.push({chain.start(), 1.0});
  uint64_t steps = 0;
  while (!open.empty()) {
    Mass m = open.top();
    open.pop();
    // The same state pushed along several paths comes out in one run.
    while (!open.empty() && key(open.top().state) == key(m.state)) {
      m.mass += open.top().mass;
      open.pop();
    }
    if (++steps % 65536 == 0) stopper.poll();
    const State& s = m.state;
    if (!chain.goes_on(s)) {
      ended[s.balance.value] += m.mass;
      continue;
    }
    const State win = chain.after(s, true);
    const State loss = chain.after(s, false);
    if (key(loss) <= key(s)) throw std::logic_error("a loss did not count one more loss");
    if (key(win) == key(s)) {
      // A win that changes nothing: the mass stays until the first loss.
      open.push({loss, m.mass});
      continue;
    }
    if (key(win) < key(s)) throw std::logic_error("a win lowered the balance");
    open.push({win, m.mass * p});
    open.push({loss, m.mass * (1 - p)});
    if (open.size() > max_states) {
      Size reached = size;
      reached.states = open.size();
      throw TooLarge{reached};
    }
  }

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
