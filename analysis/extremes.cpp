#include "analysis/extremes.hpp"

#include <algorithm>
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
    stakes = merged(std::move(stakes), other.stakes,
                    [](const ByStake& a, const ByStake& b) { return a.largest < b.largest; });
    runs = merged(std::move(runs), other.runs,
                  [](const ByRun& a, const ByRun& b) { return a.key() < b.key(); });
  }

  Paths spun(double stake, bool win, double chance) const {
    Paths out;
    out.stakes.reserve(stakes.size());
    for (const ByStake& s : stakes) {
      const double largest = std::max(s.largest, stake);
      if (!out.stakes.empty() && out.stakes.back().largest == largest) {
        out.stakes.back().mass += s.mass * chance;
      } else {
        out.stakes.push_back({largest, s.mass * chance});
      }
    }
    // Below the stake, every largest stake became the stake: the list stays
    // sorted, the merged front first.
    out.runs.reserve(runs.size());
    for (const ByRun& r : runs) {
      const int32_t run = win ? 0 : r.run + 1;
      out.runs.push_back({run, std::max(r.longest, run), r.mass * chance});
    }
    // A win sends every run to 0, a loss may make two keys equal: sorted and
    // merged again.
    out.runs = merged({}, out.runs, [](const ByRun& a, const ByRun& b) { return a.key() < b.key(); });
    return out;
  }

  // Wins that change nothing, as many as come, then a loss: the stake is the
  // same throughout; the run goes on when no win came (chance 1 - p) and
  // starts over at 1 otherwise.
  Paths until_loss(double stake, double p) const {
    Paths lost = spun(stake, false, 1 - p);
    Paths won = spun(stake, true, p).spun(stake, false, 1.0);
    lost.merge(std::move(won));
    return lost;
  }

  uint64_t cells() const noexcept { return stakes.size() + runs.size(); }

 private:
  // a and b (each sorted, keys once) as one sorted list, masses of equal
  // keys added.
  template <class Cell, class Less>
  static std::vector<Cell> merged(std::vector<Cell> a, const std::vector<Cell>& b, Less less) {
    std::vector<Cell> all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all), less);
    if (!std::is_sorted(all.begin(), all.end(), less)) std::sort(all.begin(), all.end(), less);
    std::vector<Cell> out;
    out.reserve(all.size());
    for (const Cell& c : all) {
      if (!out.empty() && !less(out.back(), c)) {
        out.back().mass += c.mass;
      } else {
        out.push_back(c);
      }
    }
    return out;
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
    walk_masses(st, most_cells, stopper, std::move(start), [&](const Chain::State&, const Paths& p) {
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
