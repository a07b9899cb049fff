/*
 * Solves a setting exactly within limits on states and bytes, and turns each way a solve can fail
 * into a result the caller can read. A setting is checked first, then its forecast size is held
 * against the limits, and only then is the chain walked under a memory meter. Failures travel as
 * exceptions up to the `attempt` wrapper, which records them in an Attempt for the noexcept entry
 * points. The forecast travels along, so that a refusal midway can report it with the figures
 * actually reached written over it.
 */
#include "analysis/solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "analysis/cycles.hpp"
#include "analysis/distribution.hpp"
#include "analysis/extremes.hpp"
#include "analysis/full_chain.hpp"
#include "analysis/memory_meter.hpp"
#include "strategy/exact_round.hpp"

namespace trevalle::exact {
namespace {

// a * b, or the largest uint64 when that overflows.
uint64_t saturating_product(uint64_t a, uint64_t b) noexcept {
  // Dividing first tests for overflow without causing it: for a = 2^63 and b = 2 the quotient is
  // 1, and 2 > 1 saturates. The zero test guards the division.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::string repr(double x) {
  // The shortest text that reads back as x, as the interpreter shows it.
  char text[64];
  // 17 significant digits tell any two doubles apart, so a finite x is matched by the last pass at
  // the latest. A nan equals nothing, runs through all passes and keeps its text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  std::string out = text;
  // A bare integer gets a decimal point, 5 becoming "5.0"; the letters searched for keep
  // exponents, inf and nan as they are.
  if (out.find_first_of(".eni") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Without a `check` a solve cannot be interrupted. Otherwise a true answer unwinds it by
// exception, from however deep the walk is.
void Stopper::poll() const {
  if (check != nullptr && check(context)) throw Interrupted();
}

void check_setting(const Setting& st) {
  const struct {
    const char* name;
    double value;
  } amounts[] = {{"base_unit", st.base_unit},
                 {"initial_balance", st.initial_balance},
                 {"goal", st.goal},
                 {"max_loss", st.max_loss}};
  // The comparison is negated so that nan, for which it is false, is refused along with infinities
  // and amounts too large.
  for (const auto& a : amounts) {
    // Beyond 2^50 the interpreter's ints and these doubles part ways.
    if (!(std::fabs(a.value) <= progression::kTypedIntLimit)) {
      throw BadSetting(std::string(a.name) + " must be a finite amount of at most 2**50, got " +
                       repr(a.value));
    }
  }
  // Infinity passes: it means no table limit, and the size estimate then skips its caps.
  if (std::isnan(st.max_dozen)) throw BadSetting("max_dozen must be a number or None, got nan");
  // A base unit of 0.002 is refused, as 0.004 rounds to 0. One of 0.003 passes with a first stake
  // of 0.01, although it rounds to 0 itself; solve_chain deals with the endless chain that can
  // follow.
  const double first = money::round2_exact(2 * st.base_unit);
  if (!(first > 0)) {
    throw BadSetting("base_unit " + repr(st.base_unit) + " gives a first stake of " + repr(first) +
                     "; the stake round(2 * base_unit, 2) must be above 0");
  }
}

// The figures of the chain (the whole chain, or cut into cycles), its memory
// metered against limits.max_bytes.
Solution solve_chain(const Setting& st, const Size& size, Method method, const Limits& limits,
                     unsigned threads, const Stopper& stopper,
                     std::map<int64_t, double>* final_balances);

Solution solve(const Setting& st, const Limits& limits, const Stopper& stopper, Method method,
               unsigned threads, std::map<int64_t, double>* final_balances, bool extremes) {
  check_setting(st);
  // Only an explicit request for cycles is refused here; kAuto takes the whole chain for such a
  // setting.
  if (method == Method::kCycles && !cycles_apply(st)) {
    throw BadSetting("the cycles need a base unit of whole hundredths");
  }
  // The forecast also picks the walk, through its `method`, so one handed in must belong to this
  // setting and method.
  const Size size = limits.forecast != nullptr
                        ? *limits.forecast
                        : estimate_size(st, method, final_balances != nullptr ? 1 : threads,
                                        final_balances != nullptr);
  // States are tested before bytes, so a solve over both limits is reported as having too many
  // states; the flag is true for memory.
  if (size.states > limits.max_states) throw TooLarge{size, false};
  if (size.bytes > limits.max_bytes) throw TooLarge{size, true};
  Solution solution = solve_chain(st, size, method, limits, threads, stopper, final_balances);
  // The meter of solve_chain is gone by now, so `most` is the bound passed on here. With
  // max_states at 50 million and 3000 states solved it is 10 million, and it is never below the
  // states solved.
  if (extremes && solution.states <= kExtremesStatesLimit) {
    // Its cells bounded as they were by the former default of max_states.
    const uint64_t most =
        std::max(std::min<uint64_t>(limits.max_states, 10000000), solution.states);
    solution.extremes = session_extremes(st, most, stopper);
  }
  return solution;
}

Solution solve_chain(const Setting& st, const Size& size, Method method, const Limits& limits,
                     unsigned threads, const Stopper& stopper,
                     std::map<int64_t, double>* final_balances) {
  const uint64_t max_states = limits.max_states;
  Chain chain(st);
  MemoryMeter meter(limits.max_bytes);
  const MeterScope metered(&meter);
  try {
    if (size.method == Method::kCycles) {
      try {
        Solution solution =
            solve_cycles(chain, max_states, threads, stopper, final_balances, limits.lengths);
        solution.metered = meter.peak();
        return solution;
      } catch (const NotShiftInvariant&) {
        // The abandoned walk may have left balances behind, which would mix with those of a later
        // one.
        if (final_balances != nullptr) final_balances->clear();
        // A caller who asked for cycles gets an error instead of another method's answer; the
        // handlers below do not catch it, so `attempt` reports it as a fault.
        if (method == Method::kCycles)
          throw std::logic_error("the cycles differ between cycle starts");
        // Fall through to the whole chain, within the same limit.
      }
    }
    Solution solution = solve_full_chain(chain, max_states, stopper, limits.lengths);
    solution.metered = meter.peak();
    return solution;
  } catch (const EndlessChain&) {
    throw BadSetting("a resized stake falls to 0 in some sessions (a base unit of " +
                     repr(st.base_unit) +
                     " rounds to 0): from there every loss is a new state, so the chain is infinite"
                     " and cannot be solved exactly");
  } catch (const Outgrown& grown) {
    // Method and threads stay as forecast. The bytes follow from the states reached, saturating so
    // that a huge count cannot wrap round to a small figure.
    Size reached = size;
    reached.states = grown.states;
    reached.bytes = saturating_product(
        grown.states, size.method == Method::kCycles ? kCycleEntryBytes : kFullChainBytesPerState);
    throw TooLarge{reached, false};
  } catch (const OverBudget& over) {
    Size reached = size;
    // The reported bytes never fall below the forecast, even when the meter stopped the walk
    // earlier.
    reached.bytes = std::max(size.bytes, over.bytes);
    throw TooLarge{reached, true};
  }
}

std::string setting_problem(const Setting& st) noexcept {
  try {
    check_setting(st);
    // An empty text means the setting is accepted.
    return {};
  } catch (const BadSetting& e) {
    return e.what();
  }
}

namespace {

// `work(a)` with every end of it caught into `a`.
template <class Work>
Attempt attempt(const Setting& st, Method method, Work&& work) noexcept {
  // The handler for std::exception must stay last, since it would also take bad_alloc. As the
  // function is noexcept, an exception that matches no handler ends the program.
  Attempt a;
  try {
    work(a);
  } catch (const TooLarge& t) {
    a.end = Attempt::End::kTooLarge;
    a.size = t.size;
    a.memory = t.memory;
  } catch (const std::bad_alloc&) {
    a.end = Attempt::End::kOutOfMemory;
    // Running out of memory carries no size with it, so one is estimated again from the setting
    // and method passed in.
    a.size = estimate_size(st, method);
  } catch (const Interrupted&) {
    a.end = Attempt::End::kInterrupted;
  } catch (const BadSetting& e) {
    a.end = Attempt::End::kBadSetting;
    a.message = e.what();
  } catch (const std::exception& e) {
    a.end = Attempt::End::kFault;
    a.message = e.what();
  }
  return a;
}

}  // namespace

Attempt attempt_solve(const Setting& st, const Limits& limits, const Stopper& stopper,
                      Method method, unsigned threads) noexcept {
  return attempt(st, method,
                 [&](Attempt& a) { a.solution = solve(st, limits, stopper, method, threads); });
}

Attempt attempt_distribution(const Setting& st, const Limits& limits,
                             const Stopper& stopper) noexcept {
  // The method given here serves only that estimate after a failed allocation.
  return attempt(st, Method::kAuto,
                 [&](Attempt& a) { a.distribution = session_distribution(st, limits, stopper); });
}

Attempt attempt_flat(const Setting& st, uint64_t max_states, uint64_t max_bytes,
                     const Stopper& stopper) noexcept {
  return attempt(st, Method::kAuto, [&](Attempt& a) {
    // This path does not go through solve_chain, so it sets up its own meter.
    MemoryMeter meter(max_bytes);
    const MeterScope metered(&meter);
    a.flat = flat_play(st, max_states, stopper);
  });
}

Attempt attempt_grid(double initial_balance, double goal, double max_loss, double max_stake,
                     double grid, int pockets, uint32_t bets, GridSetting& grid_used) noexcept {
  return attempt(Setting{}, Method::kAuto, [&](Attempt&) {
    // The result leaves through `grid_used`, which keeps its former value if grid_setting throws.
    grid_used = grid_setting(initial_balance, goal, max_loss, max_stake, grid, pockets, bets);
  });
}

Attempt attempt_best(const GridSetting& st, uint64_t max_bytes, const Size& size,
                     const Stopper& stopper) noexcept {
  Attempt a = attempt(Setting{}, Method::kAuto, [&](Attempt& out) {
    // The caller's forecast is tested before any work, as in `solve`, but against memory alone.
    if (size.bytes > max_bytes) throw TooLarge{size, true};
    MemoryMeter meter(max_bytes);
    const MeterScope metered(&meter);
    try {
      out.best = best_play(st, stopper);
    } catch (const OverBudget& over) {
      Size reached = size;
      reached.bytes = std::max(size.bytes, over.bytes);
      throw TooLarge{reached, true};
    }
  });
  // `attempt` was given a default Setting, whose estimate has nothing to do with this grid, so the
  // caller's forecast replaces it.
  if (a.end == Attempt::End::kOutOfMemory) a.size = size;
  return a;
}

}  // namespace trevalle::exact
