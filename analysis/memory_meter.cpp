/*
 * Keeps one meter pointer per thread; scopes nest, since each saves the previous pointer and
 * restores it when destroyed.
 */
#include "analysis/memory_meter.hpp"

namespace trevalle::exact {
namespace {

thread_local MemoryMeter* t_meter = nullptr;

}  // namespace

MemoryMeter* current_meter() noexcept {
  return t_meter;
}

MeterScope::MeterScope(MemoryMeter* meter) noexcept : saved_(t_meter) {
  t_meter = meter;
}

MeterScope::~MeterScope() {
  t_meter = saved_;
}

}  // namespace trevalle::exact
