// The memory a solve may take when its caller does not say: a share of the
// memory available to the process now.
#pragma once

#include <Python.h>

#include <cstdint>

namespace trevalle::exact {

// The share of the memory available now that a solve takes at most by
// default: the rest is left to the other programs of the machine (and to
// the estimate's margin).
inline constexpr double kDefaultMemoryShare = 0.5;

// A solve forecast below this takes its default budget from the last
// reading of the available memory: a few megabytes change nothing there, and
// a reading costs some tens of microseconds.
inline constexpr uint64_t kFreshReadingFrom = 64'000'000;

// The memory available to this process now, in bytes: the physical memory
// free or reclaimable (Windows: GlobalMemoryStatusEx; elsewhere
// /proc/meminfo's MemAvailable or the free pages, read through the
// interpreter), within the room left by its control group's limit and its
// address-space limit; 0 when none of it could be read. Read afresh when
// `fresh` (or the first time), else the last reading; the interpreter lock
// must be held. 0, or -1 with the exception that stopped the reading (a
// Ctrl+C, a MemoryError, what a host's io or os raised: anything but the
// OSError, ImportError, AttributeError or ValueError of a reading this
// platform lacks).
int available_memory(uint64_t& out, bool fresh = true) noexcept;

}  // namespace trevalle::exact
