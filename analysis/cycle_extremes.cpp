// The largest stake and the longest losing run of a session, from the states
// of a cycle as the cycle walk recorded them, for all cycle starts at once.
//
// A session is a chain of cycles, and each of these figures is the largest
// of its cycles' own: a losing run never spans two cycles (a cycle starts
// after a win), and the session's largest stake is its cycles' largest. So
// one pass over the cycle's states (each state once, after every state that
// leads to it) gives, per cycle start, how the cycle ends (a new cycle of
// some kind, or the end of the session) together with the cycle's own
// figure; then, for each value v of the figure, a pass over the cycle starts
// from the top down joins the cycles into P(session figure <= v): the chance
// of ending while every cycle stays within v.
//
// What a path carries through the cycle is a small key (the level of the
// largest stake so far; the current and the longest run of losses). The keys
// a state can hold are found first, without masses; the masses then sit in
// one dense row per key and cycle start, and move along the edges by slots
// found once. The states are taken loss count by loss count (a loss counts
// one more, a win keeps the count), so only two loss counts' masses are ever
// held.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/extremes.hpp"
#include "analysis/figures.hpp"
#include "analysis/length_walk.hpp"
#include "analysis/memory_meter.hpp"

namespace trevalle::exact {
namespace {

using Key = uint64_t;

// The largest stake of the cycle so far, as its level among the stakes.
struct StakeKeys {
  static Key after(Key key, uint32_t stake_level, bool) noexcept {
    return std::max<Key>(key, stake_level);
  }
  static uint32_t value(Key key) noexcept { return static_cast<uint32_t>(key); }
};

// The longest run of losses of the cycle so far (high half) and the current
// one (low half).
struct RunKeys {
  static Key after(Key key, uint32_t, bool win) noexcept {
    const Key longest = key >> 32, run = key & 0xffffffffu;
    if (win) return longest << 32;
    return (std::max(longest, run + 1) << 32) | (run + 1);
  }
  static uint32_t value(Key key) noexcept { return static_cast<uint32_t>(key >> 32); }
};

// The cycle's states in the order the pass takes them: by loss count, and
// within one after every state of the same count that leads to it.
struct Order {
  std::vector<uint32_t> states;   // recorded numbers, in order
  std::vector<uint32_t> place;    // the place of each recorded state in `states`
  std::vector<uint32_t> level;    // loss count of each, by place (the first state's is 0)
  std::vector<uint32_t> preds;    // predecessors by place: place * 2 + (1 for a win)
  std::vector<uint32_t> pred_at;  // preds of place i: [pred_at[i], pred_at[i + 1])
};

bool is_state(uint32_t to) noexcept {
  return to < kNewCycle;
}

// Room for `more` elements at the end of v, its growth charged (at least
// doubled, so that growing piece by piece stays linear).
template <class Vector>
void reserve_more(Vector& v, size_t more, Charge& charge) {
  if (v.size() + more <= v.capacity()) return;
  const size_t grown = std::max(v.size() + more, 2 * v.capacity());
  charge.add((grown - v.capacity()) * sizeof(typename Vector::value_type));
  v.reserve(grown);
}

Order order_of(const RecordedCycle& g, Charge& charge) {
  const size_t n = g.states.size();
  Order o;
  charge.add(n * 9 * sizeof(uint32_t));
  std::vector<uint32_t> waiting(n, 0);  // predecessors not yet placed
  for (const Recorded& r : g.states) {
    for (uint32_t to : {r.win, r.loss}) {
      if (is_state(to)) ++waiting[to];
    }
  }
  o.place.assign(n, kEnds);
  o.level.reserve(n);
  o.states.reserve(n);
  // Ready states of the current loss count, and of the next one.
  std::vector<uint32_t> now, next;
  if (is_state(g.first_state) && waiting[g.first_state] == 0) now.push_back(g.first_state);
  for (uint32_t loss_count = 0; !now.empty(); ++loss_count) {
    for (size_t k = 0; k < now.size(); ++k) {
      const uint32_t i = now[k];
      o.place[i] = static_cast<uint32_t>(o.states.size());
      o.states.push_back(i);
      o.level.push_back(loss_count);
      const Recorded& r = g.states[i];
      if (is_state(r.win) && --waiting[r.win] == 0) now.push_back(r.win);
      if (is_state(r.loss) && --waiting[r.loss] == 0) next.push_back(r.loss);
    }
    now.swap(next);
    next.clear();
  }
  // Predecessors by place (only reachable states were placed).
  const size_t m = o.states.size();
  o.pred_at.assign(m + 1, 0);
  for (uint32_t i : o.states) {
    for (uint32_t to : {g.states[i].win, g.states[i].loss}) {
      if (is_state(to)) ++o.pred_at[o.place[to] + 1];
    }
  }
  for (size_t i = 0; i < m; ++i) o.pred_at[i + 1] += o.pred_at[i];
  o.preds.resize(o.pred_at[m]);
  std::vector<uint32_t>& fill = waiting;  // all 0 again once every state is placed
  for (size_t at = 0; at < m; ++at) {
    const Recorded& r = g.states[o.states[at]];
    if (is_state(r.win)) {
      const uint32_t t = o.place[r.win];
      o.preds[o.pred_at[t] + fill[t]++] = static_cast<uint32_t>(at * 2 + 1);
    }
    if (is_state(r.loss)) {
      const uint32_t t = o.place[r.loss];
      o.preds[o.pred_at[t] + fill[t]++] = static_cast<uint32_t>(at * 2);
    }
  }
  return o;
}

// Where one move out of a state sends a key: a slot of the state it leads
// to, and the row of endings (kind and value) that takes what ends on the
// way (at the loss test of that state, or at once).
struct Sent {
  uint32_t slot = 0;
  uint32_t ending = 0;
};

// A key sent along one move, with the move (key number * 2, + 1 for a win).
struct Arrival {
  Key key;
  uint32_t from;
};

// Sorts a few arrivals by key (most states get a handful).
void sort_arrivals(std::vector<Arrival>& a) {
  if (a.size() > 24) {
    std::sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) { return x.key < y.key; });
    return;
  }
  for (size_t i = 1; i < a.size(); ++i) {
    const Arrival x = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
    a[j] = x;
  }
}

