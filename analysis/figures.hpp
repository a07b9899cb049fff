// What a solve gives: the expectations of a session from some state on, kept
// as sums that combine linearly, and the figures the caller sees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
  uint64_t held = 0;               // most states held at once, as max_states counts them
  uint64_t recorded = 0;           // states recorded for the threads (analysis/cycle_blocks.hpp)
  uint64_t metered = 0;            // the most bytes its containers held at once (memory_meter.hpp)
  std::optional<Lengths> lengths;  // when the chain was small enough to walk spin by spin
};

// What a figure is, which decides its type and how it is shown: a chance
// (a float from 0 to 1), an expected amount of money or spins (a float), one
// over the sessions that end one way (a float, None when that ending has
// chance 0), a quantile of the session length (an int, None when not
// computed), a count (an int), or the self-check (a float that is 0 up to
// rounding).
enum class Kind : uint8_t { kChance, kExpectation, kConditional, kLength, kCount, kCheck };

inline const char* kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::kChance:
      return "chance";
    case Kind::kExpectation:
      return "expectation";
    case Kind::kConditional:
      return "conditional";
    case Kind::kLength:
      return "length";
    case Kind::kCount:
      return "count";
    case Kind::kCheck:
      return "check";
  }
  return "";
}

// One figure of a solve's answer.
struct Figure {
  const char* name;
  Kind kind;
  const char* meaning;  // completes "the chance that the session ..." or "the expected ..."

  bool is_integer() const noexcept { return kind == Kind::kLength || kind == Kind::kCount; }
};

// Every figure a solve gives, in the order of its answer.
inline constexpr Figure kFigures[] = {
    {"p_goal", Kind::kChance, "reaches the goal"},
    {"p_loss_limit", Kind::kChance, "stops at the loss limit (the next stake could break it)"},
    {"p_table_limit", Kind::kChance, "stops at the table limit (half the stake above it)"},
    {"expected_final_balance", Kind::kExpectation, "final balance"},
    {"expected_net", Kind::kExpectation, "net result (final minus initial balance)"},
    {"expected_staked", Kind::kExpectation, "sum of all stakes"},
    {"expected_spins", Kind::kExpectation, "spins"},
    {"expected_final_balance_given_goal", Kind::kConditional,
     "final balance of a session that reaches the goal"},
    {"expected_final_balance_given_failure", Kind::kConditional,
     "final balance of a session that misses it"},
    {"spins_median", Kind::kLength, "median of the session length in spins"},
    {"spins_p90", Kind::kLength, "spins within which 90% of sessions end"},
    {"spins_p99", Kind::kLength, "spins within which 99% of sessions end"},
    {"states", Kind::kCount, "states solved (in which a spin is played)"},
    {"wald_residual", Kind::kCheck, "expected_net + house edge x expected_staked"},
};
inline constexpr size_t kFigureCount = std::size(kFigures);

// One figure's value: absent (None), or a real or an integer by its kind.
struct FigureValue {
  bool present = true;
  double real = 0;
  int64_t integer = 0;
};

// A solve's figures, in the order of kFigures.
struct Figures {
  std::array<FigureValue, kFigureCount> values;
};

Figures figures_of(const Setting& setting, const Solution& solution) noexcept;

}  // namespace trevalle::exact
