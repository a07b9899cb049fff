// The size of a solve, estimated before solving: the states it will hold at
// once (as max_states counts them) and its peak memory.
//
// The cut into cycles (a base unit of whole hundredths) holds, at its
// largest, one loss level of the cycle at the highest cycle start, whose
// room above the loss floor is R base units; its entries grow as a power of
// R, and each carries its chance mass over the W cycle starts, so the bytes
// grow as a power of R and of W. A solve on several threads (the default,
// from kBlocksFrom cycle starts) records the cycle's states instead, which
// grow as another power of R, and its memory grows with the states
// recorded and those held at once, plus a ring of them per thread; the
// estimate is of the default solve, on the cores of the machine it runs on.
// The whole chain holds every state, each in the cycle of its cycle start:
// the cycles are walked here one at a time, state by state, which counts
// the states and finds the cycles they lead to, holding only one cycle at a
// time (full_chain_parts), table limit included.
//
// A table limit (in the live session's modes) caps the stake at S base
// units, and with it the stakes a loss level holds and how far a cycle's
// losses climb before a raise passes the table: the states held and the
// states of the cycle are
// then their numbers without a limit times a share that depends on
// S / R^g, as a power of it below a knee and all of it well above (a room
// much wider than the stakes the table takes adds few states); the walk's
// bytes keep a power of the share of the states held. The constants are
// fitted by bench/fit_size_model.py to the solves of a table of settings and
// written to analysis/size_model.json, from where the build takes them.
#include "analysis/size_estimate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "analysis/cycle_blocks.hpp"
#include "analysis/cycles.hpp"
#include "analysis/full_chain.hpp"
#include "analysis/solve.hpp"
#include "strategy/exact_round.hpp"

