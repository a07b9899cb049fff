// A session as an absorbing Markov chain: its setting, its states and the
// two moves out of each state, all played by the strategy's own progression
// code (strategy/progression.hpp) on doubles with the interpreter's rounding.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "strategy/progression.hpp"

namespace trevalle::exact {

// The rules a session is played by, numbered: kEstimate, the module's
// simulator's (its estimate plays them), then 1 + m, the live session's in
// the mode progression::kModes[m]. A caller names them by rule_name.
using Rule = int;
inline constexpr Rule kEstimate = 0;
inline constexpr int kRuleCount = 1 + progression::kModeCount;

constexpr const char* rule_name(Rule rule) noexcept {
  return rule == kEstimate ? "estimate" : progression::kModes[rule - 1].name;
}

// What a session loses of every unit it stakes on a wheel of `pockets`: a
// spin backs two dozens, and a win pays the stake of one dozen back three
// times, 36 of every `pockets` units staked.
constexpr double house_edge(int pockets) noexcept {
  return (pockets - 36.0) / pockets;
}

// The wheels a session is played on, one row each: the name a caller gives
// and the wheel's pockets (37 with one zero, 38 with two).
struct Wheel {
  const char* name;
  int pockets;
};
inline constexpr Wheel kWheels[] = {{"european", 37}, {"american", 38}};

// What one session is played with. Amounts are the caller's numbers as
// doubles; `max_dozen` is infinite when the table has no limit (and is
// never asked by the simulator's rule).
struct Setting {
  double base_unit = 0;
  double initial_balance = 0;
  double goal = 0;
  double max_loss = 0;
  Rule rule = kEstimate;
  int pockets = kWheels[0].pockets;  // of the wheel (kWheels)
  double max_dozen = std::numeric_limits<double>::infinity();

  // A spin backs two dozens: 24 of the pockets win.
  double win_probability() const noexcept { return 24.0 / pockets; }
  double house_edge() const noexcept { return exact::house_edge(pockets); }
};

// How a session ends.
enum class Outcome : uint8_t { kGoal, kLossLimit, kTableLimit };

// Raised for a setting the engine cannot play (the message says why).
class BadSetting : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Raised when the caller's interruption check says stop.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Asked every so often during a long solve; returns true to stop it.
using StopCheck = bool (*)(void*);
struct Stopper {
  StopCheck check = nullptr;
  void* context = nullptr;
  // Throws Interrupted when the check says stop (out of line: the module's
  // functions, built without exceptions, include this header).
  void poll() const;
  // The work done so far, in states moved (by any thread of the solve), for
  // a caller that shows it; null: not counted.
  std::atomic<uint64_t>* done = nullptr;
  void advance(uint64_t states) const noexcept {
    if (done != nullptr) done->fetch_add(states, std::memory_order_relaxed);
  }
};

// The chain's moves, from the progression code.
class Chain {
 public:
  using Policy = progression::Doubles;
  using State = progression::State<Policy>;

  explicit Chain(const Setting& setting);

  const Setting& setting() const noexcept { return setting_; }

  // The state before the first spin.
  State start() noexcept { return progression::start(policy_); }

  // Whether the loop test lets the next spin be played.
  bool goes_on(const State& s) noexcept { return progression::goes_on(policy_, s, rules_) == 1; }

  // How a session that stops in `s` ended: the goal when the balance reached
  // it, else the loss limit when the next stake is not affordable, else the
  // table limit.
  Outcome outcome(const State& s) noexcept;

  // The parts of the loop test, on their own.
  bool affordable(double balance, double stake) noexcept;
  bool below_goal(double balance) noexcept;
  bool within_table(double stake) noexcept;

  // The state after the next spin, won or lost.
  State after(State s, bool win) noexcept {
    progression::spin(policy_, s, win, rules_);
    return s;
  }

  double first_stake() noexcept { return policy_.first_stake().value; }

  // The progression's amounts and rules, for a cheaper back-end built on them.
  const Policy& policy() const noexcept { return policy_; }
  const progression::Rules& rules() const noexcept { return rules_; }

 private:
  Setting setting_;
  Policy policy_;
  progression::Rules rules_;
};

inline progression::Number money_number(double x) noexcept {
  return {x, false};
}

inline Chain::Chain(const Setting& setting)
    : setting_(setting),
      policy_(
          money_number(setting.base_unit), money_number(setting.initial_balance),
          money_number(setting.goal), money_number(setting.max_loss),
          setting.rule == kEstimate ? std::numeric_limits<double>::infinity() : setting.max_dozen),
      rules_(setting.rule == kEstimate ? progression::kSimulator : progression::kLive) {
  if (setting.rule != kEstimate) policy_.mode_index = setting.rule - 1;
}

inline bool Chain::affordable(double balance, double stake) noexcept {
  return policy_.affordable(money_number(balance), money_number(stake)) == 1;
}

inline bool Chain::below_goal(double balance) noexcept {
  return policy_.below_goal(money_number(balance)) == 1;
}

inline bool Chain::within_table(double stake) noexcept {
  return setting_.rule == kEstimate || policy_.within_table(money_number(stake)) == 1;
}

inline Outcome Chain::outcome(const State& s) noexcept {
  if (policy_.reached_goal(s.balance) == 1) return Outcome::kGoal;
  if (!affordable(s.balance.value, s.bet_amount.value)) return Outcome::kLossLimit;
  return Outcome::kTableLimit;
}

}  // namespace trevalle::exact
