#include "common/core/metrics.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nolt::metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sketch's documented bound, 1/129, plus rounding of the bucket arithmetic.
bool within_accuracy(double got, double want) {
  return std::fabs(got - want) <= std::fabs(want) / 129 * (1 + 1e-12);
}

TEST(MetricsRender, EachTypeWithLabelsAndEscaping) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"counter without labels", [](Registry& r) { r.counter("jobs_total").increment(3); },
       "# TYPE jobs_total counter\njobs_total 3\n"},
      {"counter far past 2^53 stays an exact integer",
       [](Registry& r) { r.counter("big_total").increment(18446744073709551615ULL); },
       "# TYPE big_total counter\nbig_total 18446744073709551615\n"},
      {"labels sorted by name, whatever order the caller gives",
       [](Registry& r) {
         r.counter("x_total", {{"b", "1"}, {"a", "2"}}).increment();
         r.counter("x_total", {{"a", "2"}, {"b", "1"}}).increment();
       },
       "# TYPE x_total counter\nx_total{a=\"2\",b=\"1\"} 2\n"},
      {"label values escape backslash, quote and newline, nothing else",
       [](Registry& r) {
         r.counter("e_total", {{"v", "a\\b\"c\nd\te"}}).increment();
       },
       "# TYPE e_total counter\ne_total{v=\"a\\\\b\\\"c\\nd\te\"} 1\n"},
      {"empty label value",
       [](Registry& r) {
         r.gauge("g", {{"v", ""}}).set(1);
       },
       "# TYPE g gauge\ng{v=\"\"} 1\n"},
      {"gauge set, incremented and decremented",
       [](Registry& r) {
         Gauge g = r.gauge("inflight", {{"kind", "chart"}});
         g.increment(40);
         g.decrement(2.5);
         g.increment();
       },
       "# TYPE inflight gauge\ninflight{kind=\"chart\"} 38.5\n"},
      {"help escapes backslash and newline but not quotes",
       [](Registry& r) {
         r.describe("h_total", "a \"b\" c\\d\ne");
         r.counter("h_total");
       },
       "# HELP h_total a \"b\" c\\\\d\\ne\n# TYPE h_total counter\nh_total 0\n"},
      {"summary with labels: quantiles, _sum and _count",
       [](Registry& r) {
         Histogram h = r.histogram("rpc_seconds", {{"method", "get_run"}});
         h.record(0.25);
         h.record(0.25);
       },
       "# TYPE rpc_seconds summary\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0.5\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0.9\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0.95\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0.99\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"0.999\"} 0.25\n"
       "rpc_seconds{method=\"get_run\",quantile=\"1\"} 0.25\n"
       "rpc_seconds_sum{method=\"get_run\"} 0.5\n"
       "rpc_seconds_count{method=\"get_run\"} 2\n"},
      {"families sorted by name, series by label set, not by creation",
       [](Registry& r) {
         r.gauge("b_gauge").set(2);
         r.counter("a_total", {{"k", "z"}});
         r.counter("a_total", {{"k", "m"}}).increment();
         r.counter("a_total", {{"j", "q"}, {"k", "a"}});
       },
       "# TYPE a_total counter\n"
       "a_total{j=\"q\",k=\"a\"} 0\n"
       "a_total{k=\"m\"} 1\n"
       "a_total{k=\"z\"} 0\n"
       "# TYPE b_gauge gauge\nb_gauge 2\n"},
      {"described family without a series is not rendered",
       [](Registry& r) { r.describe("unused_total", "never created"); }, ""},
  };
  for (const auto& c : cases) {
    Registry r;
    c.setup(r);
    EXPECT_EQ(r.render(), c.expected) << c.what;
  }
}

TEST(MetricsRender, RegisteredAheadExportsZero) {
  Registry r;
  for (const char* stage : {"worker", "pass", "backlog"}) {
    r.counter("reaper_failures_total", {{"stage", stage}}).increment(0);
  }
  r.histogram("wait_seconds", {{"mode", "snapshot"}});
  r.gauge("last_failure_unixtime_seconds");
  EXPECT_EQ(r.render(),
            "# TYPE last_failure_unixtime_seconds gauge\n"
            "last_failure_unixtime_seconds 0\n"
            "# TYPE reaper_failures_total counter\n"
            "reaper_failures_total{stage=\"backlog\"} 0\n"
            "reaper_failures_total{stage=\"pass\"} 0\n"
            "reaper_failures_total{stage=\"worker\"} 0\n"
            "# TYPE wait_seconds summary\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0.5\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0.9\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0.95\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0.99\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"0.999\"} NaN\n"
            "wait_seconds{mode=\"snapshot\",quantile=\"1\"} NaN\n"
            "wait_seconds_sum{mode=\"snapshot\"} 0\n"
            "wait_seconds_count{mode=\"snapshot\"} 0\n");
}

