// The chance mass of a session moved through its states to its endings,
// each state taken once, after every state that leads to it. What moves
// with the mass is a `Load`: the mass itself for the distribution of the
// net result, or the mass split by what the path so far did (the largest
// stake, the runs of losses).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/memory_meter.hpp"
#include "analysis/solve.hpp"

namespace trevalle::exact {

// Every move climbs in the order (cycle start, losses, balance): a new cycle
// starts above the old one, a loss counts one more loss in the same cycle,
// and a win within the cycle raises the balance. So the states are settled
// cycle by cycle, loss level by loss level, and within a level from the
// lowest balance up; once a state is taken, no mass can reach it any more.
// Within a level the order goes on by stake and `increased`, so that equal
// states come out of the heap one after the other.
inline auto walk_key(const Chain::State& s) noexcept {
  return std::make_tuple(s.balance.value, s.bet_amount.value, s.increased);
}

// A Load gives: `merge(Load&&)` (the same state reached along other
// paths), `spun(stake, win, chance)` (the load after a spin at `stake` that
// was won or lost, scaled by that spin's chance) and `cells()` (what it
// holds, counted against max_states with the states). `ended(state, load)`
// takes each ending.
template <class Load, class Ended>
void walk_masses(const Setting& st, uint64_t max_states, const Stopper& stopper, Load start,
                 Ended&& ended) {
  using State = Chain::State;
  struct Mass {
    State state;
    Load load;
  };
  struct Later {
    bool operator()(const Mass& a, const Mass& b) const noexcept {
      return walk_key(a.state) > walk_key(b.state);
    }
  };
  const Size size = estimate_size(st);
  Chain chain(st);
  const double p = st.win_probability();
  std::map<double, std::vector<Mass>> cycles;  // cycle start -> mass entering it
  std::vector<Mass> level, next;
  // What the lists of masses and the map hold, charged to the solve's meter
  // (a node of the map taken as kMapNodeBytes).
  constexpr uint64_t kMapNodeBytes = 96;
  Charge charge;
  charge.add(kMapNodeBytes);
  const State first = chain.start();
  cycles[first.cycle_start.value].push_back({first, std::move(start)});
  uint64_t steps = 0, held = 0;
  while (!cycles.empty()) {
    charge.remove(level.capacity() * sizeof(Mass) + kMapNodeBytes);  // freed with the node
    level.swap(cycles.begin()->second);
    cycles.erase(cycles.begin());
    while (!level.empty()) {
      std::make_heap(level.begin(), level.end(), Later{});
      next.clear();
      while (!level.empty()) {
        std::pop_heap(level.begin(), level.end(), Later{});
        Mass m = std::move(level.back());
        level.pop_back();
        // The same state pushed along several paths comes out in one run.
        while (!level.empty() && walk_key(level.front().state) == walk_key(m.state)) {
          std::pop_heap(level.begin(), level.end(), Later{});
          m.load.merge(std::move(level.back().load));
          level.pop_back();
        }
        if (++steps % 65536 == 0) {
          stopper.advance(65536);
          stopper.poll();
        }
        const State& s = m.state;
        if (!chain.goes_on(s)) {
          ended(s, m.load);
          continue;
        }
        const State win = chain.after(s, true);
        const State loss = chain.after(s, false);
        if (loss.cycle_start.value != s.cycle_start.value || loss.losses != s.losses + 1) {
          throw std::logic_error("a loss did not count one more loss in its cycle");
        }
        const double stake = s.bet_amount.value;
        Load to_loss = m.load.spun(stake, false, 1 - p);
        if (win.cycle_start.value > s.cycle_start.value) {
          auto [at, added] = cycles.try_emplace(win.cycle_start.value);
          if (added) charge.add(kMapNodeBytes);
          reserve_one_more(at->second, charge);
          at->second.push_back({win, m.load.spun(stake, true, p)});
        } else if (win.cycle_start.value != s.cycle_start.value || win.losses != s.losses ||
                   walk_key(win) < walk_key(s)) {
          throw std::logic_error("a win within its cycle lowered the balance");
        } else if (walk_key(win) == walk_key(s)) {
          // A win that changes nothing: the mass stays until the first loss.
          to_loss = m.load.until_loss(stake, p);
        } else {
          reserve_one_more(level, charge);
          level.push_back({win, m.load.spun(stake, true, p)});
          std::push_heap(level.begin(), level.end(), Later{});
        }
        held += to_loss.cells();
        reserve_one_more(next, charge);
        next.push_back({loss, std::move(to_loss)});
        if (level.size() + next.size() > max_states || held > 4 * max_states) {
          Size reached = size;
          reached.states = std::max<uint64_t>(level.size() + next.size(), held / 4);
          throw TooLarge{reached};
        }
      }
      held = 0;
      level.swap(next);
      for (const Mass& m : level) held += m.load.cells();
    }
  }
}

}  // namespace trevalle::exact
