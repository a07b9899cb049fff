// The memory a solve may take, counted as it grows.
//
// A solve's large containers (the mass values, the states and their index,
// the recorded cycle, the threads' rings) charge what they are about to
// allocate to the meter of the solve running on their thread, before they
// allocate it; a charge that would take the total past the solve's budget
// throws OverBudget instead, so that the allocation never happens. The
// threads that help a solve carry its meter (MeterScope). Bytes are given
// back when their container is destroyed, so the total follows what the
// solve holds, and its peak is what the solve took at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace trevalle::exact {

// Raised by a charge past the budget: the bytes the solve would then hold.
struct OverBudget {
  uint64_t bytes;
};

class MemoryMeter {
 public:
  explicit MemoryMeter(uint64_t budget) noexcept : budget_(budget) {}
  MemoryMeter(const MemoryMeter&) = delete;
  MemoryMeter& operator=(const MemoryMeter&) = delete;

  void charge(uint64_t bytes) {
    const uint64_t was = used_.fetch_add(bytes, std::memory_order_relaxed);
    const uint64_t now = was + bytes < was ? UINT64_MAX : was + bytes;
    if (now > budget_) {
      used_.fetch_sub(bytes, std::memory_order_relaxed);
      throw OverBudget{now};
    }
    uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void release(uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }
  uint64_t budget() const noexcept { return budget_; }

 private:
  uint64_t budget_;
  std::atomic<uint64_t> used_{0}, peak_{0};
};

// The meter of the solve running on this thread, or null outside a solve.
MemoryMeter* current_meter() noexcept;

// Makes `meter` the current one on this thread for the scope's lifetime.
class MeterScope {
 public:
  explicit MeterScope(MemoryMeter* meter) noexcept;
  ~MeterScope();
  MeterScope(const MeterScope&) = delete;
  MeterScope& operator=(const MeterScope&) = delete;

 private:
  MemoryMeter* saved_;
};

// The bytes one container charged, to the meter that was current when it
// first grew, given back when the container is destroyed. Outside a solve
// it counts nothing.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept
      : meter_(std::exchange(other.meter_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      give_back();
      meter_ = std::exchange(other.meter_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { give_back(); }

  // Charges `bytes` about to be allocated (OverBudget past the budget).
  void add(uint64_t bytes) {
    if (meter_ == nullptr) meter_ = current_meter();
    if (meter_ == nullptr) return;
    meter_->charge(bytes);
    bytes_ += bytes;
  }
  // Gives back `bytes` of what was charged, freed.
  void remove(uint64_t bytes) noexcept {
    if (meter_ == nullptr) return;
    bytes = bytes < bytes_ ? bytes : bytes_;
    meter_->release(bytes);
    bytes_ -= bytes;
  }

 private:
  void give_back() noexcept {
    if (meter_ != nullptr) meter_->release(bytes_);
    meter_ = nullptr;
    bytes_ = 0;
  }
  MemoryMeter* meter_ = nullptr;
  uint64_t bytes_ = 0;
};

// Makes room in the vector for one more element, charging what its growth
// allocates: the capacity doubles, as the library would grow it.
template <class Vector>
void reserve_one_more(Vector& v, Charge& charge) {
  if (v.size() < v.capacity()) return;
  const size_t grown = v.capacity() < 4 ? 4 : 2 * v.capacity();
  charge.add((grown - v.capacity()) * sizeof(typename Vector::value_type));
  v.reserve(grown);
}

// Resizes the vector to `n`, charging the growth of its capacity (at
// least doubled, so that growing by one each time stays linear).
template <class Vector, class... Fill>
void resize_charged(Vector& v, size_t n, Charge& charge, const Fill&... fill) {
  if (n > v.capacity()) {
    const size_t grown = n > 2 * v.capacity() ? n : 2 * v.capacity();
    charge.add((grown - v.capacity()) * sizeof(typename Vector::value_type));
    v.reserve(grown);
  }
  v.resize(n, fill...);
}

}  // namespace trevalle::exact