TEST(MetricsRender, GaugeNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
      {1700000000.125, "1700000000.125"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    Registry r;
    r.gauge("g").set(c.value);
    EXPECT_EQ(r.render(), std::string("# TYPE g gauge\ng ") + c.text + "\n") << c.text;
  }
}

TEST(MetricsRegistry, HandleAndLookupReachTheSameSeries) {
  Registry r;
  Counter kept = r.counter("c_total", {{"outcome", "success"}});
  kept.increment();
  r.counter("c_total", {{"outcome", "success"}}).increment(2);
  r.counter("c_total", {{"outcome", "error"}}).increment(10);
  EXPECT_EQ(kept.value(), 3u);

  Gauge g = r.gauge("g");
  r.gauge("g").set(kNaN);
  EXPECT_TRUE(std::isnan(g.value()));
  r.gauge("g").set(4);
  EXPECT_EQ(g.value(), 4);

  Registry other;
  EXPECT_EQ(other.counter("c_total", {{"outcome", "success"}}).value(), 0u);
  EXPECT_EQ(&registry(), &registry());
}

TEST(MetricsRegistry, ManySeriesShareTheTableBuckets) {
  // More series than hash buckets: chains must keep every key apart.
  Registry r;
  constexpr int kSeries = 5000;
  for (int i = 0; i < kSeries; ++i)
    r.counter("many_total", {{"i", std::to_string(i)}}).increment(i);
  for (int i = 0; i < kSeries; ++i) {
    ASSERT_EQ(r.counter("many_total", {{"i", std::to_string(i)}}).value(), std::uint64_t(i));
  }
}

TEST(MetricsRegistryDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void(Registry&)> misuse;
    const char* message;
  };
  const Case cases[] = {
      {[](Registry& r) {
         r.counter("m");
         r.gauge("m");
       },
       "metric used with two types: \"m\""},
      {[](Registry& r) {
         r.counter("m", {{"a", "1"}});
         r.histogram("m", {{"a", "2"}});
       },
       "metric used with two types: \"m\""},
      {[](Registry& r) { r.counter("1abc"); }, "invalid metric name: \"1abc\""},
      {[](Registry& r) { r.counter("a-b"); }, "invalid metric name: \"a-b\""},
      {[](Registry& r) { r.counter(""); }, "invalid metric name: \"\""},
      {[](Registry& r) {
         r.counter("m", {{"x:y", "1"}});
       },
       "invalid label name: \"x:y\""},
      {[](Registry& r) {
         r.counter("m", {{"__name__", "1"}});
       },
       "invalid label name: \"__name__\""},
      {[](Registry& r) {
         r.counter("m", {{"a", "1"}, {"a", "2"}});
       },
       "label given twice: \"a\""},
      {[](Registry& r) {
         r.histogram("h", {{"quantile", "1"}});
       },
       "histogram with a quantile label: \"h\""},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          Registry r;
          c.misuse(r);
        },
        c.message);
  }
}

// The sample a quantile estimate must be close to: rank floor(q * (n - 1)) of the sorted data.
double exact_quantile(std::vector<double> data, double q) {
  std::ranges::sort(data);
  return data[std::size_t(q * double(data.size() - 1))];
}

