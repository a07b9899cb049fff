// What a solve gives: the expectations of a session from some state on, kept
// as sums that combine linearly, and the figures the caller sees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "analysis/chain.hpp"

namespace trevalle::exact {

// Expected values from a state to the session's end: the chance of each
// ending, the final balance summed over each ending (balance times chance),
// and the stakes and spins still to come.
struct Expectation {
  enum : int { kGoal, kLoss, kTable, kFinalGoal, kFinalLoss, kFinalTable, kStaked, kSpins, kSize };
  std::array<double, kSize> v{};

  double& operator[](int i) noexcept { return v[static_cast<size_t>(i)]; }
  double operator[](int i) const noexcept { return v[static_cast<size_t>(i)]; }

  // A session that ends here with `balance`.
  static Expectation ending(Outcome outcome, double balance) noexcept {
    Expectation e;
    const int which = static_cast<int>(outcome);
    e[kGoal + which] = 1;
    e[kFinalGoal + which] = balance;
    return e;
  }

  void add_scaled(const Expectation& other, double weight) noexcept {
    for (int i = 0; i < kSize; ++i) v[i] += weight * other.v[i];
  }
};

// One spin played at `stake`, then `win` with chance p or `loss`.
inline Expectation after_spin(double p, const Expectation& win, const Expectation& loss,
                              double stake) noexcept {
  Expectation e;
  e.add_scaled(win, p);
  e.add_scaled(loss, 1 - p);
  e[Expectation::kStaked] += stake;
  e[Expectation::kSpins] += 1;
  return e;
}

// Quantiles of the session length in spins.
struct Lengths {
  int64_t median = 0, p90 = 0, p99 = 0;
};

struct Solution {
  Expectation start;               // from the first state
  uint64_t states = 0;             // states in which a spin is played
  std::optional<Lengths> lengths;  // when the chain was small enough to walk spin by spin
};

}  // namespace trevalle::exact