// The keys each state holds, in order, and where the moves send each one:
// keys key_at[at]..key_at[at + 1] - 1 for the state at place `at` (their
// values in `keys` when the builder keeps them), and per key k the loss's
// move sent[2k] and the win's sent[2k + 1]. The endings' rows
// are numbered as they are met (row_of by kind and value; their names,
// kind * 2^32 + value, in row_names).
struct KeyTable {
  std::vector<uint32_t> key_at;
  std::vector<Key> keys;
  std::vector<Sent> sent;
  std::vector<uint32_t> row_of;
  std::vector<uint64_t> row_names;
  size_t kinds = 0;     // each kind of new cycle, then the end of the session
  uint32_t values = 0;  // of the figure: 0 .. values - 1

  KeyTable(const RecordedCycle& g, size_t states, uint32_t values_bound, Charge& charge)
      : kinds(g.new_cycle_keys.size() + 1), values(values_bound) {
    charge.add((states + 1) * sizeof(uint32_t) + kinds * values * sizeof(uint32_t));
    key_at.assign(states + 1, 0);
    row_of.assign(kinds * values, kEnds);
  }
  size_t end_kind() const noexcept { return kinds - 1; }
  uint32_t row(size_t kind, uint32_t value) {
    uint32_t& r = row_of[kind * values + value];
    if (r == kEnds) {
      r = static_cast<uint32_t>(row_names.size());
      row_names.push_back(uint64_t{kind} << 32 | value);
    }
    return r;
  }
  // The kind of ending a move to `to` meets: a new cycle's, else the end
  // (at once, or at the loss test of the state it leads to).
  size_t kind_of(uint32_t to) const noexcept {
    return to >= kNewCycle && to != kEnds ? to - kNewCycle : end_kind();
  }
};

