// The best any betting can do at a table: the highest chance of reaching the
// goal before the loss limit over every way of betting one bet per spin on
// the table's bets, with any stake on a grid of amounts, solved exactly by
// policy iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "analysis/chain.hpp"

namespace trevalle::exact {

// A bet of the table: the pockets it wins on and what it pays to one.
// Dozens and columns are the same bet to a player who places one per spin.
struct BetKind {
  const char* name;
  int pockets;
  int pays;
};

inline constexpr BetKind kBets[] = {
    {"even", 18, 1},   {"dozen", 12, 2}, {"six_line", 6, 5},  {"corner", 4, 8},
    {"street", 3, 11}, {"split", 2, 17}, {"straight", 1, 35},
};
inline constexpr size_t kBetCount = std::size(kBets);
inline constexpr uint32_t kAllBets = (1u << kBetCount) - 1;

// A session on the grid: every amount in grid steps, the net result from 0
// (the start) up to `goal` or down to at most `-loss`.
struct GridSetting {
  int64_t goal = 0;   // net at or above which the goal is reached
  int64_t loss = 0;   // the most a session may lose
  int64_t limit = 0;  // the largest stake on one bet
  int pockets = 37;
  uint32_t bets = kAllBets;  // bit i: kBets[i] may be placed
};

// The amounts of a setting in steps of `grid`: the goal rounded up, the loss
// limit (at most the balance) and the table limit rounded down. BadSetting
// for amounts the grid cannot hold or a grid that is not above 0.
GridSetting grid_setting(double initial_balance, double goal, double max_loss, double max_stake,
                         double grid, int pockets, uint32_t bets);

// What to do at one net result: a bet (an index of kBets) and its stake in
// grid steps, or no bet (kind -1) where the session has ended.
struct Move {
  int8_t kind = -1;
  int64_t stake = 0;
};

struct BestPlay {
  double p_goal = 0;
  double expected_staked = 0;  // in grid steps
  double expected_spins = 0;
  // Per net result from -loss up to goal - 1 (index net + loss): the move
  // and the chance of the goal from there.
  std::vector<Move> moves;
  std::vector<double> chance;
  int rounds = 0;  // improvement rounds of the policy iteration
};

// What best_play() will take: the bytes of its tables (the moves and the
// three tables of values, one entry per net result), the work it does
// (moves weighed, as Stopper::advance counts them, over the improvement
// rounds such a setting takes) and its time on a machine like the one it
// was measured on.
struct BestSize {
  uint64_t steps = 0;  // net results from -loss to goal - 1
  uint64_t bytes = 0;
  uint64_t work = 0;
  double seconds = 0;
};
BestSize best_size(const GridSetting& setting) noexcept;

// Policy iteration: each policy's chances are its fixed point (found to the
// last bit), and a move replaces the policy's where it gains more than a
// rounding. Among moves of equal chance the smaller stake is kept, then the
// bet listed first. Its tables are charged to the solve's memory meter
// (analysis/memory_meter.hpp) before they are allocated; the moves weighed
// are told to the stopper.
BestPlay best_play(const GridSetting& setting, const Stopper& stopper);

// The chance, expected stakes and spins of a given policy (for checks).
BestPlay evaluate_play(const GridSetting& setting, std::vector<Move> moves, const Stopper& stopper);

}  // namespace trevalle::exact
