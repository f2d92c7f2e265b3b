// What the chart benchmarks share: 100 cached series of 100,000 points each (one run, untagged,
// a point a second), the raw scan of those points that every case is measured against, and the
// process CPU clock.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/chart/prepare.h"
#include "proto/nolt.pb.h"

namespace nolt_bench {

inline constexpr std::size_t series_count = 100;
inline constexpr std::size_t points_per_series = 100'000;

// The series cache's estimate of the series it holds: 72 bytes a point plus 64 a series.
inline double cache_estimate_bytes(std::size_t series, std::size_t points) {
  return static_cast<double>(nolt_server::caches::SeriesCache::kPointBytes * series * points +
                             nolt_server::caches::SeriesCache::kEntryBytes * series);
}

// Freed memory stays in the heap between runs, as in a steady server (see the numerics bench).
inline const bool heap_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Points of series s from step `from` on, values from a fixed generator.
inline std::vector<nolt_server::clickhouse::VersionedRawPoint> bench_points(std::size_t s,
                                                                            std::size_t from,
                                                                            std::size_t to) {
  std::uint64_t state = 42 + s * 7919 + from;
  std::vector<nolt_server::clickhouse::VersionedRawPoint> points(to - from);
  for (std::size_t i = from; i < to; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    auto& p = points[i - from];
    p.step = static_cast<std::int64_t>(i);
    p.timestamp_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    p.inserted_ms = p.timestamp_ms + 5;
    p.value = static_cast<float>(state >> 40) / 65536.0f;
    p.is_value = 1;
  }
  return points;
}

struct Data {
  nolt::ChartRequest request;
  std::vector<nolt_server::caches::CachedSeriesPtr> series;
  std::vector<nolt_server::chart::RawSeries> raw;
};

inline const Data& data() {
  static const Data d = [] {
    Data out;
    for (std::size_t s = 0; s < series_count; ++s) {
      auto* ref = out.request.add_y_series();
      ref->set_run_id("run");
      ref->set_metric_name("metric/" + std::to_string(s));
      auto series = std::make_shared<nolt_server::caches::CachedSeries>();
      series->points = bench_points(s, 0, points_per_series);
      series->newest_inserted_ms = series->points.back().inserted_ms;
      series->version = s + 1;
      out.series.push_back(std::move(series));
    }
    for (const auto& s : out.series) out.raw.emplace_back(s->points);
    return out;
  }();
  return d;
}

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double best_cpu_seconds(F&& run, int reps) {
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    const double t0 = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Every field of every point read into a checksum.
inline void raw_scan() {
  std::uint64_t sum = 0;
  for (const auto& series : data().raw) {
    for (const auto& p : series) {
      sum += p.tag.size() + static_cast<std::uint64_t>(p.step) +
             static_cast<std::uint64_t>(p.timestamp_ms) +
             static_cast<std::uint64_t>(p.inserted_ms) + std::bit_cast<std::uint32_t>(p.value) +
             p.is_value;
    }
  }
  benchmark::DoNotOptimize(sum);
}

// The best of 9 raw scans, once per process.
inline double raw_scan_seconds() {
  static const double s = best_cpu_seconds(raw_scan, 9);
  return s;
}

}  // namespace nolt_bench