// Beyond this the rows of endings would take too much: the caller walks the
// session path by path instead.
constexpr size_t kMostEndingCells = size_t{1} << 22;

// The keys by the sets each state gathers from its predecessors, sorted:
// for any key.
template <class Keys>
void gather_keys(KeyTable& t, const RecordedCycle& g, const Order& o,
                 const std::vector<uint32_t>& stake_level, Key first_key, Charge& charge) {
  const size_t m = o.states.size();
  std::vector<Arrival> arrivals;
  for (size_t at = 0; at < m; ++at) {
    arrivals.clear();
    const uint32_t i = o.states[at];
    if (i == g.first_state) arrivals.push_back({first_key, kEnds});
    for (uint32_t e = o.pred_at[at]; e < o.pred_at[at + 1]; ++e) {
      const uint32_t from = o.preds[e] / 2;
      const uint32_t win = o.preds[e] & 1;
      const uint32_t level = stake_level[o.states[from]];
      for (uint32_t k = t.key_at[from]; k < t.key_at[from + 1]; ++k) {
        arrivals.push_back({Keys::after(t.keys[k], level, win != 0), 2 * k + win});
      }
    }
    sort_arrivals(arrivals);
    const uint32_t first = static_cast<uint32_t>(t.keys.size());
    reserve_more(t.keys, arrivals.size(), charge);
    for (const Arrival& a : arrivals) {
      if (t.keys.size() == first || t.keys.back() != a.key) t.keys.push_back(a.key);
      if (a.from != kEnds) t.sent[a.from].slot = static_cast<uint32_t>(t.keys.size() - 1 - first);
    }
    t.key_at[at + 1] = static_cast<uint32_t>(t.keys.size());
    // The moves out of this state's keys: which row takes what they end.
    reserve_more(t.sent, 2 * (t.keys.size() - first), charge);
    const Recorded& r = g.states[i];
    const uint32_t level = stake_level[i];
    for (uint32_t k = first; k < t.keys.size(); ++k) {
      for (uint32_t win = 0; win < 2; ++win) {
        const uint32_t value = Keys::value(Keys::after(t.keys[k], level, win != 0));
        t.sent.push_back({0, t.row(t.kind_of(win ? r.win : r.loss), value)});
      }
    }
  }
}

// The keys of the largest stake by a bit per level (at most 64 levels): a
// state's set is the union of its predecessors', each with the levels below
// their stake raised to it, and a key's slot is the count of the set's
// levels below it.
void stake_bits(KeyTable& t, const RecordedCycle& g, const Order& o,
                const std::vector<uint32_t>& stake_level, uint32_t first_level, Charge& charge) {
  const size_t m = o.states.size();
  charge.add(m * sizeof(uint64_t));
  std::vector<uint64_t> held(m, 0);
  auto below = [](uint32_t level) { return (uint64_t{1} << level) - 1; };
  auto raised = [&](uint64_t set, uint32_t level) {
    return (set & ~below(level)) | ((set & below(level)) != 0 ? uint64_t{1} << level : 0);
  };
  size_t count = 0;
  for (size_t at = 0; at < m; ++at) {
    uint64_t set = o.states[at] == g.first_state ? uint64_t{1} << first_level : 0;
    for (uint32_t e = o.pred_at[at]; e < o.pred_at[at + 1]; ++e) {
      const uint32_t from = o.preds[e] / 2;
      set |= raised(held[from], stake_level[o.states[from]]);
    }
    held[at] = set;
    count += static_cast<size_t>(std::popcount(set));
  }
  charge.add(count * 2 * sizeof(Sent));
  t.sent.reserve(2 * count);
  for (size_t at = 0; at < m; ++at) {
    const Recorded& r = g.states[o.states[at]];
    const uint32_t level = stake_level[o.states[at]];
    // The sets of the states the moves lead to (none for an ending).
    const uint64_t to_loss = is_state(r.loss) ? held[o.place[r.loss]] : 0;
    const uint64_t to_win = is_state(r.win) ? held[o.place[r.win]] : 0;
    const size_t loss_kind = t.kind_of(r.loss), win_kind = t.kind_of(r.win);
    for (uint64_t set = held[at]; set != 0; set &= set - 1) {
      const uint32_t value = std::max(static_cast<uint32_t>(std::countr_zero(set)), level);
      t.sent.push_back(
          {static_cast<uint32_t>(std::popcount(to_loss & below(value))), t.row(loss_kind, value)});
      t.sent.push_back(
          {static_cast<uint32_t>(std::popcount(to_win & below(value))), t.row(win_kind, value)});
    }
    t.key_at[at + 1] = static_cast<uint32_t>(t.sent.size() / 2);
  }
}

