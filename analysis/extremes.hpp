// What a session may ask of the player's purse: the largest stake it places
// (the whole amount of one spin, over both dozens) and its longest run of
// losing spins, as distributions over every path of the session.
#pragma once

#include <cstdint>
#include <optional>

#include "analysis/chain.hpp"

namespace trevalle::exact {

// Which of the figures below a solve walks: the largest stake's, the
// losing run's.
struct ExtremesAsked {
  bool stakes = false, runs = false;
  bool any() const noexcept { return stakes || runs; }
};

struct Extremes {
  double largest_stake_p50 = 0, largest_stake_p90 = 0, largest_stake_p99 = 0;
  double largest_stake_max = 0;  // the largest stake any path places
  int64_t losing_run_p99 = 0;
  ExtremesAsked walked{true, true};  // the figures that were walked; the others are not set
};

// States above which a solve leaves these figures out (None). Over a cycle
// (whole hundredths) their walk costs a few times the solve's own; the
// whole chain's walk, path by path over every state, some 0.15 s at this
// size.
inline constexpr uint64_t kExtremesStatesLimit = 200000;

// The walk over every state of the session (analysis/mass_walk.hpp); empty
// when what it carries would pass `most_cells`.
std::optional<Extremes> session_extremes(const Setting& setting, uint64_t most_cells,
                                         const Stopper& stopper);

// The figures `asked` from a cycle as the cycle walk recorded it
// (analysis/cycle_extremes.cpp): one pass over the cycle's states and
// one over its cycle starts per value of a figure. Empty when its tables
// would be too large (the caller then walks the session state by state).
struct RecordedCycle;
std::optional<Extremes> cycle_extremes(const RecordedCycle& cycle, const Stopper& stopper,
                                       ExtremesAsked asked);

}  // namespace trevalle::exact