namespace trevalle::exact {

// The constants of one rule, named after it: X(name) for each, in the order
// of RuleModel's fields. The build defines TREVALLE_SIZE_<name> for each
// constant of analysis/size_model.json.
// clang-format off
#define TREVALLE_RULE_CONSTANTS(X, rule)                 \
  X(rule##_held_scale) X(rule##_held_growth)             \
  X(rule##_bytes_scale) X(rule##_bytes_room)             \
  X(rule##_bytes_width) X(rule##_record_scale)           \
  X(rule##_record_growth) X(rule##_blocks_bytes_per_held) \
  X(rule##_blocks_bytes_per_recorded)
// The constants of the table limit in a live session's mode: for each part
// of the solve, in the order of PartCap's fields.
#define TREVALLE_PART_CAP(X, mode, part)                    \
  X(mode##_##part##_cap_knee) X(mode##_##part##_cap_room)   \
  X(mode##_##part##_cap_growth) X(mode##_##part##_cap_sharpness)  \
  X(mode##_##part##_cap_share)
#define TREVALLE_BYTES_CAP(X, mode)                                               \
  X(mode##_bytes_cap_share) X(mode##_bytes_cap_held) X(mode##_bytes_cap_width)    \
  X(mode##_bytes_cap_room)
#define TREVALLE_TABLE_CONSTANTS(X, mode)                                 \
  TREVALLE_PART_CAP(X, mode, held) TREVALLE_PART_CAP(X, mode, record)     \
  TREVALLE_BYTES_CAP(X, mode)
#define TREVALLE_SIZE_CONSTANT(name) {#name, TREVALLE_SIZE_##name},
#define TREVALLE_MODE_CONSTANTS(mode, ...) TREVALLE_RULE_CONSTANTS(TREVALLE_SIZE_CONSTANT, mode)
#define TREVALLE_MODE_TABLE_CONSTANTS(mode, ...) TREVALLE_TABLE_CONSTANTS(TREVALLE_SIZE_CONSTANT, mode)
// The constants of every rule, in the order of their numbers (chain.hpp),
// then those of the table limit in each mode.
const SizeConstant kSizeModel[] = {
    TREVALLE_SIZE_CONSTANT(base_bytes)
    TREVALLE_SIZE_CONSTANT(full_bytes_per_state)
    TREVALLE_RULE_CONSTANTS(TREVALLE_SIZE_CONSTANT, estimate)
    TREVALLE_MODES(TREVALLE_MODE_CONSTANTS)
    TREVALLE_MODES(TREVALLE_MODE_TABLE_CONSTANTS)
};
// clang-format on
#undef TREVALLE_MODE_TABLE_CONSTANTS
#undef TREVALLE_MODE_CONSTANTS
#undef TREVALLE_SIZE_CONSTANT
const size_t kSizeModelCount = std::size(kSizeModel);

namespace {

using State = Chain::State;

// The constants of one rule, in the order of TREVALLE_RULE_CONSTANTS.
struct RuleModel {
  double held_scale, held_growth, bytes_scale, bytes_room, bytes_width, record_scale, record_growth,
      blocks_bytes_per_held, blocks_bytes_per_recorded;
};

// Each rule's, in the order of their numbers (chain.hpp).
// clang-format off
#define TREVALLE_SIZE_VALUE(name) TREVALLE_SIZE_##name,
#define TREVALLE_MODE_MODEL(mode, ...) {TREVALLE_RULE_CONSTANTS(TREVALLE_SIZE_VALUE, mode)},
constexpr RuleModel kRuleModels[] = {
    {TREVALLE_RULE_CONSTANTS(TREVALLE_SIZE_VALUE, estimate)},
    TREVALLE_MODES(TREVALLE_MODE_MODEL)
};
// clang-format on
#undef TREVALLE_MODE_MODEL
#undef TREVALLE_SIZE_VALUE
static_assert(std::size(kRuleModels) == kRuleCount);

const RuleModel& rule_model(Rule rule) noexcept {
  return kRuleModels[rule];
}

// The share of one part of the solve of room R (in base units) that a
// table limit capping the stake at S base units leaves: of x = S / R^room,
// (x / knee)^growth well below the knee, 1 well above, joined as smoothly as
// `sharpness` says, times `share` (the fit's correction) up to all of it.
struct PartCap {
  double knee, room, growth, sharpness, share;

  double applied(double unlimited, double room_units, double stake_units) const noexcept {
    const double x = stake_units / std::pow(room_units, room);
    const double left =
        share * std::pow(1 + std::pow(knee / x, growth * sharpness), -1 / sharpness);
    return unlimited * std::min(left, 1.0);
  }
};
// The share of the walk's bytes a table limit leaves, from the share h of
// the states held it leaves: share * h^(held + width ln W + room ln R), up
// to all of them. (As measured, they fall the faster with the states held
// the wider the session and the narrower its room.)
struct BytesCap {
  double share, held, width, room;

  double applied(double unlimited, double held_share, double room_units,
                 double width_units) const noexcept {
    const double power = held + width * std::log(width_units) + room * std::log(room_units);
    return unlimited * std::min(share * std::pow(held_share, power), 1.0);
  }
};

// The caps of a mode's parts, in the order of TREVALLE_TABLE_CONSTANTS.
struct TableModel {
  PartCap held, record;
  BytesCap bytes;
};

// clang-format off
#define TREVALLE_SIZE_VALUE(name) TREVALLE_SIZE_##name,
#define TREVALLE_MODE_TABLE(mode, ...)                       \
  {{TREVALLE_PART_CAP(TREVALLE_SIZE_VALUE, mode, held)},     \
   {TREVALLE_PART_CAP(TREVALLE_SIZE_VALUE, mode, record)},   \
   {TREVALLE_BYTES_CAP(TREVALLE_SIZE_VALUE, mode)}},
constexpr TableModel kTableModels[] = {TREVALLE_MODES(TREVALLE_MODE_TABLE)};
// clang-format on
#undef TREVALLE_MODE_TABLE
#undef TREVALLE_SIZE_VALUE
static_assert(std::size(kTableModels) == kRuleCount - 1);

// The parts of a cycle of room R (in base units) over `width` cycle starts:
// the states held at once, the states of the cycle, and the bytes of the
// walk that carries the masses itself (above the base), with the table
// limit's caps when the rule plays one.
struct Parts {
  double held, cycle, walk_bytes;
};

Parts parts_of(const Setting& st, const RuleModel& m, double room, double width) noexcept {
  Parts parts{m.held_scale * std::pow(room, m.held_growth),
              m.record_scale * std::pow(room, m.record_growth),
              m.bytes_scale * std::pow(room, m.bytes_room) * std::pow(width, m.bytes_width)};
  if (st.rule == kEstimate || !std::isfinite(st.max_dozen)) return parts;
  // The largest stake the table takes (half of it on each dozen), in base
  // units.
  const double stake = std::max(2 * st.max_dozen / st.base_unit, 1.0);
  const TableModel& t = kTableModels[st.rule - 1];
  const double held = t.held.applied(parts.held, room, stake);
  parts.walk_bytes = t.bytes.applied(parts.walk_bytes, held / parts.held, room, width);
  parts.held = held;
  parts.cycle = t.record.applied(parts.cycle, room, stake);
  return parts;
}

// The first cycle is walked only up to this many states; a larger one, and
// a session too wide to follow its cycle starts, is estimated by formula.
constexpr uint64_t kWalkLimit = 400000;
// The states walked over all cycles before the rest is extrapolated.
constexpr double kWalkBudget = 8e6;
// Amounts in hundredths within this are exact (strategy/exact_round.hpp).
constexpr double kCentsLimit = 1e9;

// The states of one cycle of a room of `room` base units, by the formula
// the whole chain's walk fell back on before it was measured.
double cycle_states_formula(double room) noexcept {
  return room <= 0 ? 1.0 : 2.0 + 0.0121 * std::pow(room, 2.9);
}

double clamp_count(double x) noexcept {
  return std::isfinite(x) ? std::clamp(x, 1.0, 1e18) : 1e18;
}

uint64_t to_count(double x) noexcept {
  return static_cast<uint64_t>(clamp_count(x));
}

struct Key {
  uint64_t balance, bet;
  long long losses;
  bool increased;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    uint64_t h = k.balance * 0x9E3779B97F4A7C15ull;
    h ^= k.bet + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(k.losses) * 0xBF58476D1CE4E5B9ull + (k.increased ? 1 : 0);
    return static_cast<size_t>(h ^ (h >> 31));
  }
};
Key key_of(const State& s) noexcept {
  return {std::bit_cast<uint64_t>(s.balance.value), std::bit_cast<uint64_t>(s.bet_amount.value),
          s.losses, s.increased};
}

// One cycle start's cycle walked from its first states (a start may be
// reached with several balances and stakes): its states (and those that end
// the session with a new cycle start), and the first states of the cycles
// it leads to.
struct CycleWalk {
  double states = 0;
  std::vector<State> next;
  bool complete = true;
};

CycleWalk walk_cycle(Chain& chain, const std::vector<State>& firsts, uint64_t limit) {
  CycleWalk walk;
  const double start = firsts.front().cycle_start.value;
  std::unordered_set<Key, KeyHash> seen;
  std::unordered_set<Key, KeyHash> ended_elsewhere;
  std::unordered_set<Key, KeyHash> next;
  std::vector<State> todo;
  for (const State& s : firsts) {
    if (seen.insert(key_of(s)).second) todo.push_back(s);
  }
  while (!todo.empty()) {
    const State s = todo.back();
    todo.pop_back();
    if (!chain.goes_on(s)) continue;
    for (bool win : {true, false}) {
      const State n = chain.after(s, win);
      if (n.cycle_start.value != start) {
        if (!chain.goes_on(n)) {
          ended_elsewhere.insert(key_of(n));
        } else if (next.insert(key_of(n)).second) {
          walk.next.push_back(n);
        }
      } else if (seen.insert(key_of(n)).second) {
        todo.push_back(n);
      }
    }
    if (seen.size() > limit) {
      walk.complete = false;
      return walk;
    }
  }
  walk.states = static_cast<double>(seen.size() + ended_elsewhere.size());
  return walk;
}

// The whole chain's states, by formula: a cycle per cycle start a base unit
// apart from the initial balance to the goal.
double full_chain_formula(const Setting& st) noexcept {
  const double room0 = st.max_loss / st.base_unit;
  const double starts = std::max(0.0, st.goal / st.base_unit);
  if (starts < 4096) {
    double sum = 0;
    for (double i = 0; i <= starts; i += 1) sum += cycle_states_formula(room0 + i);
    return sum;
  }
  const double g = 3.9;
  return 0.0121 * (std::pow(std::max(room0 + starts, 0.0), g) - std::pow(std::max(room0, 0.0), g)) /
             g +
         2 * starts;
}

}  // namespace

FullChainParts full_chain_parts(const Setting& st) noexcept try {
  FullChainParts parts;
  for (double x : {st.base_unit, st.initial_balance, st.goal, st.max_loss}) {
    if (!(std::fabs(x) <= kCentsLimit)) return parts;
  }
  if (8 * cycle_states_formula(st.max_loss / st.base_unit) > kWalkLimit) return parts;
  Chain chain(st);
  const State first = chain.start();
  // The cycles in the order of their starts: a cycle leads only to higher
  // ones. Each first state once.
  auto lower = [](const State& a, const State& b) {
    return std::tuple(a.cycle_start.value, a.balance.value, a.bet_amount.value, a.increased) <
           std::tuple(b.cycle_start.value, b.balance.value, b.bet_amount.value, b.increased);
  };
  std::set<State, decltype(lower)> pending(lower);
  pending.insert(first);
  const double span = std::max(st.goal, 0.01);
  double covered = 0;
  while (!pending.empty()) {
    const State s = *pending.begin();
    std::vector<State> firsts;
    while (!pending.empty() && pending.begin()->cycle_start.value == s.cycle_start.value) {
      firsts.push_back(*pending.begin());
      pending.erase(pending.begin());
    }
    if (parts.walked_states > kWalkBudget) {
      // Beyond the budget, the rest of the span as dense in states as the
      // part walked.
      covered = std::max(covered, s.cycle_start.value - first.cycle_start.value);
      parts.states = parts.walked_states * (covered > 0 ? span / covered : 1.0);
      parts.walked = true;
      return parts;
    }
    const CycleWalk walk = walk_cycle(chain, firsts, kWalkLimit);
    if (!walk.complete) return parts;
    parts.walked_states += walk.states;
    ++parts.cycles;
    for (const State& n : walk.next) pending.insert(n);
    covered = s.cycle_start.value - first.cycle_start.value;
  }
  parts.states = std::max(parts.walked_states, 1.0);
  parts.walked = true;
  return parts;
} catch (const std::bad_alloc&) {
  return {};
}

// The time a solve takes, measured on this project's reference machine
// (15 cores) over the settings of tests/data/size_table.json: per state of
// the whole chain, per state of a cycle walked carrying its masses (more the
// wider its cycle starts, up to a bound), per state recorded for the
// threads, and per recorded state and block of cycle starts carried on one
// thread. A forecast to tell the user, good to some tens of percent.
constexpr double kSecondsPerChainState = 400e-9;
// The steps of the whole chain's depth-first solve per state (its work).
constexpr double kChainStepsPerState = 1.6;
constexpr double kSecondsPerWalkedState = 90e-9;
constexpr double kSecondsPerWalkedStart = 1.5e-9;
constexpr double kMostSecondsPerWalked = 400e-9;
constexpr double kSecondsPerRecorded = 120e-9;
constexpr double kSecondsPerBlockState = 37e-9;
// A distribution gathers each ending at its deficit as well; on the whole
// chain it walks the chain's states again after the solve.
constexpr double kDistributionShare = 1.3;
constexpr double kChainDistributionShare = 1.8;

double walked_seconds(double states, double width) noexcept {
  return states *
         std::min(kSecondsPerWalkedState + kSecondsPerWalkedStart * width, kMostSecondsPerWalked);
}

Size estimate_size(const Setting& st, Method method, unsigned threads, bool distribution) noexcept {
  if (method == Method::kAuto) method = cycles_apply(st) ? Method::kCycles : Method::kFullChain;
  const RuleModel& m = rule_model(st.rule);
  const double base_bytes = kSizeModel[0].value;
  // A distribution cut into cycles is walked on one thread.
  threads = distribution && method == Method::kCycles ? 1 : threads_asked(threads);
  Size size;
  size.method = method;
  size.threads = threads;
  if (method == Method::kFullChain) {
    const FullChainParts parts = full_chain_parts(st);
    const double states = parts.walked ? parts.states : full_chain_formula(st);
    size.states = to_count(states);
    size.bytes = to_count(base_bytes + kSizeModel[1].value * clamp_count(states));
    size.work = to_count(kChainStepsPerState * states);
    size.seconds = kSecondsPerChainState * clamp_count(states);
    size.threads = 1;
  } else {
    // The room of the highest cycle start, and the cycle starts, in base units.
    const double room = (st.max_loss + st.goal) / st.base_unit;
    const double width = std::max(1.0, st.goal / st.base_unit);
    if (!(room >= 1)) {
      size.states = 1;
      size.bytes = to_count(base_bytes);
      size.work = 1;
    } else {
      const Parts parts = parts_of(st, m, room, width);
      const double held = parts.held;
      size.states = to_count(held);
      // The cycle starts below the goal, as the walk counts them.
      const double starts = std::ceil(st.goal / st.base_unit - 1e-9);
      // The walk that carries the masses itself holds each state's mass
      // over the cycle starts.
      const double walk = base_bytes + parts.walk_bytes;
      // The states of the cycle, walked once however they are carried.
      const double cycle = parts.cycle;
      size.work = to_count(cycle);
      size.seconds = walked_seconds(cycle, width);
      // A record holds at most kMostNarrow cycle starts and deficits (in
      // base units): past them the walk carries the masses itself.
      const double narrow = static_cast<double>(kMostNarrow);
      if (starts >= kBlocksFrom && threads > 1 && starts <= narrow && room <= narrow) {
        // A solve on several threads records the states of the cycle
        // (analysis/cycle_walk.cpp) and the threads carry the masses by
        // blocks, each holding a ring of about the states held at once; its
        // memory grows with the states recorded and those held.
        const double recorded = cycle;
        const double record_limit = static_cast<double>(kMostRecordedStates);
        const unsigned carriers =
            block_threads(threads, to_count(starts), held, std::min(recorded, record_limit));
        const double blocks =
            m.blocks_bytes_per_recorded * std::min(recorded, record_limit) +
            (m.blocks_bytes_per_held + carriers * static_cast<double>(kSlotBytes)) * held;
        // A record past kMostRecordedStates is given up when it reaches
        // that, and the cycle walked again on one thread.
        size.bytes =
            to_count(recorded <= record_limit
                         ? base_bytes + blocks
                         : std::max(walk, base_bytes + record_limit * sizeof(RecordedState)));
        const double block_count = std::ceil(starts / kBlock);
        if (recorded <= record_limit) {
          size.work = to_count(recorded * (1 + block_count));
          size.seconds =
              kSecondsPerRecorded * recorded + kSecondsPerBlockState * recorded * block_count /
                                                   std::min<double>(carriers, block_count);
        } else {
          size.work = to_count(record_limit + cycle);
          size.seconds = kSecondsPerRecorded * record_limit + walked_seconds(cycle, width);
          size.threads = 1;
        }
      } else {
        size.bytes = to_count(walk);
        size.threads = 1;
      }
    }
  }
  if (distribution && method == Method::kCycles && size.work > 1) {
    // Each ending at a deficit is gathered per cycle start.
    const double room = (st.max_loss + st.goal) / st.base_unit;
    const double width = std::max(1.0, st.goal / st.base_unit);
    const double endings = std::min(static_cast<double>(size.work), 4 * room);
    size.bytes = to_count(static_cast<double>(size.bytes) + endings * (3 * width + 2) * 8);
    size.seconds *= kDistributionShare;
  } else if (distribution) {
    // The solve, then the distribution's own walk over the same states.
    size.work *= 2;
    size.seconds *= kChainDistributionShare;
  }
  return size;
}

}  // namespace trevalle::exact
