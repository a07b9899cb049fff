// The whole chain, state by state: every reachable (balance, stake, losses,
// increased, cycle start) held at once and solved in one pass in an order in
// which every state comes after the states it leads to. Exact for any
// amounts; the memory grows with the number of states.
#pragma once

#include <cstdint>

#include "analysis/chain.hpp"
#include "analysis/figures.hpp"

namespace trevalle::exact {

// Bytes the full chain holds per state at most (nodes and their values in
// vectors that may have doubled, the index, the marks).
inline constexpr uint64_t kFullChainBytesPerState = 260;

// Raised by a solve that outgrows `max_states`: the states it had reached.
struct Outgrown {
  uint64_t states;
};

// Raised when a state with a stake of 0 is reached: from there every loss
// leads to a new state, without end.
struct EndlessChain {};

// `lengths`: also the quantiles of the session length (a small chain's).
Solution solve_full_chain(Chain& chain, uint64_t max_states, const Stopper& stopper,
                          bool lengths = true);

}  // namespace trevalle::exact
