// The chain cut into cycles, for a base unit of whole hundredths.
//
// Within a cycle, what happens next depends only on the deficit below the
// cycle start, the stake, the losses and `increased`; the cycle start itself
// matters only through the loss test, which lets a state of deficit d and
// stake s play when the cycle start is at least d + A(s), A(s) being the
// least balance that affords s. So one walk over a cycle's states, forward
// from its first loss, serves every cycle start at once: the chance mass of
// a path carries the highest cycle start its states needed so far, and the
// path counts for every cycle start at or above it. What the walk gathers,
// per cycle start, is each way the cycle ends (a new cycle so much higher, or
// the loss or table limit at a deficit) with its chance, and the stakes and
// spins expected on the way; a last pass over the cycle starts, from the top
// down, joins the cycles into sessions. For a chain of at most a million
// states, the states of a cycle are kept as a graph, and the chance mass is
// moved along it spin by spin (again for all cycle starts at once) to find
// the quantiles of the session length.
//
// This needs the moves to be the same at every cycle start: with a base unit
// of whole hundredths every stake is an even number of hundredths, so no
// half-hundredth is ever rounded and the rounding of every amount is that of
// its hundredths. The walk checks each move at two cycle starts and stops
// (NotShiftInvariant) should they ever differ.
#pragma once

#include <cstdint>
#include <map>

#include "analysis/chain.hpp"
#include "analysis/figures.hpp"

namespace trevalle::exact {

// Whether the setting can be cut into cycles: a base unit of whole
// hundredths and amounts small enough to be held in hundredths.
bool cycles_apply(const Setting& setting) noexcept;

// Raised when a move differs between two cycle starts.
struct NotShiftInvariant {};

// Bytes the walk holds per entry of one loss level.
inline constexpr uint64_t kCycleEntryBytes = 48;

// The most states recorded for the threads that carry a cycle's masses
// (some 480 MB): past it the cycle is walked again on one thread.
inline constexpr uint64_t kMostRecordedStates = 12000000;

// `max_entries` bounds the entries held at once (Outgrown past it); the
// masses are carried on `threads` threads (0: one per core).
// With `final_balances`, also the chance of each final balance of the
// session, in hundredths (on this thread alone).
// `lengths`: also the quantiles of the session length (a small chain's);
// `extremes`: also those of its largest stake and longest losing run asked
// (a smaller one's).
Solution solve_cycles(Chain& chain, uint64_t max_entries, unsigned threads, const Stopper& stopper,
                      std::map<int64_t, double>* final_balances = nullptr, bool lengths = true,
                      ExtremesAsked extremes = {});

}  // namespace trevalle::exact
