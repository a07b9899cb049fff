#include "analysis/cycle_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/memory_meter.hpp"
#include "analysis/wide_lanes.hpp"

namespace trevalle::exact {
namespace {

// kBlock cycle steps are the lanes of every inner loop. Plain loops over
// them, with selects rather than branches, which compilers vectorise for any
// instruction set.

// How many states ahead the walk asks for the masses it will add to.
constexpr size_t kAhead = 12;

// The sums of one block, in lanes.
enum Sum : uint32_t { kSpins, kStaked, kKillMass, kKillD, kTableMass, kTableD, kSums };

// Which lanes lie below a lane k (0 to kBlock), as factors of 1 and 0: a
// product with one keeps a mass or makes it 0 exactly, and such loops
// vectorise where selects would not.
struct Masks {
  double below[kBlock + 1][kBlock];
  Masks() noexcept {
    for (uint32_t k = 0; k <= kBlock; ++k) {
      for (uint32_t j = 0; j < kBlock; ++j) below[k][j] = j < k ? 1.0 : 0.0;
    }
  }
};

// out += f * m on the lanes below k, lane by lane (most calls add to every
// lane, without the factors).
TREVALLE_INLINE void add_below(double* __restrict out, const double* __restrict m,
                               const Masks& masks, uint32_t k, double f) noexcept {
  if (k == kBlock) {
    for (uint32_t j = 0; j < kBlock; ++j) out[j] += f * m[j];
  } else {
    const double* __restrict keep = masks.below[k];
    for (uint32_t j = 0; j < kBlock; ++j) out[j] += keep[j] * (f * m[j]);
  }
}

// out += keep * f * m, lane by lane.
TREVALLE_INLINE void add_kept(double* __restrict out, const double* __restrict m,
                              const double* __restrict keep, double f) noexcept {
  for (uint32_t j = 0; j < kBlock; ++j) out[j] += keep[j] * (f * m[j]);
}

class Block {
 public:
  explicit Block(const CycleGraph& graph)
      : g_(graph),
        charge_(charged(static_cast<size_t>(graph.ring) * kBlock +
                        (kSums + static_cast<size_t>(graph.kinds)) * kBlock)),
        masses_(static_cast<size_t>(graph.ring) * kBlock),
        sums_((kSums + static_cast<size_t>(graph.kinds)) * kBlock) {}

  // Asked every so often: false to stop.
  // Asked before each chunk of `states` recorded states: false to stop.
  using Poll = bool (*)(void*, size_t states);

  // The block of cycle steps from j0; false when `poll` said to stop.
  bool run(uint32_t j0, CycleSums& out, Poll poll, void* context) {
    std::fill(sums_.begin(), sums_.end(), 0.0);
    const uint32_t j1 = std::min(j0 + kBlock, g_.w);
    j0_ = j0;
#ifdef TREVALLE_AVX2_COPY
    const bool done = has_avx2() ? walk_avx2(j1, poll, context) : walk_plain(j1, poll, context);
#else
    const bool done = walk_plain(j1, poll, context);
#endif
    if (!done) return false;
    for (uint32_t k = 0; k < kSums + g_.kinds; ++k) {
      PerStart& to = k < kSums ? pick(out, k) : out.new_cycles[k - kSums];
      std::copy_n(sum(k), j1 - j0, to.dense(j0));
    }
    return true;
  }

 private:
  bool walk_plain(uint32_t j1, Poll poll, void* context) { return walk(j1, poll, context); }
#ifdef TREVALLE_AVX2_COPY
  TREVALLE_AVX2 bool walk_avx2(uint32_t j1, Poll poll, void* context) {
    return walk(j1, poll, context);
  }
#endif

