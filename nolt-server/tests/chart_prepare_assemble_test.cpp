// The chart of a full answer read in place from the cached points must be the chart assembled
// from the rows built from copies of the points, bit for bit, or the same error. Random series
// are mostly as the cache keeps them (ordered by tag, then step, contiguous steps) and sometimes
// not: gaps in the steps, a repeated step, a point of another tag, tags out of order, huge
// steps, more than 64 tags. Random plans cover the read-in-place charts and those that are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chart/assemble.h"
#include "chart/chart_plan.h"
#include "chart/prepare.h"
#include "chart/prepare_assemble.h"
#include "chart_support/random_chart.h"
#include "chart_support/same_chart.h"

namespace nolt::chart {
namespace {

using Point = nolt_server::clickhouse::VersionedRawPoint;

// Out of the cache's order, but with every tag run's steps rising: rows keep an ascending x, as
// the assembly requires, while the in-place reading must notice and step aside.
std::vector<Point> random_series(std::mt19937_64& rng) {
  std::vector<std::string> tags = {""};
  switch (rng() % 6) {
    case 0:
      tags = {"", "a", "b"};
      break;
    case 1:
      tags = {"a", "b", "c"};
      break;
    case 2:
      tags.clear();
      for (int t = 0; t < 64 + static_cast<int>(rng() % 2); ++t) tags.push_back(std::to_string(t));
      std::sort(tags.begin(), tags.end());
      break;
    default:
      break;
  }
  const bool gappy = rng() % 5 == 0;
  const bool huge = rng() % 20 == 0;
  std::vector<std::vector<Point>> runs;
  for (const std::string& tag : tags) {
    const std::size_t n = tags.size() > 3 ? 1 + rng() % 3 : rng() % 40;
    std::int64_t step = static_cast<std::int64_t>(rng() % 12) - 4;
    if (huge) step += (std::int64_t{1} << 53) - 20;
    std::vector<Point>& run = runs.emplace_back();
    for (std::size_t i = 0; i < n; ++i) {
      Point p;
      p.tag = tag;
      p.step = step;
      p.timestamp_ms = 1000 + step * 10;
      p.inserted_ms = 50;
      p.value = test::random_value(rng);
      p.is_value = 1;
      run.push_back(p);
      step += gappy ? 1 + static_cast<std::int64_t>(rng() % 3) : 1;
    }
  }
  const std::size_t a = rng() % runs.size();
  const std::size_t b = rng() % runs.size();
  switch (rng() % 10) {
    case 0:
      std::swap(runs[a], runs[b]);  // tags out of order
      break;
    case 1:
      std::reverse(runs.begin(), runs.end());
      break;
    case 2:
      if (!runs[a].empty()) runs[a].insert(runs[a].begin(), runs[a].front());  // a repeated step
      break;
    case 3:
      if (!runs[a].empty() && !runs[b].empty()) runs[a].back().tag = runs[b].front().tag;
      break;
    default:
      break;
  }
  std::vector<Point> out;
  for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

TEST(ChartPrepareAssemble, EqualsTheChartOfTheRowsBuiltFromCopies) {
  std::mt19937_64 rng(1709);
  const std::uint32_t targets[] = {0, 2, 5, 10, 40, 1000};
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    nolt::ChartRequest request;
    const int series = 1 + static_cast<int>(rng() % 3);
    std::vector<std::vector<Point>> points;
    for (int s = 0; s < series; ++s) {
      auto* ref = request.add_y_series();
      ref->set_run_id(rng() % 2 == 0 ? "r" : "q" + std::to_string(s));
      ref->set_metric_name(rng() % 2 == 0 ? "m" : "m" + std::to_string(s));
      if (rng() % 5 == 0) ref->add_tags("b");
      if (rng() % 5 == 0) ref->add_tags("a");
      points.push_back(random_series(rng));
    }
    request.set_target_resolution(targets[rng() % 6]);
    request.set_log_buckets(rng() % 3 == 0);
    request.set_use_timestamp_axis(rng() % 8 == 0);
    if (rng() % 8 == 0) request.mutable_smoothing()->set_algorithm(nolt::Ema);
    request.mutable_smoothing()->set_alpha(0.5);
    if (rng() % 4 == 0) request.set_step_min(static_cast<std::int64_t>(rng() % 12) - 3);
    if (rng() % 4 == 0) request.set_step_max(static_cast<std::int64_t>(rng() % 40));
    const ChartPlan plan = build_chart_plan(request);
    const std::vector<RawSeries> raw(points.begin(), points.end());

    const auto got = prepare_and_assemble_chart(request, plan, raw, nullptr);
    const auto rows =
        prepare_chart_series_copying(request, plan, raw, nullptr, nullptr, false, nullptr);
    ASSERT_EQ(got.has_value(), rows.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message, rows.error().message);
      continue;
    }
    test::expect_same_chart(*got, assemble_chart_series(rows->rows, plan));
  }
}

}  // namespace
}  // namespace nolt::chart
