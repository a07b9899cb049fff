#include "analysis/solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/cycles.hpp"
#include "analysis/full_chain.hpp"
#include "strategy/exact_round.hpp"

namespace trevalle::exact {
namespace {

// The states of one cycle grow with the room between its start and the
// loss floor, counted in base units, about as kCycleScale * room^kCycleGrowth
// (measured on the three rules over rooms of 10 to 1000 units).
constexpr double kCycleScale = 0.0121;
constexpr double kCycleGrowth = 2.9;

double cycle_states(double room) noexcept {
  return room <= 0 ? 0.0 : 2.0 + kCycleScale * std::pow(room, kCycleGrowth);
}

// a * b, or the largest uint64 when that overflows.
uint64_t saturating_product(uint64_t a, uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::string repr(double x) {
  // The shortest text that reads back as x, as the interpreter shows it.
  char text[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  std::string out = text;
  if (out.find_first_of(".eni") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

void check_setting(const Setting& st) {
  const struct {
    const char* name;
    double value;
  } amounts[] = {{"base_unit", st.base_unit},
                 {"initial_balance", st.initial_balance},
                 {"goal", st.goal},
                 {"max_loss", st.max_loss}};
  for (const auto& a : amounts) {
    // Beyond 2^50 the interpreter's ints and these doubles part ways.
    if (!(std::fabs(a.value) <= progression::kTypedIntLimit)) {
      throw BadSetting(std::string(a.name) + " must be a finite amount of at most 2**50, got " +
                       repr(a.value));
    }
  }
  if (std::isnan(st.max_dozen)) throw BadSetting("max_dozen must be a number or None, got nan");
  const double first = money::round2_exact(2 * st.base_unit);
  if (!(first > 0)) {
    throw BadSetting("base_unit " + repr(st.base_unit) + " gives a first stake of " + repr(first) +
                     "; the stake round(2 * base_unit, 2) must be above 0");
  }
}

Size estimate_size(const Setting& st, Method method) {
  // Cycle starts run from the initial balance to the goal, about a base unit
  // apart; each holds the states of a cycle with its room above the floor.
  const double unit = st.base_unit;
  const double room0 = (st.max_loss) / unit;
  const double starts = std::max(0.0, st.goal / unit);
  // The sum of cycle_states over the rooms room0 .. room0 + starts.
  double full = 0;
  if (starts < 4096) {
    for (double i = 0; i <= starts; i += 1) full += cycle_states(room0 + i);
  } else {
    const double g = kCycleGrowth + 1;
    full = kCycleScale * (std::pow(room0 + starts, g) - std::pow(std::max(room0, 0.0), g)) / g +
           2 * starts;
  }
  full = std::max(full, 1.0);
  if (method == Method::kAuto) method = cycles_apply(st) ? Method::kCycles : Method::kFullChain;
  Size size;
  size.method = method;
  if (method == Method::kFullChain) {
    size.states = static_cast<uint64_t>(std::min(full, 1e18));
    size.bytes = saturating_product(size.states, kFullChainBytesPerState);
  } else {
    // The walk holds two loss levels of one cycle at the highest room, and
    // some sixteen sums over the cycle starts (two words each).
    const double held = cycle_states(room0 + starts) / 4 + 64 + 4 * starts;
    size.states = static_cast<uint64_t>(std::min(held, 1e18));
    size.bytes = saturating_product(size.states, kCycleEntryBytes);
  }
  return size;
}

Solution solve(const Setting& st, uint64_t max_states, const Stopper& stopper, Method method,
               unsigned threads) {
  check_setting(st);
  if (method == Method::kCycles && !cycles_apply(st)) {
    throw BadSetting("the cycles need a base unit of whole hundredths");
  }
  const Size size = estimate_size(st, method);
  if (size.states > max_states) throw TooLarge{size};
  Chain chain(st);
  try {
    if (size.method == Method::kCycles) {
      try {
        return solve_cycles(chain, max_states, threads, stopper);
      } catch (const NotShiftInvariant&) {
        if (method == Method::kCycles)
          throw std::logic_error("the cycles differ between cycle starts");
        // Fall through to the whole chain, within the same limit.
      }
    }
    return solve_full_chain(chain, max_states, stopper);
  } catch (const EndlessChain&) {
    throw BadSetting("a resized stake falls to 0 in some sessions (a base unit of " +
                     repr(st.base_unit) +
                     " rounds to 0): from there every loss is a new state, so the chain is infinite"
                     " and cannot be solved exactly");
  } catch (const Outgrown& grown) {
    Size reached = size;
    reached.states = grown.states;
    reached.bytes = saturating_product(
        grown.states, size.method == Method::kCycles ? kCycleEntryBytes : kFullChainBytesPerState);
    throw TooLarge{reached};
  }
}

}  // namespace trevalle::exact