  // The states in processing order, for the cycle steps below j1.
  TREVALLE_INLINE bool walk(uint32_t j1, Poll poll, void* context) {
    if (g_.has_first) {
      double* __restrict to = slot(g_.first_slot);
      const double* from = masks_.below[lane(std::max(g_.first_lo, g_.first_need))];
      for (uint32_t j = 0; j < kBlock; ++j) to[j] = (1.0 - from[j]) * (1.0 * 1.0);
    }
    const double q = 1 - g_.p;
    const size_t n = g_.states.size();
    constexpr size_t kChunk = Chunks<RecordedState>::kChunk;
    const RecordedState* chunk = nullptr;  // the one that holds state i
    for (size_t i = 0; i < n; ++i) {
      const size_t in_chunk = i & (kChunk - 1);
      if (in_chunk == 0) {
        // A chunk takes well under a millisecond: a look at the stopper
        // (or at the flag that stops the other threads) per chunk.
        chunk = &g_.states[i];
        if (!poll(context, std::min(kChunk, n - i))) return false;
      }
      // The states a few ahead move their masses to states anywhere in
      // this level or the next: their lines are asked for now.
      if (i + kAhead < n) {
        const RecordedState& later =
            in_chunk + kAhead < kChunk ? chunk[in_chunk + kAhead] : g_.states[i + kAhead];
        if (later.loss_type() == Edge::kState) warm(slot(later.loss_to));
        if (later.win_type() == Edge::kState) warm(slot(later.win_to));
      }
      const RecordedState& r = chunk[in_chunk];
      if (r.lo >= j1) {
        // No mass in this block: the states it reaches first start at 0.
        if (r.loss_first()) std::fill_n(slot(r.loss_to), kBlock, 0.0);
        if (r.win_first()) std::fill_n(slot(r.win_to), kBlock, 0.0);
        continue;
      }
      const double* __restrict m = slot(r.slot());
      const uint32_t hi = lane(r.hi);
      if (hi > 0) {
        add_below(sum(kSpins), m, masks_, hi, 1.0);
        add_below(sum(kStaked), m, masks_, hi, g_.stakes[r.stake]);
      }
      move(r.loss_type(), r.loss(), r.loss_first(), q, m, hi);
      move(r.win_type(), r.win(), r.win_first(), g_.p, m, hi);
    }
    return true;
  }

  TREVALLE_INLINE double* slot(uint32_t s) noexcept {
    return masses_.data() + static_cast<size_t>(s) * kBlock;
  }
  TREVALLE_INLINE double* sum(uint32_t k) noexcept {
    return sums_.data() + static_cast<size_t>(k) * kBlock;
  }
  // Cycle step j as a lane of this block, 0 below it and kBlock above.
  TREVALLE_INLINE uint32_t lane(uint32_t j) const noexcept {
    return j <= j0_ ? 0 : std::min(j - j0_, kBlock);
  }

  static PerStart& pick(CycleSums& out, uint32_t k) noexcept {
    PerStart* all[kSums] = {&out.spins,  &out.staked,     &out.kill_mass,
                            &out.kill_d, &out.table_mass, &out.table_d};
    return *all[k];
  }

  // The mass m (of a state whose tail starts at lane `hi`) moved with factor
  // f along e. Every loop is skipped where it would add only zeros.
  TREVALLE_INLINE void move(Edge::Type type, const Edge& e, bool first, double f,
                            const double* __restrict m, uint32_t hi) noexcept {
    if (type == Edge::kNewCycle) {
      if (hi > 0) add_below(sum(kSums + e.to), m, masks_, hi, f);
      return;
    }
    const uint32_t need = lane(e.need);
    const double g = f * static_cast<double>(static_cast<int64_t>(e.deficit) * g_.unit);
    // Below `need` the paths end on the loss limit.
    const uint32_t cut = std::min(hi, need);
    if (cut > 0) {
      add_below(sum(kKillMass), m, masks_, cut, f);
      add_below(sum(kKillD), m, masks_, cut, g);
    }
    if (type == Edge::kTable) {
      if (hi <= need) return;
      double keep[kBlock];
      for (uint32_t j = 0; j < kBlock; ++j) keep[j] = masks_.below[hi][j] - masks_.below[need][j];
      add_kept(sum(kTableMass), m, keep, f);
      add_kept(sum(kTableD), m, keep, g);
    } else if (type == Edge::kState) {
      double* __restrict to = slot(e.to);
      const double* __restrict below = masks_.below[need];
      if (need == 0) {
        if (first) {
          for (uint32_t j = 0; j < kBlock; ++j) to[j] = f * m[j];
        } else {
          for (uint32_t j = 0; j < kBlock; ++j) to[j] += f * m[j];
        }
      } else if (first) {
        for (uint32_t j = 0; j < kBlock; ++j) to[j] = (1.0 - below[j]) * (f * m[j]);
      } else if (need < kBlock) {
        for (uint32_t j = 0; j < kBlock; ++j) to[j] += (1.0 - below[j]) * (f * m[j]);
      }
    }
  }

