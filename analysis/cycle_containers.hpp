// The containers of the cycle walk: the store of mass values, the index of
// a loss level's states, the sums over the cycle starts, a small map keyed
// by stakes and a sequence in chunks.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/memory_meter.hpp"
#include "analysis/wide_lanes.hpp"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace trevalle::exact {

// Room for the values of one level's states, in blocks that never move.
class Store {
 public:
  double* take(size_t n) {
    if (block_ == blocks_.size() || used_ + n > sizes_[block_]) {
      if (block_ < blocks_.size()) ++block_;
      while (block_ < blocks_.size() && sizes_[block_] < n) ++block_;
      if (block_ == blocks_.size()) {
        const size_t grown =
            blocks_.empty() ? size_t{4096} : std::min(sizes_.back() * 2, size_t{1} << 20);
        const size_t size = std::max(n, grown);
        reserve_one_more(blocks_, charge_);
        reserve_one_more(sizes_, charge_);
        charge_.add(size * sizeof(double));
        blocks_.push_back(std::make_unique_for_overwrite<double[]>(size));
        sizes_.push_back(size);
      }
      used_ = 0;
    }
    double* out = blocks_[block_].get() + used_;
    used_ += n;
    return out;
  }
  void clear() noexcept {
    block_ = 0;
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
  std::vector<size_t> sizes_;
  size_t block_ = 0, used_ = 0;
  Charge charge_;
};

// Where each state of a level sits among its cells, found by its deficit,
// stake and `increased` (open addressing, four slots to a cache line). A
// level uses only a prefix of the table, sized to the level before it and
// emptied when the level starts: levels differ in size a hundredfold, and a
// small one spread over the table of the largest would miss the cache on
// almost every lookup.
class LevelIndex {
 public:
  // The place of the state, or of the slot to fill for it (`found` false).
  struct Slot {
    uint64_t stake_bits;
    uint32_t key;  // the cell and `increased`, as key_of makes them; kEmpty when free
    uint32_t at;
  };

  Slot& find(uint32_t cell, double stake, bool increased, bool& found) {
    if (2 * (count_ + 1) > used_) grow();
    const uint64_t bits = std::bit_cast<uint64_t>(stake);
    const uint32_t key = key_of(cell, increased);
    const size_t mask = used_ - 1;
    for (size_t i = hash(key, bits) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == kEmpty) {
        slot = {bits, key, 0};
        ++count_;
        found = false;
        return slot;
      }
      if (slot.stake_bits == bits && slot.key == key) {
        found = true;
        return slot;
      }
    }
  }
  // The place of the state, or null when it has none yet.
  const Slot* peek(uint32_t cell, double stake, bool increased) const noexcept {
    if (used_ == 0) return nullptr;
    const uint64_t bits = std::bit_cast<uint64_t>(stake);
    const uint32_t key = key_of(cell, increased);
    const size_t mask = used_ - 1;
    for (size_t i = hash(key, bits) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == kEmpty) return nullptr;
      if (slot.stake_bits == bits && slot.key == key) return &slot;
    }
  }
  // The first slot a lookup of the state reads (null while there is none).
  const void* first_slot(uint32_t cell, double stake, bool increased) const noexcept {
    if (used_ == 0) return nullptr;
    return &slots_[hash(key_of(cell, increased), std::bit_cast<uint64_t>(stake)) & (used_ - 1)];
  }
  void clear() noexcept {
    // Room for twice the level just done, at a load of at most a half.
    while (used_ > kLeast && used_ > 8 * count_) used_ /= 2;
    std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(used_), kFree);
    count_ = 0;
  }

 private:
  static constexpr size_t kLeast = 64;
  static constexpr uint32_t kEmpty = 0xffffffffu;
  static constexpr Slot kFree{0, kEmpty, 0};

  // Cells number far fewer than 2^31: a level holds at least one state of
  // every cell below its highest, and the states held are bounded.
  static uint32_t key_of(uint32_t cell, bool increased) noexcept {
    return cell << 1 | (increased ? 1u : 0u);
  }
  // Stakes of whole units have no low bits set: every bit of the key is
  // mixed into the low bits the table uses.
  static size_t hash(uint32_t key, uint64_t bits) noexcept {
    uint64_t h = bits ^ (static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15ull);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
  // Twice the prefix, the level's slots placed anew in it.
  void grow() {
    live_.clear();
    if (live_.capacity() < count_) {
      charge_.add((count_ - live_.capacity()) * sizeof(Slot));
      live_.reserve(count_);
    }
    for (size_t i = 0; i < used_; ++i) {
      if (slots_[i].key != kEmpty) live_.push_back(slots_[i]);
    }
    used_ = std::max(used_ * 2, kLeast);
    if (slots_.size() < used_) {
      charge_.add((used_ - slots_.size()) * sizeof(Slot));
      slots_.resize(used_);
    }
    std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(used_), kFree);
    const size_t mask = used_ - 1;
    for (const Slot& s : live_) {
      size_t i = hash(s.key, s.stake_bits) & mask;
      while (slots_[i].key != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<Slot> live_;  // the slots moved by grow
  size_t used_ = 0;         // the prefix in use, a power of two
  size_t count_ = 0;
  Charge charge_;
};

// Asks the memory for what `at` points to, to be read soon after. (Forced
// inline: the optimizer drops a call of a function that only prefetches.)
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]] inline void warm(const void* at) noexcept {
  if (at != nullptr) __builtin_prefetch(at);
}
#elif defined(_M_X64) || defined(_M_IX86)
__forceinline void warm(const void* at) noexcept {
  if (at != nullptr) _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
}
#else
inline void warm(const void*) noexcept {}
#endif