// The distribution of one figure (the largest stake's level, the longest
// run): cdf[v] = P(the session's figure <= v); `most` the largest value that
// a session reaches with a chance above 0.
struct FigureCdf {
  std::vector<double> cdf;
  uint32_t most = 0;
};

// The masses carried along the keys of `t`, and the cycles joined.
// `first_value`: the figure of a cycle whose first spin wins at once;
// `first_loss_value`: its figure when the first spin is lost; `first_cap`:
// the value below which no cycle stays once it plays (the first stake's
// level; 0 for runs).
std::optional<FigureCdf> carried(KeyTable& t, const RecordedCycle& g, const Order& o,
                                 uint32_t first_value, uint32_t first_cap,
                                 uint32_t first_loss_value, const Stopper& stopper,
                                 Charge& charge) {
  const uint32_t w = g.w;
  const size_t m = o.states.size();
  const size_t kinds = t.kinds;
  const size_t end_kind = t.end_kind();
  const uint32_t values = t.values;
  const std::vector<uint32_t>& key_at = t.key_at;
  const std::vector<Sent>& sent = t.sent;
  const std::vector<uint64_t>& row_names = t.row_names;
  const uint32_t first_row = t.row(end_kind, first_loss_value);
  const size_t rows = row_names.size();
  if (rows * w > kMostEndingCells) return std::nullopt;

  // The masses of one loss count and of the next: per state, one row of
  // cycle steps [lo, w) per key.
  std::vector<uint64_t> at_in_level(m);
  std::vector<uint64_t> level_size;
  for (size_t at = 0; at < m; ++at) {
    const uint32_t l = o.level[at];
    if (l >= level_size.size()) level_size.resize(l + 1, 0);
    at_in_level[at] = level_size[l];
    level_size[l] += uint64_t{key_at[at + 1] - key_at[at]} * (w - g.states[o.states[at]].lo);
  }
  uint64_t widest = 0;
  for (uint64_t s : level_size) widest = std::max(widest, s);
  charge.add(m * sizeof(uint64_t) + level_size.size() * sizeof(uint64_t) +
             (2 * widest + rows * w) * sizeof(double));
  std::vector<double> store[2] = {std::vector<double>(widest, 0.0),
                                  std::vector<double>(widest, 0.0)};
  // The endings' mass per row and cycle step.
  std::vector<double> ended(rows * w, 0.0);

  const double p = g.p, q = 1 - g.p;
  auto row_start = [&](size_t at, uint32_t slot) {
    const uint32_t lo = g.states[o.states[at]].lo;
    return store[o.level[at] & 1].data() + at_in_level[at] + uint64_t{slot} * (w - lo);
  };
  // The cycle's first loss, at every cycle step.
  {
    const uint32_t first_lo = is_state(g.first_state) ? g.states[g.first_state].lo : w;
    double* out = ended.data() + size_t{first_row} * w;
    for (uint32_t j = 0; j < first_lo; ++j) out[j] += 1.0;
    if (first_lo < w) {
      // The first state is reached by nothing else: the first key is its only one.
      double* row = row_start(o.place[g.first_state], 0);
      for (uint32_t j = 0; j < w - first_lo; ++j) row[j] = 1.0;
    }
  }
  // Where the rows of a state go on along a move to `to`: from cycle step
  // `alive` up, into the row of slot 0 there (`base`, each further slot
  // `lanes` on); nowhere when the move ends the session or its cycle.
  struct Onward {
    double* base = nullptr;
    uint32_t alive, lanes = 0;
  };
  auto onward = [&](uint32_t to, uint32_t lo) {
    Onward on;
    on.alive = w;
    if (!is_state(to)) return on;
    const Recorded& r = g.states[to];
    on.alive = std::max(lo, std::min(r.need, w));
    const uint32_t t = o.place[to];
    on.lanes = w - r.lo;
    on.base = store[o.level[t] & 1].data() + at_in_level[t] + (on.alive - r.lo);
    return on;
  };
  // What ends along a move: f * v on [lo, alive).
  auto end = [&](const Sent& s, const double* __restrict v, uint32_t lo, uint32_t alive, double f) {
    if (lo >= alive) return;
    double* __restrict out = ended.data() + size_t{s.ending} * w + lo;
    for (uint32_t j = 0; j < alive - lo; ++j) out[j] += f * v[j];
  };
  uint64_t work = 0;
  for (size_t at = 0; at < m;) {
    const uint32_t l = o.level[at];
    double* level_store = store[l & 1].data();
    for (; at < m && o.level[at] == l; ++at) {
      const Recorded& r = g.states[o.states[at]];
      const uint32_t lanes = w - r.lo;
      const Onward loss = onward(r.loss, r.lo), win = onward(r.win, r.lo);
      const bool both_on = loss.alive == r.lo && win.alive == r.lo;
      const double* v = level_store + at_in_level[at];
      for (uint32_t k = key_at[at]; k < key_at[at + 1]; ++k, v += lanes) {
        const Sent& by_loss = sent[2 * k];
        const Sent& by_win = sent[2 * k + 1];
        if (both_on) {
          // Both moves go on at every step: one pass over the row.
          double* __restrict out_loss = loss.base + size_t{by_loss.slot} * loss.lanes;
          double* __restrict out_win = win.base + size_t{by_win.slot} * win.lanes;
          for (uint32_t j = 0; j < lanes; ++j) {
            out_loss[j] += q * v[j];
            out_win[j] += p * v[j];
          }
          continue;
        }
        end(by_loss, v, r.lo, loss.alive, q);
        end(by_win, v, r.lo, win.alive, p);
        if (loss.base != nullptr) {
          double* __restrict out = loss.base + size_t{by_loss.slot} * loss.lanes;
          const double* __restrict in = v + (loss.alive - r.lo);
          for (uint32_t j = 0; j < w - loss.alive; ++j) out[j] += q * in[j];
        }
        if (win.base != nullptr) {
          double* __restrict out = win.base + size_t{by_win.slot} * win.lanes;
          const double* __restrict in = v + (win.alive - r.lo);
          for (uint32_t j = 0; j < w - win.alive; ++j) out[j] += p * in[j];
        }
      }
      work += uint64_t{key_at[at + 1] - key_at[at]} * lanes;
      if (work > 100000) {
        work = 0;
        stopper.poll();
      }
    }
    std::fill(level_store, level_store + level_size[l], 0.0);
  }

  // Which cycle steps a session reaches and plays, and the largest value
  // any of them ends a cycle with.
  FigureCdf out;
  std::vector<uint8_t> reached[2] = {std::vector<uint8_t>(w, 0), std::vector<uint8_t>(w, 0)};
  reached[0][0] = 1;
  for (uint32_t j = 0; j < w; ++j) {
    bool played = false;
    for (int x = 0; x < 2; ++x) {
      if (!reached[x][j] || !g.plays[x][j]) continue;
      played = true;
      const int64_t up = j + g.first_win[x][j].steps;
      if (up < w) reached[g.first_win[x][j].increased][static_cast<size_t>(up)] = 1;
    }
    if (!played) continue;
    out.most = std::max(out.most, first_value);
    for (size_t row = 0; row < rows; ++row) {
      if (ended[row * w + j] <= 0) continue;
      const size_t kind = row_names[row] >> 32;
      out.most = std::max(out.most, static_cast<uint32_t>(row_names[row] & 0xffffffffu));
      if (kind == end_kind) continue;
      const int64_t key = g.new_cycle_keys[kind];
      const int64_t up = j + key / 2;
      if (up < w) reached[key & 1][static_cast<size_t>(up)] = 1;
    }
  }
  // For each value v, from the lowest up: within[kind][j] is the chance that
  // a cycle at step j ends that way with its figure at most v; the cycles
  // joined from the top down give P(session's figure <= v).
  std::vector<uint32_t> by_value(rows);
  for (uint32_t row = 0; row < rows; ++row) by_value[row] = row;
  std::sort(by_value.begin(), by_value.end(), [&](uint32_t a, uint32_t b) {
    return (row_names[a] & 0xffffffffu) < (row_names[b] & 0xffffffffu);
  });
  charge.add((kinds * w + 2 * w + values) * sizeof(double) + rows * sizeof(uint32_t));
  std::vector<double> within(kinds * w, 0.0);
  std::vector<double> stays[2] = {std::vector<double>(w, 1.0), std::vector<double>(w, 1.0)};
  out.cdf.assign(values, 0.0);
  auto stays_at = [&](int64_t j, bool x) {
    return j < static_cast<int64_t>(w) ? stays[x][static_cast<size_t>(j)] : 1.0;
  };
  size_t next_row = 0;
  for (uint32_t v = 0; v < values; ++v) {
    bool changed = v == 0 || v == first_cap;
    for (; next_row < rows && (row_names[by_value[next_row]] & 0xffffffffu) == v; ++next_row) {
      const uint32_t row = by_value[next_row];
      const double* add = ended.data() + size_t{row} * w;
      double* sum = within.data() + (row_names[row] >> 32) * w;
      for (uint32_t j = 0; j < w; ++j) sum[j] += add[j];
      changed = true;
    }
    if (!changed) {
      // No cycle ends with this value: the session's chance is the last one's.
      out.cdf[v] = out.cdf[v - 1];
      continue;
    }
    const double allowed = v >= first_cap ? 1.0 : 0.0;
    for (uint32_t jj = w; jj-- > 0;) {
      const int64_t j = jj;
      double after_loss = within[end_kind * w + jj];
      for (size_t kind = 0; kind < end_kind; ++kind) {
        const double c = within[kind * w + jj];
        if (c == 0) continue;
        const int64_t key = g.new_cycle_keys[kind];
        after_loss += c * stays_at(j + key / 2, (key & 1) != 0);
      }
      for (int x = 0; x < 2; ++x) {
        if (!g.plays[x][jj]) {
          stays[x][jj] = 1.0;
          continue;
        }
        const auto& first_win = g.first_win[x][jj];
        stays[x][jj] =
            allowed * (p * stays_at(j + first_win.steps, first_win.increased) + q * after_loss);
      }
    }
    out.cdf[v] = stays[0][0];
    work += kinds * w;
    if (work > 100000) {
      work = 0;
      stopper.poll();
    }
  }
  return out;
}

