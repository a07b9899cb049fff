/*
 * Turns the sums a solve holds for its first state into the figures the caller sees, each put in
 * the slot its name has in kFigures. Slots are found by name while compiling, so the table can be
 * reordered freely, but a renamed entry stops the build until its name is changed here too. Slots
 * start present and zero, so an entry added to the table and not filled here would show as 0, not
 * None.
 */
#include "analysis/figures.hpp"

#include <string_view>

namespace trevalle::exact {
namespace {

// A figure's place in kFigures, found while compiling: a name that is not
// there fails to compile.
consteval size_t index_of(std::string_view name) {
  for (size_t i = 0; i < kFigureCount; ++i) {
    if (kFigures[i].name == name) return i;
  }
  throw "no such figure";  // in a constant expression: a compile error
}

}  // namespace

Figures figures_of(const Setting& st, const Solution& sol) noexcept {
  const Expectation& e = sol.start;
  using E = Expectation;
  Figures f;
  auto real = [&f](size_t i, double x) { f.values[i].real = x; };
  // An ending of chance 0 has no conditional mean, so the figure is marked absent instead of
  // dividing by zero.
  auto ratio = [&f](size_t i, double num, double den) {
    if (den == 0) {
      f.values[i].present = false;
    } else {
      f.values[i].real = num / den;
    }
  };
  auto length = [&f, &sol](size_t i, int64_t Lengths::* which) {
    if (sol.lengths) {
      f.values[i].integer = (*sol.lengths).*which;
    } else {
      f.values[i].present = false;
    }
  };
  // Each term is already balance times chance, so the plain sum is the mean: endings at 120 and
  // 80, each of chance 0.5, give 60 + 40 = 100.
  const double final_balance = e[E::kFinalGoal] + e[E::kFinalLoss] + e[E::kFinalTable];
  const double net = final_balance - st.initial_balance;
  real(index_of("p_goal"), e[E::kGoal]);
  real(index_of("p_loss_limit"), e[E::kLoss]);
  real(index_of("p_table_limit"), e[E::kTable]);
  real(index_of("expected_final_balance"), final_balance);
  real(index_of("expected_net"), net);
  real(index_of("expected_staked"), e[E::kStaked]);
  real(index_of("expected_spins"), e[E::kSpins]);
  // Dividing by the chance undoes that weighting: 30 over a chance of 0.25 gives 120.
  ratio(index_of("expected_final_balance_given_goal"), e[E::kFinalGoal], e[E::kGoal]);
  ratio(index_of("expected_final_balance_given_failure"), e[E::kFinalLoss] + e[E::kFinalTable],
        e[E::kLoss] + e[E::kTable]);
  length(index_of("spins_median"), &Lengths::median);
  length(index_of("spins_p90"), &Lengths::p90);
  length(index_of("spins_p99"), &Lengths::p99);
  auto stake = [&f, &sol](size_t i, double Extremes::* which) {
    if (sol.extremes && sol.extremes->walked.stakes) {
      f.values[i].real = (*sol.extremes).*which;
    } else {
      f.values[i].present = false;
    }
  };
  stake(index_of("largest_stake_p50"), &Extremes::largest_stake_p50);
  stake(index_of("largest_stake_p90"), &Extremes::largest_stake_p90);
  stake(index_of("largest_stake_p99"), &Extremes::largest_stake_p99);
  stake(index_of("largest_stake_max"), &Extremes::largest_stake_max);
  // Stakes and runs are walked separately, so one can be present without the other.
  if (sol.extremes && sol.extremes->walked.runs) {
    f.values[index_of("losing_run_p99")].integer = sol.extremes->losing_run_p99;
  } else {
    f.values[index_of("losing_run_p99")].present = false;
  }
  f.values[index_of("states")].integer = static_cast<int64_t>(sol.states);
  // The expected net is minus the edge times the expected stakes, so the two terms cancel up to
  // rounding.
  real(index_of("wald_residual"), net + st.house_edge() * e[E::kStaked]);
  return f;
}

}  // namespace trevalle::exact