// The loops over the values of mass functions, each element a product and
// a sum of its own (the same figures in the plain copy and the AVX2 one).
namespace mass_loops {

// out[j] += f * in[j]
TREVALLE_INLINE void add_scaled_body(double* __restrict out, const double* __restrict in, size_t n,
                                     double f) noexcept {
  for (size_t j = 0; j < n; ++j) out[j] += f * in[j];
}
// one[j] += f * in[j], two[j] += g * in[j]
TREVALLE_INLINE void add_scaled_pair_body(double* __restrict one, double* __restrict two,
                                          const double* __restrict in, size_t n, double f,
                                          double g) noexcept {
  for (size_t j = 0; j < n; ++j) {
    one[j] += f * in[j];
    two[j] += g * in[j];
  }
}
// out[j] = f * in[j]
TREVALLE_INLINE void scaled_body(double* __restrict out, const double* __restrict in, size_t n,
                                 double f) noexcept {
  for (size_t j = 0; j < n; ++j) out[j] = f * in[j];
}
// out[j] += v
TREVALLE_INLINE void add_each_body(double* __restrict out, size_t n, double v) noexcept {
  for (size_t j = 0; j < n; ++j) out[j] += v;
}

// Each loop as a plain function and an AVX2 one, and the one that picks.
#ifdef TREVALLE_AVX2_COPY
#define TREVALLE_MASS_LOOP(name, params, args)            \
  inline void name##_plain params noexcept {              \
    name##_body args;                                     \
  }                                                       \
  TREVALLE_AVX2 inline void name##_avx2 params noexcept { \
    name##_body args;                                     \
  }                                                       \
  inline void name params noexcept {                      \
    if (has_avx2()) {                                     \
      name##_avx2 args;                                   \
    } else {                                              \
      name##_plain args;                                  \
    }                                                     \
  }
#else
#define TREVALLE_MASS_LOOP(name, params, args) \
  inline void name params noexcept {           \
    name##_body args;                          \
  }
#endif

TREVALLE_MASS_LOOP(add_scaled, (double* out, const double* in, size_t n, double f), (out, in, n, f))
TREVALLE_MASS_LOOP(add_scaled_pair,
                   (double* one, double* two, const double* in, size_t n, double f, double g),
                   (one, two, in, n, f, g))
TREVALLE_MASS_LOOP(scaled, (double* out, const double* in, size_t n, double f), (out, in, n, f))
TREVALLE_MASS_LOOP(add_each, (double* out, size_t n, double v), (out, n, v))
#undef TREVALLE_MASS_LOOP

}  // namespace mass_loops

// Range sums over the cycle starts 0..W-1, added as differences. Each
// difference gathers millions of terms of both signs, so it is summed with
// its rounding error carried along (Neumaier).
class Ranges {
 public:
  Ranges() = default;
  explicit Ranges(size_t w) : sum_(w + 1, 0.0), carry_(w + 1, 0.0) {}
  void add(size_t from, size_t to, double v) noexcept {
    if (from >= to) return;
    accumulate(from, v);
    accumulate(to, -v);
  }
  std::vector<double> totals() const {
    std::vector<double> out(sum_.size() - 1);
    double run = 0, run_carry = 0;
    for (size_t i = 0; i + 1 < sum_.size(); ++i) {
      for (double x : {sum_[i], carry_[i]}) {
        const double t = run + x;
        run_carry += std::fabs(run) >= std::fabs(x) ? (run - t) + x : (x - t) + run;
        run = t;
      }
      out[i] = run + run_carry;
    }
    return out;
  }

