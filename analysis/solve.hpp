// Solving a setting: the size estimate, the refusal of a setting too large,
// and the choice between the whole chain and the chain cut into cycles.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "analysis/best.hpp"
#include "analysis/chain.hpp"
#include "analysis/distribution.hpp"
#include "analysis/figures.hpp"
#include "analysis/flat.hpp"

namespace trevalle::exact {

enum class Method { kAuto, kFullChain, kCycles };

// What a solve will hold: states at once, and their bytes; and the work it
// will do (states moved, as Stopper::advance counts them) and its time.
struct Size {
  uint64_t states = 0;
  uint64_t bytes = 0;
  Method method = Method::kFullChain;
  uint64_t work = 0;
  double seconds = 0;
  unsigned threads = 1;  // the threads it is estimated on
};

// What a solve may take: the states it holds at once, and the memory it
// takes in bytes (beyond what the process held before it). Each is
// unbounded by default.
struct Size;
struct Limits {
  uint64_t max_states = UINT64_MAX;
  uint64_t max_bytes = UINT64_MAX;
  // The solve's forecast when the caller made it already (estimate_size with
  // the same method, threads and distribution), else null.
  const Size* forecast = nullptr;
  // Whether the solve also walks the session's length spin by spin for its
  // quantiles (a small chain's only; they are None without it).
  bool lengths = true;
};

// Raised when the estimate (or, should the estimate fall short, the solve
// itself) passes a limit: the memory when `memory`, else the held states.
struct TooLarge {
  Size size;
  bool memory = false;
};

// Checks the amounts as the module's simulator does (ValueError on a first
// stake round(2 * base_unit, 2) that is not above 0): BadSetting.
void check_setting(const Setting& setting);

// The size a solve of the setting will reach on `threads` threads (0: one
// per core), or a distribution's when `distribution` (analysis/size_estimate.cpp).
Size estimate_size(const Setting& setting, Method method = Method::kAuto, unsigned threads = 0,
                   bool distribution = false) noexcept;

// `threads` carries the cycles' masses on that many threads (0: one per
// core); the figures are the same for any count.
// The memory the solve takes is counted as it grows (analysis/memory_meter.hpp)
// and held to limits.max_bytes.
// With `final_balances`, a solve cut into cycles also gives the chance of
// each final balance, in hundredths, on one thread; the whole chain's leaves
// it empty.
// `extremes`: also walk the largest stake and the runs of losses
// (analysis/extremes.hpp) when the chain is small enough.
Solution solve(const Setting& setting, const Limits& limits, const Stopper& stopper,
               Method method = Method::kAuto, unsigned threads = 0,
               std::map<int64_t, double>* final_balances = nullptr, bool extremes = true);

// check_setting for callers without C++ exceptions: what is wrong with the
// setting, or "" when nothing is.
std::string setting_problem(const Setting& setting) noexcept;

// How a solve ended, for callers without C++ exceptions.
struct Attempt {
  enum class End { kSolved, kTooLarge, kOutOfMemory, kInterrupted, kBadSetting, kFault };
  End end = End::kSolved;
  Solution solution;          // kSolved, of attempt_solve
  Distribution distribution;  // kSolved, of attempt_distribution
  FlatPlay flat;              // kSolved, of attempt_flat
  BestPlay best;              // kSolved, of attempt_best
  Size size;                  // kTooLarge and kOutOfMemory: what the setting needs
  bool memory = false;        // kTooLarge: the memory passed limits.max_bytes (else the states)
  std::string message;        // kBadSetting, and kFault (a check of the engine's own that failed)
};

// solve(), every end of it caught. The threads that help it never touch
// the interpreter and have all been joined when it returns.
Attempt attempt_solve(const Setting& setting, const Limits& limits, const Stopper& stopper,
                      Method method = Method::kAuto, unsigned threads = 0) noexcept;

// session_distribution() (analysis/distribution.hpp), every end of it caught.
Attempt attempt_distribution(const Setting& setting, const Limits& limits,
                             const Stopper& stopper) noexcept;

// flat_play() (analysis/flat.hpp) within `max_bytes` of memory, every end of it caught.
Attempt attempt_flat(const Setting& setting, uint64_t max_states, uint64_t max_bytes,
                     const Stopper& stopper) noexcept;

// The amounts in steps of `grid` (grid_setting, analysis/best.hpp) into
// `grid_used`: kSolved, or kBadSetting with its message.
Attempt attempt_grid(double initial_balance, double goal, double max_loss, double max_stake,
                     double grid, int pockets, uint32_t bets, GridSetting& grid_used) noexcept;

// best_play() on the grid, its tables within `max_bytes` (a refusal tells
// `size`: the net results as its states, and best_size()'s bytes), every end
// caught.
Attempt attempt_best(const GridSetting& setting, uint64_t max_bytes, const Size& size,
                     const Stopper& stopper) noexcept;

}  // namespace trevalle::exact
