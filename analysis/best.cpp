#include "analysis/best.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/memory_meter.hpp"

namespace trevalle::exact {
namespace {

// Two moves whose chances differ by less than this are taken as equal: a
// rounding of the evaluation, not a gain.
constexpr double kTie = 1e-14;
// A policy's fixed point is reached when a sweep moves no value by more.
constexpr double kSettled = 1e-17;
// Net results (grid steps from the loss limit to the goal) and moves weighed
// in one improvement round (round_work) above which a setting is refused:
// some seconds of work on this machine.
constexpr int64_t kMostSteps = 100000;
constexpr double kMostWork = 3e8;
// State updates between two looks at the caller's interruption check.
constexpr uint64_t kPollEvery = 1 << 20;
// The improvement rounds a setting of n net results takes, forecast: about
// 2 log2(n) (measured: 15 rounds at 1,200 steps, 21 at 6,000, 28 at 20,000,
// the last two with every bet allowed), and the seconds per move weighed in
// a round, the chances' sweeps included (0.56 ns measured on one core of
// the 15-core test machine).
constexpr double kRoundsPerLog2Step = 2.0;
constexpr double kSecondsPerMove = 0.6e-9;

// The grid steps of `amount`: when it lies within a rounding of a step,
// that step; else rounded up (`up`) or down.
int64_t steps_of(double amount, double grid, bool up) {
  const double q = amount / grid;
  const double nearest = std::round(q);
  if (std::fabs(q - nearest) <= 1e-9 * std::max(1.0, std::fabs(q)))
    return static_cast<int64_t>(nearest);
  return static_cast<int64_t>(up ? std::ceil(q) : std::floor(q));
}

// The moves weighed in one improvement round: at each net result, per bet,
// the stakes up to the least that reaches the goal on a win.
double round_work(const GridSetting& st) noexcept {
  const int64_t n = st.goal + st.loss;
  double work = 0;
  for (size_t k = 0; k < kBetCount; ++k) {
    if ((st.bets >> k & 1) == 0) continue;
    const int64_t pays = kBets[k].pays;
    for (int64_t i = 1; i < n; ++i) {
      work += static_cast<double>(std::min({i, st.limit, (n - i + pays - 1) / pays}));
    }
  }
  return work;
}

class Solver {
 public:
  Solver(const GridSetting& st, const Stopper& stopper)
      : st_(st), n_(st.loss + st.goal), stopper_(stopper) {
    for (size_t k = 0; k < kBetCount; ++k)
      p_[k] = static_cast<double>(kBets[k].pockets) / st.pockets;
  }

  int64_t size() const noexcept { return n_; }

  // Where a move from index i leads on a win (the goal at n_ and above).
  int64_t won(int64_t i, const Move& m) const noexcept {
    return std::min<int64_t>(n_, i + kBets[m.kind].pays * m.stake);
  }

  // v[i] = cost(i) + p v[win] + q v[loss] for every index that plays, v[n_] =
  // `at_goal`, swept from the top down until it settles; v must hold a
  // starting point from which the sweeps move one way (a lower bound for a
  // chance, an upper bound for a cost being lowered).
  template <class Cost>
  void settle(const std::vector<Move>& moves, std::vector<double>& v, double at_goal, Cost cost) {
    v[static_cast<size_t>(n_)] = at_goal;
    for (;;) {
      if ((work_ += static_cast<uint64_t>(n_)) >= kPollEvery) {
        work_ = 0;
        stopper_.poll();
      }
      double moved = 0;
      for (int64_t i = n_; i-- > 0;) {
        const Move& m = moves[static_cast<size_t>(i)];
        if (m.kind < 0) {
          v[static_cast<size_t>(i)] = 0;
          continue;
        }
        const double p = p_[static_cast<size_t>(m.kind)];
        const double x = cost(m) + p * v[static_cast<size_t>(won(i, m))] +
                         (1 - p) * v[static_cast<size_t>(i - m.stake)];
        moved = std::max(moved, std::fabs(x - v[static_cast<size_t>(i)]));
        v[static_cast<size_t>(i)] = x;
      }
      if (moved <= kSettled) return;
    }
  }

  void chances(const std::vector<Move>& moves, std::vector<double>& v) {
    settle(moves, v, 1.0, [](const Move&) { return 0.0; });
  }