 private:
  void accumulate(size_t i, double x) noexcept {
    const double t = sum_[i] + x;
    carry_[i] += std::fabs(sum_[i]) >= std::fabs(x) ? (sum_[i] - t) + x : (x - t) + sum_[i];
    sum_[i] = t;
  }
  std::vector<double> sum_{0.0}, carry_{0.0};
};

// Sums over the cycle starts 0..W-1 of mass functions: per cycle start
// where a function has its values, and as differences for its tails.
class PerStart {
 public:
  PerStart() = default;
  explicit PerStart(size_t w) : dense_(w, 0.0), tails_(w) {}
  // factor times (values on [lo, hi), tail above), up to cycle step `to`.
  void add(const double* __restrict values, uint32_t lo, uint32_t hi, double tail, double factor,
           uint32_t to) noexcept {
    const uint32_t top = std::min(hi, to);
    if (top > lo) mass_loops::add_scaled(dense_.data() + lo, values, top - lo, factor);
    if (to > hi) tails_.add(hi, to, factor * tail);
  }
  // Two sums at once, up to cycle step `to`: `this` with factor f and
  // `other` with factor g.
  void add_pair(PerStart& other, const double* __restrict values, uint32_t lo, uint32_t hi,
                double tail, double f, double g, uint32_t to) noexcept {
    const uint32_t top = std::min(hi, to);
    if (top > lo) {
      mass_loops::add_scaled_pair(dense_.data() + lo, other.dense_.data() + lo, values, top - lo, f,
                                  g);
    }
    if (to > hi) {
      tails_.add(hi, to, f * tail);
      other.tails_.add(hi, to, g * tail);
    }
  }
  // v at every cycle step of [hi, to).
  void add_tail(uint32_t hi, uint32_t to, double v) noexcept {
    if (to > hi) tails_.add(hi, to, v);
  }
  // The sums per cycle step, from step `from` on.
  double* dense(size_t from) noexcept { return dense_.data() + from; }
  std::vector<double> totals() const {
    std::vector<double> out = tails_.totals();
    for (size_t j = 0; j < out.size(); ++j) out[j] += dense_[j];
    return out;
  }

 private:
  std::vector<double> dense_;
  Ranges tails_;
};

// A map from the bits of a double (a stake) to a value: a cycle has a few
// thousand stakes, asked for once or twice per state, so the table is small
// enough to stay in the cache (open addressing).
template <class V>
class StakeMap {
 public:
  // The value for `key`, or null when it has none.
  const V* find(uint64_t key) const noexcept {
    if (keys_.empty()) return nullptr;
    for (size_t i = hash(key) & (keys_.size() - 1);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == key && used_[i]) return &values_[i];
      if (!used_[i]) return nullptr;
    }
  }
  // Adds (key, value) for a key it does not hold.
  void insert(uint64_t key, V value) {
    if (2 * (count_ + 1) > keys_.size()) grow();
    size_t i = hash(key) & (keys_.size() - 1);
    while (used_[i]) i = (i + 1) & (keys_.size() - 1);
    keys_[i] = key;
    values_[i] = value;
    used_[i] = 1;
    ++count_;
  }

 private:
  static size_t hash(uint64_t bits) noexcept {
    uint64_t h = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<V> values = std::move(values_);
    std::vector<uint8_t> used = std::move(used_);
    const size_t size = std::max<size_t>(64, 2 * keys.size());
    keys_.assign(size, 0);
    values_.assign(size, V{});
    used_.assign(size, 0);
    count_ = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (used[i]) insert(keys[i], values[i]);
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<V> values_;
  std::vector<uint8_t> used_;
  size_t count_ = 0;
};

// A sequence that grows by chunks that never move: no copy of what it holds
// and no moment with two copies of it in memory.
template <class T>
class Chunks {
 public:
  static constexpr size_t kShift = 16;
  static constexpr size_t kChunk = size_t{1} << kShift;

  T& push() {
    if ((size_ & (kChunk - 1)) == 0) {
      reserve_one_more(chunks_, charge_);
      charge_.add(kChunk * sizeof(T));
      chunks_.push_back(std::make_unique<T[]>(kChunk));
    }
    return chunks_.back()[size_++ & (kChunk - 1)];
  }
  T& operator[](size_t i) noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
  Charge charge_;
};

}  // namespace trevalle::exact