// The least value whose cumulative chance reaches share (a rounding short
// of it counts); the last one when none does.
uint32_t quantile_of(const std::vector<double>& cdf, double share) noexcept {
  for (uint32_t v = 0; v < cdf.size(); ++v) {
    if (cdf[v] >= share - 1e-12) return v;
  }
  return static_cast<uint32_t>(cdf.size() - 1);
}

// The stakes a session can place, sorted, with 0 for a session that places
// none, and the level of each state's among them.
struct StakeLevels {
  std::vector<double> stakes;
  std::vector<uint32_t> of_state;
};

StakeLevels stake_levels(const RecordedCycle& g, Charge& charge) {
  // A state mostly plays a stake that one of the last few states played:
  // a small table of the stakes seen keeps the sort short.
  struct Seen {
    uint64_t bits = ~uint64_t{0};
    uint32_t level = 0;
  };
  constexpr size_t kSeen = 64;
  Seen seen[kSeen];
  auto slot_of = [](uint64_t bits) { return (bits * 0x9e3779b97f4a7c15u) >> 58; };  // 64 slots
  StakeLevels out;
  charge.add(g.states.size() * sizeof(uint32_t));
  out.stakes = {0.0, g.first_stake};
  for (const double stake : g.stakes) {
    const uint64_t bits = std::bit_cast<uint64_t>(stake);
    Seen& s = seen[slot_of(bits)];
    if (s.bits == bits) continue;
    s.bits = bits;
    reserve_more(out.stakes, 1, charge);
    out.stakes.push_back(stake);
  }
  std::sort(out.stakes.begin(), out.stakes.end());
  out.stakes.erase(std::unique(out.stakes.begin(), out.stakes.end()), out.stakes.end());
  for (Seen& s : seen) s = Seen{};
  out.of_state.resize(g.states.size());
  for (size_t i = 0; i < g.states.size(); ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(g.stakes[i]);
    Seen& s = seen[slot_of(bits)];
    if (s.bits != bits) {
      s.bits = bits;
      s.level = static_cast<uint32_t>(
          std::lower_bound(out.stakes.begin(), out.stakes.end(), g.stakes[i]) - out.stakes.begin());
    }
    out.of_state[i] = s.level;
  }
  return out;
}

}  // namespace