  // Calls f(move, chance) for every move the table allows at index i that
  // can matter: a stake above the least that reaches the goal on a win only
  // loses more on a loss, and the chance never falls as the net rises.
  template <class F>
  void each_move(int64_t i, const std::vector<double>& v, F f) const {
    const int64_t most = std::min(i, st_.limit);
    for (size_t k = 0; k < kBetCount; ++k) {
      if ((st_.bets >> k & 1) == 0) continue;
      const int64_t pays = kBets[k].pays;
      const int64_t enough = (n_ - i + pays - 1) / pays;
      const double p = p_[k];
      const int64_t top = std::min(most, enough);
      for (int64_t s = 1; s <= top; ++s) {
        const double q = p * v[static_cast<size_t>(std::min(n_, i + pays * s))] +
                         (1 - p) * v[static_cast<size_t>(i - s)];
        f(Move{static_cast<int8_t>(k), s}, q);
      }
      if (top > 0) stopper_.advance(static_cast<uint64_t>(top));
    }
  }

  // Bold play on the first bet allowed: the least stake that reaches the
  // goal on a win, or all that the limits allow.
  std::vector<Move> bold() const {
    std::vector<Move> moves(static_cast<size_t>(n_));
    size_t k = 0;
    while ((st_.bets >> k & 1) == 0) ++k;
    const int64_t pays = kBets[k].pays;
    for (int64_t i = 1; i < n_; ++i) {
      const int64_t s = std::min({(n_ - i + pays - 1) / pays, i, st_.limit});
      if (s >= 1) moves[static_cast<size_t>(i)] = Move{static_cast<int8_t>(k), s};
    }
    return moves;
  }

  // Raises the policy's chance until no move gains: the rounds taken.
  int raise_chances(std::vector<Move>& moves, std::vector<double>& v) {
    for (int round = 1;; ++round) {
      chances(moves, v);
      bool changed = false;
      for (int64_t i = 1; i < n_; ++i) {
        double best = v[static_cast<size_t>(i)] + kTie;
        Move choice = moves[static_cast<size_t>(i)];
        each_move(i, v, [&](const Move& m, double q) {
          if (q > best) {
            best = q;
            choice = m;
          }
        });
        if (choice.kind != moves[static_cast<size_t>(i)].kind ||
            choice.stake != moves[static_cast<size_t>(i)].stake) {
          moves[static_cast<size_t>(i)] = choice;
          changed = true;
        }
      }
      if (!changed) return round;
    }
  }

  // Among the moves of the best chance (within a rounding), those that stake
  // least on the whole until the session ends: a second policy iteration,
  // lowering the expected stakes over those moves alone. `staked` gets them.
  void lower_stakes(std::vector<Move>& moves, const std::vector<double>& v,
                    std::vector<double>& staked) {
    auto stake = [](const Move& m) { return static_cast<double>(m.stake); };
    // The policy's own stakes, settled up from 0.
    staked.assign(static_cast<size_t>(n_) + 1, 0.0);
    settle(moves, staked, 0.0, stake);
    for (;;) {
      bool changed = false;
      for (int64_t i = 1; i < n_; ++i) {
        const Move now = moves[static_cast<size_t>(i)];
        if (now.kind < 0) continue;
        const double chance = v[static_cast<size_t>(i)];
        double least = staked[static_cast<size_t>(i)] * (1 - 1e-12) - 1e-12;
        Move choice = now;
        each_move(i, v, [&](const Move& m, double q) {
          if (q < chance - kTie) return;
          const double p = p_[static_cast<size_t>(m.kind)];
          const double c = stake(m) + p * staked[static_cast<size_t>(won(i, m))] +
                           (1 - p) * staked[static_cast<size_t>(i - m.stake)];
          if (c < least) {
            least = c;
            choice = m;
          }
        });
        if (choice.kind != now.kind || choice.stake != now.stake) {
          moves[static_cast<size_t>(i)] = choice;
          changed = true;
        }
      }
      if (!changed) return;
      // From the old policy's stakes, which the new one only lowers.
      settle(moves, staked, 0.0, stake);
    }
  }

  void spins(const std::vector<Move>& moves, std::vector<double>& v) {
    v.assign(static_cast<size_t>(n_) + 1, 0.0);
    settle(moves, v, 0.0, [](const Move&) { return 1.0; });
  }

