#include "analysis/extremes.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "analysis/mass_walk.hpp"
#include "analysis/solve.hpp"

namespace trevalle::exact {
namespace {

// The path's mass split by the largest stake it placed so far and by its
// run of losses (the current run, the longest one), each list sorted by its
// key so that merging is one pass.
struct Paths {
  struct ByStake {
    double largest;
    double mass;
  };
  struct ByRun {
    int32_t run, longest;
    double mass;
    auto key() const noexcept { return std::make_pair(run, longest); }
  };
  std::vector<ByStake> stakes;
  std::vector<ByRun> runs;

  void merge(Paths&& other) {
    merge_into(stakes, other.stakes, by_stake);
    merge_into(runs, other.runs, by_run);
  }

  Paths spun(double stake, bool win, double chance) const {
    Paths out;
    out.stakes.reserve(stakes.size());
    // Below the stake, every largest stake becomes the stake: the list stays
    // sorted, the front merged into one.
    for (const ByStake& s : stakes) {
      const double largest = std::max(s.largest, stake);
      if (!out.stakes.empty() && out.stakes.back().largest == largest) {
        out.stakes.back().mass += s.mass * chance;
      } else {
        out.stakes.push_back({largest, s.mass * chance});
      }
    }
    out.runs.reserve(runs.size());
    for (const ByRun& r : runs) {
      const int32_t run = win ? 0 : r.run + 1;
      out.runs.push_back({run, std::max(r.longest, run), r.mass * chance});
    }
    // A win sends every run to 0 (sorted by the longest again), a loss may
    // make two keys equal.
    if (win) std::sort(out.runs.begin(), out.runs.end(), by_run);
    combine(out.runs, by_run);
    return out;
  }

  // Wins that change nothing, as many as come, then a loss: the stake is the
  // same throughout; the run goes on when no win came (chance 1 - p) and
  // starts over at 1 otherwise.
  Paths until_loss(double stake, double p) const {
    Paths lost = spun(stake, false, 1 - p);
    lost.merge(spun(stake, true, p).spun(stake, false, 1.0));
    return lost;
  }

  uint64_t cells() const noexcept { return stakes.size() + runs.size(); }

 private:
  static bool by_stake(const ByStake& a, const ByStake& b) noexcept {
    return a.largest < b.largest;
  }
  static bool by_run(const ByRun& a, const ByRun& b) noexcept { return a.key() < b.key(); }

  // Adjacent cells of equal keys as one, their masses added (in place).
  template <class Cell, class Less>
  static void combine(std::vector<Cell>& cells, Less less) {
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (kept > 0 && !less(cells[kept - 1], cells[i])) {
        cells[kept - 1].mass += cells[i].mass;
      } else {
        cells[kept++] = cells[i];
      }
    }
    cells.resize(kept);
  }

  // `other` (sorted, keys once) merged into `into` (the same).
  template <class Cell, class Less>
  static void merge_into(std::vector<Cell>& into, const std::vector<Cell>& other, Less less) {
    const size_t middle = into.size();
    into.insert(into.end(), other.begin(), other.end());
    std::inplace_merge(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(middle), into.end(),
                       less);
    combine(into, less);
  }
};

// The least value whose cumulative chance reaches q (a rounding short of it
// counts), over (value, chance) pairs in ascending order.
template <class Value>
Value quantile(const std::map<Value, double>& chances, double q) {
  double below = 0;
  Value last{};
  for (const auto& [value, chance] : chances) {
    below += chance;
    last = value;
    if (below >= q - 1e-12) return value;
  }
  return last;
}

}  // namespace

std::optional<Extremes> session_extremes(const Setting& st, uint64_t most_cells,
                                         const Stopper& stopper) {
  Paths start;
  start.stakes.push_back({0.0, 1.0});
  start.runs.push_back({0, 0, 1.0});
  std::map<double, double> largest;
  std::map<int64_t, double> longest;
  try {
    walk_masses(st, most_cells, stopper, std::move(start),
                [&](const Chain::State&, const Paths& p) {
                  for (const auto& s : p.stakes) largest[s.largest] += s.mass;
                  for (const auto& r : p.runs) longest[r.longest] += r.mass;
                });
  } catch (const TooLarge&) {
    return std::nullopt;
  }
  Extremes e;
  e.largest_stake_p50 = quantile(largest, 0.5);
  e.largest_stake_p90 = quantile(largest, 0.9);
  e.largest_stake_p99 = quantile(largest, 0.99);
  for (const auto& [value, chance] : largest) {
    if (chance > 0) e.largest_stake_max = value;
  }
  e.losing_run_p99 = quantile(longest, 0.99);
  return e;
}

}  // namespace trevalle::exact
