// The size estimate's model (analysis/size_estimate.cpp), for the module to
// show and for bench/fit_size_model.py to fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/chain.hpp"

namespace trevalle::exact {

// One constant of the model, as analysis/size_model.json gives it.
struct SizeConstant {
  const char* name;
  double value;
};
extern const SizeConstant kSizeModel[];
extern const size_t kSizeModelCount;

// What the whole chain's estimate walks: every cycle of the session, state
// by state, from its lowest cycle start up, counting their states; past a
// budget of states walked, the rest of the span between the initial balance
// and the goal is taken to be as dense as the part walked. Not `walked` when
// one cycle is too large to walk (or the amounts too large for hundredths):
// the estimate then goes by formula.
struct FullChainParts {
  bool walked = false;
  double states = 0;         // the estimate
  double walked_states = 0;  // the states counted
  uint64_t cycles = 0;       // the cycles walked
};

// The parts, or not `walked` when there was no memory to walk them.
FullChainParts full_chain_parts(const Setting& setting) noexcept;

}  // namespace trevalle::exact
