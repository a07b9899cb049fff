#include "analysis/length_walk.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace trevalle::exact {

Lengths walk_lengths(const RecordedCycle& graph, const Stopper& stopper) {
  const uint32_t w = graph.w;
  const size_t n = graph.states.size();
  std::vector<size_t> offset(n + 1, 0);
  for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + (w - graph.states[i].lo);
  std::vector<double> mass(offset[n], 0.0), next(offset[n], 0.0);
  // The cycle steps that hold mass now (and next), per state.
  std::vector<uint32_t> from(n, w), to(n, 0), next_from(n, w), next_to(n, 0);
  std::vector<double> at_start[2] = {std::vector<double>(w, 0.0), std::vector<double>(w, 0.0)};
  std::vector<double> next_start[2] = {std::vector<double>(w, 0.0), std::vector<double>(w, 0.0)};
  std::vector<uint32_t> active, upcoming;
  const double wanted[3] = {0.5, 0.9, 0.99};
  int64_t found[3] = {0, 0, 0};
  int done = 0;
  double ended = 0, ended_now = 0;
  int64_t spins = 0;
  auto settle = [&] {
    ended += ended_now;
    ended_now = 0;
    while (done < 3 && ended + 1e-12 >= wanted[done]) found[done++] = spins;
  };
  // The mass f * v[j] for j in [a, b) (v indexed from cycle step 0) moves
  // to `target`.
  // Sum of v[a..b), in four running sums (no chain of dependent adds).
  auto total = [](const double* v, uint32_t a, uint32_t b) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    uint32_t j = a;
    for (; j + 4 <= b; j += 4) {
      s0 += v[j];
      s1 += v[j + 1];
      s2 += v[j + 2];
      s3 += v[j + 3];
    }
    for (; j < b; ++j) s0 += v[j];
    return (s0 + s1) + (s2 + s3);
  };
  // Whether each cycle start plays its first spin, as a factor: the mass
  // sent to it is kept or ended without a branch.
  std::vector<double> plays[2];
  for (int x = 0; x < 2; ++x) {
    plays[x].resize(w);
    for (uint32_t j = 0; j < w; ++j) plays[x][j] = graph.plays[x][j] ? 1.0 : 0.0;
  }
  // With `clear` (std::true_type), v[a..b) is set to 0 as it is read.
  auto send = [&](uint32_t target, double* __restrict v, uint32_t a, uint32_t b, double f,
                  auto clear) {
    constexpr bool kClear = decltype(clear)::value;
    if (target == kEnds) {
      ended_now += f * total(v, a, b);
      if constexpr (kClear) std::fill(v + a, v + b, 0.0);
      return;
    }
    if (target >= kNewCycle) {
      const int64_t key = graph.new_cycle_keys[target - kNewCycle];
      const uint32_t shift = static_cast<uint32_t>(key / 2);
      const int x = static_cast<int>(key & 1);
      const uint32_t top = std::max(a, std::min(b, shift < w ? w - shift : 0));
      double* __restrict there = next_start[x].data() + shift;
      const double* __restrict kept = plays[x].data() + shift;
      double gone = 0;
      for (uint32_t j = a; j < top; ++j) {
        there[j] += f * v[j] * kept[j];
        gone += v[j] * (1 - kept[j]);
        if constexpr (kClear) v[j] = 0;
      }
      for (uint32_t j = top; j < b; ++j) {
        gone += v[j];
        if constexpr (kClear) v[j] = 0;
      }
      ended_now += f * gone;
      return;
    }
    const Recorded& r = graph.states[target];
    const uint32_t alive = std::max(a, r.need);
    if (a < r.need) {
      const uint32_t cut = std::min(b, r.need);
      ended_now += f * total(v, a, cut);
      if constexpr (kClear) std::fill(v + a, v + cut, 0.0);
    }
    if (alive >= b) return;
    if (next_from[target] >= next_to[target]) upcoming.push_back(target);
    next_from[target] = std::min(next_from[target], alive);
    next_to[target] = std::max(next_to[target], b);
    double* __restrict out = next.data() + offset[target] - r.lo;
    for (uint32_t j = alive; j < b; ++j) {
      out[j] += f * v[j];
      if constexpr (kClear) v[j] = 0;
    }
  };
  if (graph.plays[0][0])
    at_start[0][0] = 1.0;
  else
    ended_now = 1.0;
  settle();
  bool any = done < 3;
  uint64_t work = 0;
  std::vector<double> one(w);
  while (done < 3 && any) {
    ++spins;
    // One look per some 10^5 states moved: a few milliseconds at most.
    work += active.size() + 2 * w;
    if (work > 100000) {
      work = 0;
      stopper.poll();
    }
    upcoming.clear();
    for (int x = 0; x < 2; ++x) {
      for (uint32_t j = 0; j < w; ++j) {
        const double m = at_start[x][j];
        if (m == 0) continue;
        at_start[x][j] = 0;
        const int64_t there = j + graph.first_win[x][j].steps;
        if (there < w && graph.plays[graph.first_win[x][j].increased][static_cast<size_t>(there)]) {
          next_start[graph.first_win[x][j].increased][static_cast<size_t>(there)] += m * graph.p;
        } else {
          ended_now += m * graph.p;
        }
        one[j] = m;
        send(graph.first_state, one.data(), j, j + 1, 1 - graph.p, std::false_type{});
      }
    }
    for (uint32_t i : active) {
      const Recorded& r = graph.states[i];
      double* v = mass.data() + offset[i] - r.lo;
      work += to[i] - from[i];
      send(r.win, v, from[i], to[i], graph.p, std::false_type{});
      send(r.loss, v, from[i], to[i], 1 - graph.p, std::true_type{});
      from[i] = w;
      to[i] = 0;
    }
    // Every state just moved holds 0 now, so the two stores trade places.
    mass.swap(next);
    from.swap(next_from);
    to.swap(next_to);
    active.swap(upcoming);
    any = !active.empty();
    for (int x = 0; x < 2; ++x) {
      for (uint32_t j = 0; j < w; ++j) {
        at_start[x][j] = next_start[x][j];
        next_start[x][j] = 0;
        any = any || at_start[x][j] != 0;
      }
    }
    settle();
  }
  for (; done < 3; ++done) found[done] = spins;
  return {found[0], found[1], found[2]};
}

}  // namespace trevalle::exact
