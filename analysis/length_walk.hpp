// The quantiles of the session length, from the states of a cycle as the
// cycle walk recorded them: the chance mass moved along that graph spin by
// spin, for all cycle starts at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/chain.hpp"
#include "analysis/figures.hpp"

namespace trevalle::exact {

// Where a move leads, as the walk of the session length needs it: a state
// (its number), a new cycle (kNewCycle + the number of its kind), or an end
// at every cycle start.
constexpr uint32_t kEnds = 0xffffffffu;
constexpr uint32_t kNewCycle = 0x80000000u;

// A state within a cycle, as recorded for the walks of the session length
// and of its extremes: alive from cycle step `lo` up, and where its win and
// its loss lead (a path arriving below `need` ends there).
struct Recorded {
  uint32_t lo, need;
  uint32_t win = kEnds, loss = kEnds;
};

// A cycle's states as recorded by the cycle walk, with what the length walk
// needs of the cycle starts (steps j = 0..w-1).
struct RecordedCycle {
  double p = 0;            // the chance that a spin wins
  double first_stake = 0;  // of every cycle's first spin
  uint32_t w = 0;
  std::vector<Recorded> states;
  std::vector<double> stakes;    // the stake each state plays, when recorded (for the extremes)
  uint32_t first_state = kEnds;  // the state after a cycle's first loss
  // Per kind of new cycle: its steps up, times 2, plus 1 when `increased`.
  std::vector<int64_t> new_cycle_keys;
  std::vector<uint8_t> plays[2];  // whether a cycle start plays its first spin
  // Where that spin's win leads: a new cycle so many steps higher.
  struct FirstWin {
    int64_t steps = 0;
    bool increased = false;
  };
  std::vector<FirstWin> first_win[2];
};

// The quantiles of the session length: the chance mass moved spin by spin
// over the cycle starts (step j) at once, until 99% of it has ended.
Lengths walk_lengths(const RecordedCycle& graph, const Stopper& stopper);

}  // namespace trevalle::exact