 private:
  GridSetting st_;
  int64_t n_;
  const Stopper& stopper_;
  uint64_t work_ = 0;  // state updates since the last poll
  double p_[kBetCount] = {};
};

BestPlay finish(Solver& solver, const GridSetting& st, std::vector<Move> moves,
                std::vector<double> v, std::vector<double> staked, int rounds) {
  BestPlay play;
  std::vector<double> spins;
  solver.spins(moves, spins);
  const size_t start = static_cast<size_t>(st.loss);
  play.p_goal = v[start];
  play.expected_staked = staked[start];
  play.expected_spins = spins[start];
  v.pop_back();
  play.chance = std::move(v);
  play.moves = std::move(moves);
  play.rounds = rounds;
  return play;
}

// A session that has ended before its first spin.
BestPlay ended_at_once(const GridSetting& st) {
  BestPlay play;
  play.p_goal = st.goal <= 0 ? 1.0 : 0.0;
  return play;
}

}  // namespace

GridSetting grid_setting(double initial_balance, double goal, double max_loss, double max_stake,
                         double grid, int pockets, uint32_t bets) {
  if (!(grid > 0) || !std::isfinite(grid)) throw BadSetting("the grid must be an amount above 0");
  if ((bets & kAllBets) == 0) throw BadSetting("at least one bet must be allowed");
  const double loss = std::min(max_loss, initial_balance);
  if (!(goal / grid <= kMostSteps) || !(loss / grid <= kMostSteps)) {
    throw BadSetting(
        "the goal and the loss limit span more than 10**5 steps of the grid, too many for an"
        " exact solve in reasonable time: use a coarser grid");
  }
  GridSetting st;
  st.goal = std::max<int64_t>(0, steps_of(goal, grid, true));
  st.loss = std::max<int64_t>(0, steps_of(loss, grid, false));
  st.limit = std::isinf(max_stake) ? std::numeric_limits<int64_t>::max()
                                   : std::max<int64_t>(0, steps_of(max_stake, grid, false));
  st.pockets = pockets;
  st.bets = bets & kAllBets;
  // A round of the policy iteration weighs every stake that can matter at
  // every net result; past these the solve takes more than some seconds.
  if (st.goal + st.loss > kMostSteps) {
    throw BadSetting(
        "the goal and the loss limit span more than 10**5 steps of the grid, too many for an"
        " exact solve in reasonable time: use a coarser grid");
  }
  if (round_work(st) > kMostWork) {
    throw BadSetting(
        "the goal and the loss limit leave too many stakes to weigh on this grid for an exact"
        " solve in reasonable time: use a coarser grid");
  }
  return st;
}

BestSize best_size(const GridSetting& st) noexcept {
  BestSize size;
  if (st.goal <= 0 || st.loss <= 0 || st.limit <= 0) return size;
  size.steps = static_cast<uint64_t>(st.goal + st.loss);
  // The moves, and the chances, the stakes and the spins at each net result
  // and at the goal.
  size.bytes = size.steps * sizeof(Move) + 3 * (size.steps + 1) * sizeof(double);
  const double rounds =
      std::max(1.0, kRoundsPerLog2Step * std::log2(static_cast<double>(size.steps)));
  const double work = rounds * round_work(st);
  size.work = static_cast<uint64_t>(work);
  size.seconds = work * kSecondsPerMove;
  return size;
}

BestPlay best_play(const GridSetting& st, const Stopper& stopper) {
  if (st.goal <= 0 || st.loss <= 0 || st.limit <= 0) return ended_at_once(st);
  // Every table has its final size from the start: charged at once.
  Charge tables;
  tables.add(best_size(st).bytes);
  Solver solver(st, stopper);
  std::vector<Move> moves = solver.bold();
  std::vector<double> v(static_cast<size_t>(solver.size()) + 1, 0.0);
  const int rounds = solver.raise_chances(moves, v);
  std::vector<double> staked;
  solver.lower_stakes(moves, v, staked);
  solver.chances(moves, v);
  return finish(solver, st, std::move(moves), std::move(v), std::move(staked), rounds);
}

BestPlay evaluate_play(const GridSetting& st, std::vector<Move> moves, const Stopper& stopper) {
  if (st.goal <= 0 || st.loss <= 0 || st.limit <= 0) return ended_at_once(st);
  Solver solver(st, stopper);
  if (moves.size() != static_cast<size_t>(solver.size())) {
    throw BadSetting("a policy needs one move per net result from -loss to goal - 1");
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    const Move& m = moves[i];
    if (m.kind >= static_cast<int>(kBetCount) ||
        (m.kind >= 0 && (m.stake < 1 || m.stake > static_cast<int64_t>(i) || m.stake > st.limit))) {
      throw BadSetting("a move bets an unknown bet or a stake the limits do not allow");
    }
  }
  std::vector<double> v(static_cast<size_t>(solver.size()) + 1, 0.0), staked;
  solver.chances(moves, v);
  staked.assign(v.size(), 0.0);
  solver.settle(moves, staked, 0.0, [](const Move& m) { return static_cast<double>(m.stake); });
  return finish(solver, st, std::move(moves), std::move(v), std::move(staked), 0);
}

}  // namespace trevalle::exact
