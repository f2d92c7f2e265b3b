// Prometheus metrics: a registry of counters, gauges and histograms, and its text exposition
// (format 0.0.4).
//
// A family is a metric name with one type; its series are keyed by label sets. Labels are
// name=value pairs kept sorted by name, so {b,a} and {a,b} name the same series. Looking a series
// up creates it when it is missing, which is also how a label value is registered ahead: the
// series exports 0 (a histogram: _sum 0, _count 0) before its first use.
//
//   auto& reg = nolt::metrics::registry();
//   Counter attempts = reg.counter("vadr2_ch_insert_attempts_total", {{"outcome", "success"}});
//   attempts.increment();                  // one relaxed atomic add, no lock
//   reg.histogram("vadr2_rpc_duration_seconds", {{"method", "get_run"}}).record(0.012);
//
// Cost: an update through a kept handle is one relaxed atomic operation (a histogram does a
// few). The lookup (name + labels -> handle) reads a lock-free hash table; only the creation of a
// missing series and render() take the registry's mutex.
//
// Histograms are cumulative since the series was created (no time window) and are exported as
// summaries with the quantiles 0, 0.5, 0.9, 0.95, 0.99, 0.999 and 1. Quantiles 0 and 1 are the
// exact minimum and maximum; the others come from a log-bucketed sketch (64 buckets per power of
// two, allocated as values arrive, at most 104 KiB per series) whose answer is within a relative
// error of 1/129 (< 0.78%) of the sample at rank floor(q * (n - 1)). Magnitudes below 2^-40
// count as zero and those of 2^64 and above fall in the top bucket (min and max stay exact).
// NaN samples add to _count and make _sum NaN but take no part in the quantiles. A summary
// without samples renders its quantiles as NaN.
//
// Misuse is a programming error and aborts with a message on stderr: an invalid metric or label
// name, a label name given twice, a name used with two types, the label "quantile" on a
// histogram. Label values are arbitrary bytes and are escaped on output.
//
// Handles are cheap to copy and must not outlive their registry. The process-wide registry lives
// until the process ends; private registries are for tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolt::metrics {

// The content type of the rendered exposition, as the metrics page answers it.
inline constexpr std::string_view kContentType = "text/plain; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

enum class Type { counter, gauge, histogram };

namespace detail {

struct alignas(64) CounterCell {
  std::atomic<std::uint64_t> value{0};
};

struct alignas(64) GaugeCell {
  std::atomic<double> value{0.0};
};

// The quantile sketch: bucket counts by the sign, binary exponent and top 6 mantissa bits of a
// sample; buckets come in blocks of one power of two, allocated on first touch.
class Sketch {
 public:
  static constexpr int kSubBits = 6;
  static constexpr int kMinExponent = -40;  // smaller magnitudes count as zero
  static constexpr int kMaxExponent = 63;   // larger ones land in the top bucket
  static constexpr int kOctaves = kMaxExponent - kMinExponent + 1;

  Sketch() = default;
  Sketch(const Sketch&) = delete;
  Sketch& operator=(const Sketch&) = delete;
  ~Sketch();

  void record(double v);
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

  struct Snapshot {
    std::uint64_t count = 0;  // every sample, NaN included
    double sum = 0;
    double min = 0;
    double max = 0;
    // Nonzero buckets in ascending order of value: (representative value, count).
    std::vector<std::pair<double, std::uint64_t>> buckets;
    double quantile(double q) const;
  };
  Snapshot snapshot() const;

 private:
  struct Octave {
    std::array<std::atomic<std::uint64_t>, 1 << kSubBits> n{};
  };
  std::atomic<std::uint64_t>& bucket(double magnitude, bool negative);

  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0.0};
  std::atomic<double> min_{std::numeric_limits<double>::infinity()};
  std::atomic<double> max_{-std::numeric_limits<double>::infinity()};
  std::atomic<std::uint64_t> zero_{0};
  std::array<std::atomic<Octave*>, kOctaves> positive_{};
  std::array<std::atomic<Octave*>, kOctaves> negative_{};
};

struct Series;
struct Family;

}  // namespace detail

class Counter {
 public:
  void increment(std::uint64_t n = 1) const {
    cell_->value.fetch_add(n, std::memory_order_relaxed);
  }
  // For a counter kept elsewhere (a kernel's): the absolute value it reports.
  void set(std::uint64_t v) const { cell_->value.store(v, std::memory_order_relaxed); }
  std::uint64_t value() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  friend class Registry;
  explicit Counter(detail::CounterCell* cell) : cell_(cell) {}
  detail::CounterCell* cell_;
};

class Gauge {
 public:
  void set(double v) const { cell_->value.store(v, std::memory_order_relaxed); }
  void increment(double d = 1) const { cell_->value.fetch_add(d, std::memory_order_relaxed); }
  void decrement(double d = 1) const { cell_->value.fetch_sub(d, std::memory_order_relaxed); }
  double value() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  friend class Registry;
  explicit Gauge(detail::GaugeCell* cell) : cell_(cell) {}
  detail::GaugeCell* cell_;
};

class Histogram {
 public:
  void record(double v) const { sketch_->record(v); }
  // Seconds as whole seconds plus nanoseconds / 1e9.
  void record(std::chrono::nanoseconds elapsed) const;

  std::uint64_t count() const { return sketch_->count(); }
  double sum() const { return sketch_->sum(); }
  // q in [0, 1]; NaN while there are no samples.
  double quantile(double q) const { return sketch_->snapshot().quantile(q); }

 private:
  friend class Registry;
  explicit Histogram(detail::Sketch* sketch) : sketch_(sketch) {}
  detail::Sketch* sketch_;
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // The series of `name` with these labels, created (at zero) when missing.
  Counter counter(std::string_view name, std::span<const Label> labels = {});
  Counter counter(std::string_view name, std::initializer_list<Label> labels) {
    return counter(name, std::span<const Label>(labels.begin(), labels.size()));
  }
  Gauge gauge(std::string_view name, std::span<const Label> labels = {});
  Gauge gauge(std::string_view name, std::initializer_list<Label> labels) {
    return gauge(name, std::span<const Label>(labels.begin(), labels.size()));
  }
  Histogram histogram(std::string_view name, std::span<const Label> labels = {});
  Histogram histogram(std::string_view name, std::initializer_list<Label> labels) {
    return histogram(name, std::span<const Label>(labels.begin(), labels.size()));
  }

  // The # HELP text of a family; the last one given wins. A family is only rendered once it
  // has a series.
  void describe(std::string_view name, std::string_view help);

  // The text exposition of every family, sorted by name; the series of a family sorted by
  // their label sets.
  std::string render() const;

 private:
  detail::Series* find_or_create(Type type, std::string_view name, std::span<const Label> labels);

  static constexpr std::size_t kBuckets = 1024;
  std::array<std::atomic<detail::Series*>, kBuckets> table_{};
  mutable std::mutex mu_;  // creation, help and render(); never the lookup of a series
  std::map<std::string, std::unique_ptr<detail::Family>, std::less<>> families_;
  std::map<std::string, std::string, std::less<>> help_;
};

// The process-wide registry.
Registry& registry();

}  // namespace nolt::metrics
