// Live and peak bytes of the allocations made while `counting` is set. The benchmark binary's
// operator new and delete (chart_assembly_bench.cpp) call these; the chart benchmarks read them.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace nolt_bench {

inline std::atomic<bool> counting{false};
inline std::atomic<std::int64_t> live_bytes{0};
inline std::atomic<std::int64_t> peak_bytes{0};

inline void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                          std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

inline void counted_free(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  }
  std::free(p);
}

// Counts from zero until stop_heap_count, which gives the peak.
inline void start_heap_count() {
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
}
inline std::int64_t stop_heap_count() {
  counting = false;
  return peak_bytes.load();
}

}  // namespace nolt_bench