  // The values' bytes charged before they are allocated.
  static Charge charged(size_t values) {
    Charge c;
    c.add(values * sizeof(double));
    return c;
  }

  const CycleGraph& g_;
  Charge charge_;
  std::vector<double> masses_;  // kBlock per slot
  std::vector<double> sums_;    // kBlock per sum
  Masks masks_;
  uint32_t j0_ = 0;
};

// The threads that help the calling one. They never touch the interpreter,
// and they are told to stop and joined however the call ends (an exception,
// or the calling thread unwound), so none outlives the graph it reads.
class Helpers {
 public:
  explicit Helpers(std::atomic<bool>& stop) noexcept : stop_(stop) {}
  ~Helpers() {
    stop_ = true;
    join();
  }
  template <class F>
  void start(unsigned count, F work) {
    for (unsigned t = 0; t < count; ++t) threads_.emplace_back(work);
  }
  void join() noexcept {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace

unsigned threads_asked(unsigned threads) noexcept {
  return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

unsigned block_threads(unsigned threads, uint64_t w, double ring, double recorded) noexcept {
  const uint64_t blocks = (w + kBlock - 1) / kBlock;
  threads = threads_asked(threads);
  threads = static_cast<unsigned>(std::min<uint64_t>(threads, std::max<uint64_t>(blocks, 1)));
  // Each thread holds a ring of the states held at once: together no more
  // than the recorded graph itself (or 256 MB), whatever the count of cores.
  const double ring_bytes = std::max(ring, 1.0) * kSlotBytes;
  const double budget = std::max(recorded * sizeof(RecordedState), 256e6);
  return std::max(1u, std::min(threads, static_cast<unsigned>(std::min(budget / ring_bytes, 1e6))));
}

void carry_blocks(const CycleGraph& graph, CycleSums& sums, unsigned threads,
                  const Stopper& stopper) {
  if (graph.w == 0 || graph.states.empty()) return;
  const uint32_t blocks = (graph.w + kBlock - 1) / kBlock;
  threads = block_threads(threads, graph.w, graph.ring, static_cast<double>(graph.states.size()));
  // The highest blocks hold the most states: they go first, so that the
  // threads end together.
  std::atomic<uint32_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failed_lock;
  std::exception_ptr failed;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(failed_lock);
    if (!failed) failed = e;
    stop = true;
  };
  MemoryMeter* const meter = current_meter();
  auto work = [&](bool caller) {
    const MeterScope metered(meter);
    // The calling thread also asks the stopper (which may throw Interrupted).
    struct Context {
      const Stopper* stopper;
      const Stopper* counter;  // every thread counts its work
      std::atomic<bool>* stop;
    } context{caller ? &stopper : nullptr, &stopper, &stop};
    const Block::Poll poll = [](void* c, size_t states) {
      const Context& context = *static_cast<const Context*>(c);
      context.counter->advance(states);
      if (context.stopper != nullptr) context.stopper->poll();
      return !*context.stop;
    };
    try {
      Block block(graph);
      for (uint32_t b; !stop && (b = next++) < blocks;) {
        const bool done = block.run((blocks - 1 - b) * kBlock, sums, poll, &context);
        if (!done) return;
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };
  {
    Helpers helpers(stop);
    helpers.start(threads - 1, [&] { work(false); });
    work(true);
    helpers.join();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace trevalle::exact