TEST(MetricsHistogram, QuantilesWithinAccuracyAndExactExtremes) {
  std::mt19937_64 rng(42);
  auto sample = [&](auto dist, int n) {
    std::vector<double> v(n);
    for (double& x : v) x = dist(rng);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<double> data;
  };
  std::vector<double> integers(10000);
  for (int i = 0; i < 10000; ++i) integers[i] = i + 1;
  std::vector<double> mixed = sample(std::normal_distribution<double>(0, 50), 20000);
  mixed.insert(mixed.end(), 300, 0.0);
  const Case cases[] = {
      {"integers 1..10000", integers},
      {"log-normal latencies", sample(std::lognormal_distribution<double>(-5, 2), 50000)},
      {"exponential seconds", sample(std::exponential_distribution<double>(20), 50000)},
      {"normal around zero, with zeros", mixed},
      {"one sample", {0.0123}},
      {"wide magnitudes", {1e-9, 3e-6, 0.5, 7, 1e4, 2e9, 6e15}},
  };
  for (const auto& c : cases) {
    Registry r;
    Histogram h = r.histogram("h");
    for (double x : c.data) h.record(x);
    EXPECT_EQ(h.count(), c.data.size()) << c.what;
    EXPECT_EQ(h.quantile(0), *std::ranges::min_element(c.data)) << c.what;
    EXPECT_EQ(h.quantile(1), *std::ranges::max_element(c.data)) << c.what;
    for (double q : {0.5, 0.9, 0.95, 0.99, 0.999}) {
      double want = exact_quantile(c.data, q);
      EXPECT_TRUE(within_accuracy(h.quantile(q), want))
          << c.what << " q=" << q << " want " << want << " got " << h.quantile(q);
    }
  }
}

TEST(MetricsHistogram, SamplesOutsideTheSketch) {
  struct Case {
    const char* what;
    std::vector<double> data;
    double q0, median, q1;
    double sum;  // NaN: expect NaN
  };
  const Case cases[] = {
      {"tiny magnitudes count as zero, min stays exact",
       {1e-15, 2e-15, 3e-15},
       1e-15,
       1e-15,
       3e-15,
       6e-15},
      {"huge values clamp, max stays exact", {1e30, 2e30, 3e30}, 1e30, 1e30, 3e30, 6e30},
      {"infinities are the extremes", {-kInf, 1, kInf}, -kInf, 1, kInf, kNaN},
      {"NaN counts but takes no part in quantiles", {kNaN, 2, 2}, 2, 2, 2, kNaN},
  };
  for (const auto& c : cases) {
    Registry r;
    Histogram h = r.histogram("h");
    for (double x : c.data) h.record(x);
    EXPECT_EQ(h.count(), c.data.size()) << c.what;
    EXPECT_EQ(h.quantile(0), c.q0) << c.what;
    EXPECT_TRUE(within_accuracy(h.quantile(0.5), c.median)) << c.what << " got " << h.quantile(0.5);
    EXPECT_EQ(h.quantile(1), c.q1) << c.what;
    if (std::isnan(c.sum)) {
      EXPECT_TRUE(std::isnan(h.sum())) << c.what;
    } else {
      EXPECT_DOUBLE_EQ(h.sum(), c.sum) << c.what;
    }
  }
}

TEST(MetricsHistogram, RecordsDurationsInSeconds) {
  Registry r;
  Histogram h = r.histogram("d_seconds");
  h.record(std::chrono::milliseconds(1500));
  h.record(std::chrono::nanoseconds(1));
  EXPECT_DOUBLE_EQ(h.sum(), 1.500000001);
  EXPECT_EQ(h.quantile(1), 1.5);
  EXPECT_EQ(h.quantile(0), 1e-9);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAddUpExactly) {
  Registry r;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 50000;
  Counter kept = r.counter("hits_total", {{"path", "kept"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, kept, t] {
      Histogram h = r.histogram("lat_seconds");
      for (int i = 0; i < kPerThread; ++i) {
        kept.increment();
        // Each thread also creates series of its own and races the others to shared ones.
        r.counter("hits_total", {{"path", "lookup"}}).increment();
        r.counter("hits_total", {{"path", "t" + std::to_string(t)}, {"n", std::to_string(i % 7)}})
            .increment();
        r.gauge("level").increment();
        h.record(0.001 * (i % 100 + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kept.value(), std::uint64_t(kThreads) * kPerThread);
  EXPECT_EQ(r.counter("hits_total", {{"path", "lookup"}}).value(),
            std::uint64_t(kThreads) * kPerThread);
  std::uint64_t own = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < 7; ++n) {
      own += r.counter("hits_total", {{"path", "t" + std::to_string(t)}, {"n", std::to_string(n)}})
                 .value();
    }
  }
  EXPECT_EQ(own, std::uint64_t(kThreads) * kPerThread);
  EXPECT_EQ(r.gauge("level").value(), double(kThreads) * kPerThread);
  Histogram h = r.histogram("lat_seconds");
  EXPECT_EQ(h.count(), std::uint64_t(kThreads) * kPerThread);
  EXPECT_EQ(h.quantile(0), 0.001);
  EXPECT_EQ(h.quantile(1), 0.1);
}

}  // namespace
}  // namespace nolt::metrics
