// The distribution of a session's net result: every way the session can
// end, with its final balance and its chance.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/chain.hpp"

namespace trevalle::exact {

// The support (net results, ascending, each once) and the chance of each.
struct Distribution {
  std::vector<double> net;
  std::vector<double> probability;
};

struct Limits;  // analysis/solve.hpp

// Refuses what solve() refuses (BadSetting, TooLarge) and otherwise moves
// the session's chance mass through its states to its endings, within the
// same limits (its memory counted as a solve's is).
Distribution session_distribution(const Setting& setting, const Limits& limits,
                                  const Stopper& stopper);

}  // namespace trevalle::exact
