#include "analysis/length_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "analysis/memory_meter.hpp"

namespace trevalle::exact {

namespace {

// A recorded state as the walk reads it: where its masses are (cycle step j
// at at + j), what it records, and the needs of the states its moves lead
// to (kEnds for a move that leads to none), on half a line of the cache.
struct Placed {
  ptrdiff_t at;
  uint32_t need, win, loss;
  uint32_t win_need = kEnds, loss_need = kEnds;
};

// The cycle steps of a state that hold mass: [from, to).
struct Span {
  uint32_t from, to;
};

}  // namespace

Lengths walk_lengths(const RecordedCycle& graph, const Stopper& stopper) {
  const uint32_t w = graph.w;
  const size_t n = graph.states.size();
  Charge charge;  // every buffer below at its largest
  charge.add(n * (sizeof(Placed) + 2 * sizeof(Span)) + 2 * (n + 1) * sizeof(uint32_t) +
             4 * static_cast<size_t>(w) * sizeof(double));
  std::vector<Placed> placed(n);
  size_t lanes = 0;
  for (size_t i = 0; i < n; ++i) {
    const Recorded& r = graph.states[i];
    placed[i] = {static_cast<ptrdiff_t>(lanes) - static_cast<ptrdiff_t>(r.lo), r.need, r.win,
                 r.loss};
    lanes += w - r.lo;
  }
  for (Placed& r : placed) {
    if (r.win < kNewCycle) r.win_need = graph.states[r.win].need;
    if (r.loss < kNewCycle) r.loss_need = graph.states[r.loss].need;
  }
  charge.add(2 * lanes * sizeof(double));
  std::vector<double> mass(lanes, 0.0), next(lanes, 0.0);
  // The cycle steps that hold mass now (and next), per state.
  std::vector<Span> span(n, Span{w, 0}), next_span(n, Span{w, 0});
  std::vector<double> at_start[2] = {std::vector<double>(w, 0.0), std::vector<double>(w, 0.0)};
  std::vector<double> next_start[2] = {std::vector<double>(w, 0.0), std::vector<double>(w, 0.0)};
  // The states that hold mass now (and next), in the order they were first
  // sent mass: the first `actives` (and `upcomings`) entries. One slot more
  // than there are states, for the store of a state already listed.
  std::vector<uint32_t> active(n + 1), upcoming(n + 1);
  size_t actives = 0, upcomings = 0;
  LengthQuantiles quantiles;
  double ended_now = 0;
  int64_t spins = 0;
  auto settle = [&] {
    quantiles.ended(ended_now, spins);
    ended_now = 0;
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
  // State `target` holds mass on [a, b) next.
  auto mark = [&](uint32_t target, uint32_t a, uint32_t b) {
    Span& s = next_span[target];
    // Listed without a branch: the entry is written and kept only when
    // the state had no mass yet.
    upcoming[upcomings] = target;
    upcomings += s.from >= s.to;
    s.from = std::min(s.from, a);
    s.to = std::max(s.to, b);
  };
  const double p = graph.p, q = 1 - graph.p;
  // Where the masses of cycle steps [a, b) sent to new cycle `target` go:
  // step j adds to there[j] if kept[j] is 1 (and ends if it is 0), the
  // steps from `top` up end (the new cycle starts past the last step).
  struct NewCycle {
    double* there;
    const double* kept;
    uint32_t top;
  };
  auto new_cycle = [&](uint32_t target, uint32_t a, uint32_t b) {
    const int64_t key = graph.new_cycle_keys[target - kNewCycle];
    const uint32_t shift = static_cast<uint32_t>(key / 2);
    const int x = static_cast<int>(key & 1);
    return NewCycle{next_start[x].data() + shift, plays[x].data() + shift,
                    std::max(a, std::min(b, shift < w ? w - shift : 0))};
  };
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
      const auto [there, kept, top] = new_cycle(target, a, b);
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
    const Placed& r = placed[target];
    const uint32_t alive = std::max(a, r.need);
    if (a < r.need) {
      const uint32_t cut = std::min(b, r.need);
      ended_now += f * total(v, a, cut);
      if constexpr (kClear) std::fill(v + a, v + cut, 0.0);
    }
    if (alive >= b) return;
    mark(target, alive, b);
    double* __restrict out = next.data() + r.at;
    for (uint32_t j = alive; j < b; ++j) {
      out[j] += f * v[j];
      if constexpr (kClear) v[j] = 0;
    }
  };
  // The masses v[a..b) of a state whose win and loss each lead to a state
  // or to the end: in one pass, each part of [a, b) either goes on or ends
  // for each move as the need of the state it leads to says; v is cleared.
  auto split = [&](const Placed& r, double* __restrict v, uint32_t a, uint32_t b) {
    auto alive_of = [&](uint32_t to, uint32_t need) {
      return to == kEnds ? b : std::min(b, std::max(a, need));
    };
    const uint32_t alive_w = alive_of(r.win, r.win_need), alive_l = alive_of(r.loss, r.loss_need);
    double* __restrict out_w = nullptr;
    double* __restrict out_l = nullptr;
    if (alive_w < b) {
      mark(r.win, alive_w, b);
      out_w = next.data() + placed[r.win].at;
    }
    if (alive_l < b) {
      mark(r.loss, alive_l, b);
      out_l = next.data() + placed[r.loss].at;
    }
    const uint32_t c1 = std::min(alive_w, alive_l), c2 = std::max(alive_w, alive_l);
    const double both = total(v, a, c1);
    std::fill(v + a, v + c1, 0.0);
    double ends_w = both, ends_l = both;
    if (alive_w < alive_l) {
      for (uint32_t j = c1; j < c2; ++j) {
        out_w[j] += p * v[j];
        ends_l += v[j];
        v[j] = 0;
      }
    } else {
      for (uint32_t j = c1; j < c2; ++j) {
        out_l[j] += q * v[j];
        ends_w += v[j];
        v[j] = 0;
      }
    }
    // Both go on from c2 (when either ends there, c2 is b).
    for (uint32_t j = c2; j < b; ++j) {
      out_w[j] += p * v[j];
      out_l[j] += q * v[j];
      v[j] = 0;
    }
    ended_now += p * ends_w + q * ends_l;
  };
  if (graph.plays[0][0])
    at_start[0][0] = 1.0;
  else
    ended_now = 1.0;
  settle();
  bool any = !quantiles.all_found();
  uint64_t work = 0;
  std::vector<double> one(w);
  while (!quantiles.all_found() && any) {
    ++spins;
    // One look per some 10^5 states moved: a few milliseconds at most.
    work += actives + 2 * w;
    if (work > 100000) {
      work = 0;
      stopper.poll();
    }
    upcomings = 0;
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
    for (size_t k = 0; k < actives; ++k) {
      const uint32_t i = active[k];
      const Placed& r = placed[i];
      double* v = mass.data() + r.at;
      Span& s = span[i];
      work += s.to - s.from;
      if (r.win_need <= s.from && r.loss_need <= s.from && r.win != r.loss) {
        // Both moves lead to states where every path goes on: one pass over
        // the masses, each added where the two sends would add it.
        double* __restrict out_win = next.data() + placed[r.win].at;
        double* __restrict out_loss = next.data() + placed[r.loss].at;
        mark(r.win, s.from, s.to);
        mark(r.loss, s.from, s.to);
        for (uint32_t j = s.from; j < s.to; ++j) {
          out_win[j] += p * v[j];
          out_loss[j] += q * v[j];
          v[j] = 0;
        }
      } else if (r.win >= kNewCycle && r.win != kEnds && r.loss_need <= s.from) {
        // The win starts a new cycle and every path of the loss goes on:
        // the two sends in one pass, each sum and add in the order they
        // would make them.
        const auto [there, kept, top] = new_cycle(r.win, s.from, s.to);
        mark(r.loss, s.from, s.to);
        double* __restrict out_loss = next.data() + placed[r.loss].at;
        double gone = 0;
        for (uint32_t j = s.from; j < top; ++j) {
          there[j] += p * v[j] * kept[j];
          gone += v[j] * (1 - kept[j]);
          out_loss[j] += q * v[j];
          v[j] = 0;
        }
        for (uint32_t j = top; j < s.to; ++j) {
          gone += v[j];
          out_loss[j] += q * v[j];
          v[j] = 0;
        }
        ended_now += p * gone;
      } else if (r.win >= kNewCycle && r.win != kEnds) {
        send(r.win, v, s.from, s.to, p, std::false_type{});
        send(r.loss, v, s.from, s.to, q, std::true_type{});
      } else {
        split(r, v, s.from, s.to);
      }
      s = Span{w, 0};
    }
    // Every state just moved holds 0 now, so the two stores trade places.
    mass.swap(next);
    span.swap(next_span);
    active.swap(upcoming);
    actives = upcomings;
    any = actives != 0;
    for (int x = 0; x < 2; ++x) {
      for (uint32_t j = 0; j < w; ++j) {
        at_start[x][j] = next_start[x][j];
        next_start[x][j] = 0;
        any = any || at_start[x][j] != 0;
      }
    }
    settle();
  }
  return quantiles.result(spins);
}

}  // namespace trevalle::exact
