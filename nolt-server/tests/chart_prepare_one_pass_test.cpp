// Unsmoothed rows are emitted from the cached points in one pass; the rows built from copies of
// the points are the reference. Random series (tags out of order, runs of a tag that the read
// range empties, timestamps out of order, held and new points, non-finite values, negative x on
// a log axis) under random plans must give the same rows bit for bit, or the same error.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/tests/chart_support/random_chart.h"

namespace nolt_server::chart {
namespace {

using Point = nolt_server::clickhouse::VersionedRawPoint;

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

void expect_same_row(const SmoothedSeries& a, const SmoothedSeries& b) {
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.series_index, b.series_index);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.run_id, b.run_id);
  EXPECT_EQ(bits(a.x), bits(b.x));
  EXPECT_EQ(bits(a.values), bits(b.values));
  EXPECT_EQ(bits(a.raw_values), bits(b.raw_values));
  EXPECT_EQ(a.kinds, b.kinds);
  EXPECT_EQ(bits(a.x_gap_positions), bits(b.x_gap_positions));
  EXPECT_EQ(a.change_marks, b.change_marks);
  EXPECT_EQ(a.old_point_count, b.old_point_count);
  EXPECT_EQ(a.xnan_count, b.xnan_count);
  EXPECT_EQ(a.old_point_dropped, b.old_point_dropped);
  EXPECT_EQ(a.has_old_points, b.has_old_points);
  EXPECT_EQ(a.spacing.mode, b.spacing.mode);
}

// Points of one series: runs of tags, usually ordered as the cache keeps them, sometimes not.
std::vector<Point> random_points(std::mt19937_64& rng) {
  static const char* const tags[] = {"", "a", "b", "c"};
  std::vector<Point> out;
  const int runs = static_cast<int>(rng() % 5);
  const bool ordered = rng() % 3 != 0;
  for (int r = 0; r < runs; ++r) {
    const std::string tag = ordered ? tags[r] : tags[rng() % 4];
    const int n = static_cast<int>(rng() % 12);
    std::int64_t step = static_cast<std::int64_t>(rng() % 10) - 4;
    std::int64_t ts = static_cast<std::int64_t>(rng() % 50) - 20;
    const bool time_ordered = rng() % 3 != 0;
    for (int i = 0; i < n; ++i) {
      step += 1 + static_cast<std::int64_t>(rng() % 3);
      ts = time_ordered ? ts + static_cast<std::int64_t>(rng() % 4)
                        : static_cast<std::int64_t>(rng() % 60) - 20;
      Point p;
      p.tag = tag;
      p.step = step;
      p.timestamp_ms = ts;
      p.inserted_ms = 100 + static_cast<std::int64_t>(rng() % 20);
      p.value = test::random_value(rng);
      p.is_value = 1;
      out.push_back(p);
    }
  }
  return out;
}

TEST(ChartPrepareOnePass, EqualsTheRowsBuiltFromCopies) {
  std::mt19937_64 rng(71);
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    nolt::ChartRequest request;
    const int series = 1 + static_cast<int>(rng() % 3);
    std::vector<std::vector<Point>> points;
    std::vector<SeriesFrontier> frontiers;
    for (int s = 0; s < series; ++s) {
      auto* ref = request.add_y_series();
      ref->set_run_id(rng() % 2 == 0 ? "r" : "q" + std::to_string(s));
      ref->set_metric_name(rng() % 2 == 0 ? "m" : "m" + std::to_string(s));
      if (rng() % 4 == 0) ref->add_tags("b");
      points.push_back(random_points(rng));
      frontiers.push_back({rng() % 4 != 0, 105 + static_cast<std::int64_t>(rng() % 10)});
    }
    request.set_use_timestamp_axis(rng() % 2 == 0);
    request.set_relative_time(rng() % 2 == 0);
    request.set_log_buckets(rng() % 3 == 0);
    if (rng() % 3 == 0) request.set_step_min(static_cast<std::int64_t>(rng() % 12) - 2);
    if (rng() % 3 == 0) request.set_step_max(static_cast<std::int64_t>(rng() % 30));
    const ChartPlan plan = build_chart_plan(request);
    ASSERT_FALSE(plan.smoothing_active);
    const std::vector<RawSeries> raw(points.begin(), points.end());
    const bool with_frontiers = rng() % 2 == 0;
    const bool as_of_frontier = with_frontiers && rng() % 3 == 0;
    const auto* f = with_frontiers ? &frontiers : nullptr;

    const auto got = prepare_chart_series(request, plan, raw, nullptr, f, as_of_frontier, nullptr);
    const auto want =
        prepare_chart_series_copying(request, plan, raw, nullptr, f, as_of_frontier, nullptr);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message, want.error().message);
      continue;
    }
    EXPECT_EQ(got->matched, want->matched);
    ASSERT_EQ(got->rows.size(), want->rows.size());
    for (std::size_t k = 0; k < got->rows.size(); ++k) {
      SCOPED_TRACE("row " + std::to_string(k));
      expect_same_row(got->rows[k], want->rows[k]);
    }
  }
}

}  // namespace
}  // namespace nolt_server::chart