std::optional<Extremes> cycle_extremes(const RecordedCycle& g, const Stopper& stopper,
                                       ExtremesAsked asked) {
  if (g.w == 0) return std::nullopt;
  Charge charge;
  const Order o = order_of(g, charge);
  // Every state placed, the first one first (no state leads back to it).
  if (o.states.size() != g.states.size() || (!o.states.empty() && o.states[0] != g.first_state))
    return std::nullopt;
  const StakeLevels levels = stake_levels(g, charge);
  const uint32_t first = static_cast<uint32_t>(
      std::lower_bound(levels.stakes.begin(), levels.stakes.end(), g.first_stake) -
      levels.stakes.begin());
  Extremes e;
  e.walked = asked;
  if (asked.stakes) {
    const uint32_t count = static_cast<uint32_t>(levels.stakes.size());
    if (size_t{count} * (g.new_cycle_keys.size() + 1) > kMostEndingCells) return std::nullopt;
    KeyTable t(g, o.states.size(), count, charge);
    if (count <= 64) {
      stake_bits(t, g, o, levels.of_state, first, charge);
    } else {
      gather_keys<StakeKeys>(t, g, o, levels.of_state, first, charge);
    }
    const std::optional<FigureCdf> largest = carried(t, g, o, first, first, first, stopper, charge);
    if (!largest) return std::nullopt;
    e.largest_stake_p50 = levels.stakes[quantile_of(largest->cdf, 0.5)];
    e.largest_stake_p90 = levels.stakes[quantile_of(largest->cdf, 0.9)];
    e.largest_stake_p99 = levels.stakes[quantile_of(largest->cdf, 0.99)];
    e.largest_stake_max = levels.stakes[largest->most];
  }
  if (asked.runs) {
    // The first spin lost: a run of one.
    // A run is at most the losses of its cycle: two more than the last
    // loss count placed (counted from the first state's, 0).
    const uint32_t count = (o.level.empty() ? 0 : o.level.back()) + 3;
    if (size_t{count} * (g.new_cycle_keys.size() + 1) > kMostEndingCells) return std::nullopt;
    KeyTable t(g, o.states.size(), count, charge);
    const Key first_run = (Key{1} << 32) | 1;
    gather_keys<RunKeys>(t, g, o, levels.of_state, first_run, charge);
    const std::optional<FigureCdf> longest = carried(t, g, o, 0, 0, 1, stopper, charge);
    if (!longest) return std::nullopt;
    e.losing_run_p99 = quantile_of(longest->cdf, 0.99);
  }
  return e;
}

}  // namespace trevalle::exact
