// Flat betting as the baseline of the progression: the same session (goal,
// loss limit, table limit, wheel) played with the first stake, one base
// unit on each of the same two dozens, on every spin.
#pragma once

#include <cstdint>

#include "analysis/chain.hpp"

namespace trevalle::exact {

struct FlatPlay {
  double p_goal = 0;
  double p_loss_limit = 0;
  double p_table_limit = 0;
  double expected_final_balance = 0;
  double expected_spins = 0;
  uint64_t states = 0;  // balances at which a spin is played
};

// The chain of balances, solved by elimination over its band (a win moves
// up a few balances, a loss down a few). BadSetting as solve() refuses;
// TooLarge above `max_states` balances. Its containers charge the memory
// meter of the solve (analysis/memory_meter.hpp) before they grow.
FlatPlay flat_play(const Setting& setting, uint64_t max_states, const Stopper& stopper);

}  // namespace trevalle::exact
