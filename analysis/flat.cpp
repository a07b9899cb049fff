#include "analysis/flat.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <vector>

#include "analysis/memory_meter.hpp"
#include "analysis/solve.hpp"

namespace trevalle::exact {
namespace {

// The bytes a node of the library's ordered map takes for one entry: its
// three links and colour, then the entry (an allocator rounds it up, which
// the meter's margin covers).
template <class Map>
constexpr uint64_t kNodeBytes = 4 * sizeof(void*) + sizeof(typename Map::value_type);

// flat_play(), its balances found so far in `found` for a refusal.
FlatPlay metered_play(const Setting& st, uint64_t max_states, const Stopper& stopper,
                      size_t& found) {
  Chain chain(st);
  progression::Doubles money = chain.policy();
  using State = Chain::State;
  const double p = st.win_probability();

  // Every balance the session reaches, from the start, with the stake never
  // changed: a spin books the stake out and, on a win, 3/2 of it back.
  const State first = chain.start();
  // Every container below charges the solve's meter before it grows.
  Charge charged;
  std::map<double, int64_t> index;  // balance -> its number, in order later
  std::vector<double> open;
  reserve_one_more(open, charged);
  open.push_back(first.balance.value);
  charged.add(kNodeBytes<decltype(index)>);
  index[first.balance.value] = 0;
  auto plays = [&](double balance) {
    State s = first;
    s.balance = money_number(balance);
    return chain.goes_on(s);
  };
  struct Moves {
    double win, loss;
  };
  std::map<double, Moves> moves;
  while (!open.empty()) {
    const double b = open.back();
    open.pop_back();
    if (!plays(b)) continue;
    if (moves.size() >= max_states) throw TooLarge{Size{moves.size() + 1, 0, Method::kFullChain}};
    if (moves.size() % 65536 == 0) stopper.poll();
    State s = first;
    s.balance = money_number(b);
    progression::stake(money, s);
    const double loss = s.balance.value;
    const double win = money.after_win(s.balance, s.bet_amount).value;
    if (!(win > b) || !(loss < b)) throw std::logic_error("a flat stake did not move the balance");
    charged.add(kNodeBytes<decltype(moves)>);
    moves[b] = {win, loss};
    for (const double next : {win, loss}) {
      if (index.count(next) != 0) continue;
      charged.add(kNodeBytes<decltype(index)>);
      index.emplace(next, 0);
      found = index.size();
      reserve_one_more(open, charged);
      open.push_back(next);
    }
  }

  // Balances in ascending order; the band: how far a move reaches.
  std::vector<double> balances;
  charged.add(index.size() * sizeof(double));
  balances.reserve(index.size());
  for (auto& [b, number] : index) {
    number = static_cast<int64_t>(balances.size());
    balances.push_back(b);
  }
  const size_t n = balances.size();
  size_t below = 0, above = 0;
  for (const auto& [b, m] : moves) {
    const size_t i = static_cast<size_t>(index[b]);
    above = std::max(above, static_cast<size_t>(index[m.win]) - i);
    below = std::max(below, i - static_cast<size_t>(index[m.loss]));
  }

  // (I - P) x = r for three right-hand sides: the chance of each ending
  // (goal, then loss limit; the table limit is the rest), the final balance
  // and the spins. Row i holds columns i - below .. i + above; Gaussian
  // elimination without pivoting keeps that band (the matrix is diagonally
  // dominant) and widens the upper part by `below`.
  const size_t width = below + above + below + 1;
  const size_t diagonal = below;
  constexpr int kSides = 4;
  charged.add(n * width * sizeof(double) + n * sizeof(std::array<double, kSides>));
  std::vector<double> band(n * width, 0.0);
  std::vector<std::array<double, kSides>> rhs(n);
  auto at = [&](size_t row, size_t column) -> double& {
    return band[row * width + (column + diagonal - row)];
  };
  FlatPlay play;
  for (size_t i = 0; i < n; ++i) {
    at(i, i) = 1;
    const auto found = moves.find(balances[i]);
    if (found == moves.end()) {
      State s = first;
      s.balance = money_number(balances[i]);
      const Outcome end = chain.outcome(s);
      rhs[i] = {end == Outcome::kGoal ? 1.0 : 0.0, end == Outcome::kLossLimit ? 1.0 : 0.0,
                balances[i], 0.0};
      continue;
    }
    ++play.states;
    at(i, static_cast<size_t>(index[found->second.win])) -= p;
    at(i, static_cast<size_t>(index[found->second.loss])) -= 1 - p;
    rhs[i] = {0, 0, 0, 1};
  }
  for (size_t k = 0; k < n; ++k) {
    if (k % 4096 == 0) stopper.poll();
    const double pivot = at(k, k);
    const size_t last_row = std::min(n - 1, k + below);
    const size_t last_column = std::min(n - 1, k + above + below);
    for (size_t r = k + 1; r <= last_row; ++r) {
      const double f = at(r, k) / pivot;
      if (f == 0) continue;
      for (size_t c = k; c <= last_column; ++c) at(r, c) -= f * at(k, c);
      for (int j = 0; j < kSides; ++j) rhs[r][j] -= f * rhs[k][j];
    }
  }
  for (size_t k = n; k-- > 0;) {
    const size_t last_column = std::min(n - 1, k + above + below);
    for (size_t c = k + 1; c <= last_column; ++c) {
      for (int j = 0; j < kSides; ++j) rhs[k][j] -= at(k, c) * rhs[c][j];
    }
    for (int j = 0; j < kSides; ++j) rhs[k][j] /= at(k, k);
  }
  const auto& x = rhs[static_cast<size_t>(index[first.balance.value])];
  play.p_goal = x[0];
  play.p_loss_limit = x[1];
  play.p_table_limit = std::max(0.0, 1 - x[0] - x[1]);
  play.expected_final_balance = x[2];
  play.expected_spins = x[3];
  return play;
}

}  // namespace

FlatPlay flat_play(const Setting& st, uint64_t max_states, const Stopper& stopper) {
  check_setting(st);
  size_t found = 1;
  try {
    return metered_play(st, max_states, stopper, found);
  } catch (const OverBudget& over) {
    // The balances found by then: at least what the whole walk holds.
    Size reached;
    reached.states = found;
    reached.bytes = over.bytes;
    throw TooLarge{reached, true};
  }
}

}  // namespace trevalle::exact
