// What a solve gives: the expectations of a session from some state on, kept
// as sums that combine linearly, and the figures the caller sees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "analysis/chain.hpp"
#include "analysis/extremes.hpp"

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

// The shares of the sessions whose length the quantiles tell: the spins
// within which half, 90% and 99% of them have ended.
inline constexpr double kLengthShares[3] = {0.5, 0.9, 0.99};

// Sessions with at most this many states also get the quantiles of their
// length (their chain is walked spin by spin); larger ones get None.
inline constexpr uint64_t kLengthStatesLimit = 1000000;

// The quantiles as a walk finds them, spin by spin, from the chance mass
// of the sessions that have ended. A share counts as reached up to the
// rounding of the summed mass.
class LengthQuantiles {
 public:
  // Adds the mass of the sessions that ended at spin `spin` (which only grows).
  void ended(double mass, int64_t spin) noexcept {
    ended_ += mass;
    while (done_ < 3 && ended_ + kRounding >= kLengthShares[done_]) found_[done_++] = spin;
  }
  bool all_found() const noexcept { return done_ == 3; }
  // The quantiles; a share that rounding left short ends with the last spin.
  Lengths result(int64_t last_spin) noexcept {
    for (; done_ < 3; ++done_) found_[done_] = last_spin;
    return {found_[0], found_[1], found_[2]};
  }

 private:
  static constexpr double kRounding = 1e-12;
  double ended_ = 0;
  int64_t found_[3] = {0, 0, 0};
  int done_ = 0;
};

struct Solution {
  Expectation start;               // from the first state
  uint64_t states = 0;             // states in which a spin is played
  uint64_t held = 0;               // most states held at once, as max_states counts them
  uint64_t recorded = 0;           // states recorded for the threads (analysis/cycle_blocks.hpp)
  uint64_t metered = 0;            // the most bytes its containers held at once (memory_meter.hpp)
  std::optional<Lengths> lengths;  // when the chain was small enough to walk spin by spin
  std::optional<Extremes> extremes;  // when it was small enough to walk path by path
};

// What a figure is, which decides its type and how it is shown: a chance
// (a float from 0 to 1), an expected amount of money or spins (a float), one
// over the sessions that end one way (a float, None when that ending has
// chance 0), a quantile of the session length (an int, None when not
// computed), a quantile of the largest stake of a session (a float, None
// when not computed), a count (an int), or the self-check (a float that is 0
// up to rounding).
enum class Kind : uint8_t { kChance, kExpectation, kConditional, kLength, kStake, kCount, kCheck };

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
    case Kind::kStake:
      return "stake";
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
    {"largest_stake_p50", Kind::kStake, "largest stake of a session (both dozens), median"},
    {"largest_stake_p90", Kind::kStake, "largest stake that 90% of sessions stay within"},
    {"largest_stake_p99", Kind::kStake, "largest stake that 99% of sessions stay within"},
    {"largest_stake_max", Kind::kStake, "largest stake any session can place"},
    {"losing_run_p99", Kind::kLength, "losing spins in a row that 99% of sessions stay within"},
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
