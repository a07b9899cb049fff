// The masses of a cycle's states carried along its recorded graph for a
// block of cycle starts at a time.
//
// The cycle walk records each state once, in the order it processes them,
// with where its two moves lead and from which cycle step on a path that
// arrives there still plays; it sums the tails of the mass functions itself.
// What is left is, per cycle step j, the mass of each state below its tail
// and the sums of those masses: the states are walked again in the same
// order for the steps of one block, each state's masses for the block side
// by side, so that every mass is the same sum of the same products, added in
// the same order, as a walk that held each state's whole function would
// make. Blocks share nothing but the graph, which they only read: they are
// solved on several threads, with the same figures for any count of them.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/chain.hpp"
#include "analysis/cycle_containers.hpp"

namespace trevalle::exact {

// Where a move from a recorded state takes its mass. A path that arrives
// below cycle step `need` ends there on the loss limit (killed); from `need`
// on it joins the state `to`, ends on the table limit, or starts a new cycle.
struct Edge {
  enum Type : uint8_t { kState, kKilled, kTable, kNewCycle };
  uint32_t to = 0;       // the state's slot (kState) or the kind of new cycle
  uint32_t need = 0;     // at most w
  uint32_t deficit = 0;  // of the state arrived at, in base units
};

// A state of the cycle as the blocks need it, packed: no mass below cycle
// step `lo`, its tail from `hi` up; its mass in slot `slot()` of the ring
// from its first arrival until it is processed. The narrow fields bound
// what can be recorded (kMostSlots and kMostNarrow): the walk gives up a
// record that passes them, and carries the masses itself.
struct RecordedState {
  // The slot (low 24 bits), each move's type (two bits each) and whether it
  // is the first to arrive at its state: it then sets the state's mass
  // rather than adding to it.
  uint32_t slot_flags = 0;
  uint32_t loss_to = 0, win_to = 0;  // the slot arrived at, or the kind of new cycle
  uint16_t lo = 0, hi = 0;
  uint16_t loss_need = 0, win_need = 0;        // at most w
  uint16_t loss_deficit = 0, win_deficit = 0;  // of the state arrived at, in base units
  uint16_t stake = 0;                          // its index among the graph's stakes

  static constexpr uint32_t kSlotBits = 24;
  uint32_t slot() const noexcept { return slot_flags & ((1u << kSlotBits) - 1); }
  Edge::Type loss_type() const noexcept { return Edge::Type(slot_flags >> 24 & 3); }
  Edge::Type win_type() const noexcept { return Edge::Type(slot_flags >> 26 & 3); }
  bool loss_first() const noexcept { return (slot_flags >> 28 & 1) != 0; }
  bool win_first() const noexcept { return (slot_flags >> 29 & 1) != 0; }
  Edge loss() const noexcept { return {loss_to, loss_need, loss_deficit}; }
  Edge win() const noexcept { return {win_to, win_need, win_deficit}; }
};

// bench/fit_size_model.py counts these bytes per recorded state.
static_assert(sizeof(RecordedState) == 28);

// The most slots a ring has, and the most cycle steps, deficits (in base
// units) and stakes a record holds.
inline constexpr uint32_t kMostSlots = 1u << RecordedState::kSlotBits;
inline constexpr uint32_t kMostNarrow = 0xffff;

struct CycleGraph {
  double p = 0;      // the chance that a spin wins
  uint32_t w = 0;    // cycle steps
  int64_t unit = 1;  // the base unit in hundredths
  std::vector<double> stakes;
  Chunks<RecordedState> states;  // in processing order
  // The slots of the masses: a slot is taken when a state is first arrived
  // at and given back once it is processed, so the ring holds only the
  // states held at once.
  uint32_t ring = 1;
  // The state after a cycle's first loss, which holds mass 1 from cycle step
  // `first_lo` up (when `has_first`).
  bool has_first = false;
  uint32_t first_slot = 0, first_lo = 0, first_need = 0;
  uint32_t kinds = 0;  // kinds of new cycle
};

// The sums the blocks add to, per cycle step.
struct CycleSums {
  PerStart spins, staked, kill_mass, kill_d, table_mass, table_d;
  std::vector<PerStart> new_cycles;  // per kind
};

// Cycle starts from which several threads carry the masses by blocks: below,
// the walk carries them itself (each state's whole mass function at once,
// which costs less than the walks over the blocks when there are few).
inline constexpr uint64_t kBlocksFrom = 96;

// Cycle steps solved together by one block.
inline constexpr uint32_t kBlock = 8;

// Bytes a thread holds per slot of the ring: a mass per lane.
inline constexpr uint64_t kSlotBytes = kBlock * sizeof(double);

// The threads asked for: `threads`, or for 0 one per core.
unsigned threads_asked(unsigned threads) noexcept;

// The threads carry_blocks runs on for `threads` asked (0: one per core),
// for `w` cycle steps, a ring of `ring` slots and `recorded` states: no more
// than the blocks, and together holding no more than the recorded states
// (or 256 MB). The size estimate counts them as the blocks do.
unsigned block_threads(unsigned threads, uint64_t w, double ring, double recorded) noexcept;

// Adds the masses below the tails to `sums`, on block_threads() threads (the
// calling one among them). `stopper` is asked only by the calling thread; the
// others never touch the interpreter, and have all been joined when it
// returns or throws.
void carry_blocks(const CycleGraph& graph, CycleSums& sums, unsigned threads,
                  const Stopper& stopper);

}  // namespace trevalle::exact
