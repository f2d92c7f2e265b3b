// The chart of a full answer read in place from the cached points must be the chart assembled
// from the rows built from copies of the points, bit for bit, or the same error. Random series
// are mostly as the cache keeps them (ordered by tag, then step, contiguous steps) and sometimes
// not: gaps in the steps, a repeated step, a point of another tag, tags out of order, huge
// steps, more than 64 tags. Random plans cover the read-in-place charts and those that are not.
// Against the client's frontiers, the reading in place must give what the rows built from copies
// give: the chart, every row's facts, the delta column, the digests and the chart of the held
// points, or step aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nolt-server/src/chart/answers.h"
#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/delta_columns.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/chart/prepare_assemble.h"
#include "nolt-server/tests/chart_support/random_chart.h"
#include "nolt-server/tests/chart_support/same_chart.h"

namespace nolt_server::chart {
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

void stamp_insertions(std::mt19937_64& rng, std::vector<Point>& points);
constexpr std::int64_t kWatermark = 100;

struct RandomCase {
  nolt::ChartRequest request;
  std::vector<std::vector<Point>> points;
  std::vector<SeriesFrontier> frontiers;
};

// Random series and plans; against frontiers, with insertion times and a frontier per series,
// and fewer plans that never read in place.
RandomCase random_case(std::mt19937_64& rng, bool against_frontiers) {
  const std::uint32_t targets[] = {0, 2, 5, 10, 40, 1000};
  const std::uint64_t rare = against_frontiers ? 16 : 8;
  RandomCase c;
  const int series = 1 + static_cast<int>(rng() % 3);
  for (int s = 0; s < series; ++s) {
    auto* ref = c.request.add_y_series();
    ref->set_run_id(rng() % 2 == 0 ? "r" : "q" + std::to_string(s));
    ref->set_metric_name(rng() % 2 == 0 ? "m" : "m" + std::to_string(s));
    if (rng() % 5 == 0) ref->add_tags("b");
    if (rng() % 5 == 0) ref->add_tags("a");
    c.points.push_back(random_series(rng));
    if (!against_frontiers) continue;
    stamp_insertions(rng, c.points.back());
    c.frontiers.push_back({rng() % 5 != 0, kWatermark});
  }
  c.request.set_target_resolution(targets[rng() % 6]);
  c.request.set_log_buckets(rng() % 3 == 0);
  c.request.set_use_timestamp_axis(rng() % rare == 0);
  // The causal smoothers read in place as well, at any order and alpha (a NaN alpha smooths
  // every value to NaN); the centred ones never do.
  const nolt::SmoothingKind kinds[] = {nolt::Ema, nolt::Triangular, nolt::Gaussian};
  if (rng() % 4 == 0) {
    const double alphas[] = {0.5, 0.05, 0.999, std::numeric_limits<double>::quiet_NaN()};
    auto* smoothing = c.request.mutable_smoothing();
    smoothing->set_algorithm(kinds[rng() % (rng() % rare == 0 ? 3 : 2)]);
    smoothing->set_alpha(alphas[rng() % 4]);
    smoothing->set_poly_order(static_cast<std::uint32_t>(rng() % 4));
    smoothing->set_window_size(static_cast<std::uint32_t>(rng() % 6));
  }
  if (rng() % 4 == 0) c.request.set_step_min(static_cast<std::int64_t>(rng() % 12) - 3);
  if (rng() % 4 == 0) c.request.set_step_max(static_cast<std::int64_t>(rng() % 40));
  return c;
}

TEST(ChartPrepareAssemble, EqualsTheChartOfTheRowsBuiltFromCopies) {
  std::mt19937_64 rng(1709);
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomCase c = random_case(rng, false);
    const nolt::ChartRequest& request = c.request;
    const ChartPlan plan = build_chart_plan(request);
    const std::vector<RawSeries> raw(c.points.begin(), c.points.end());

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

// A smoothed band keeps the first of two equal zeros it meets, as the rows' walk does, however
// its extremes are gathered: -0 and +0 differ in bits.
TEST(ChartPrepareAssemble, SmoothedBandsKeepTheFirstZero) {
  // Zeros three points apart, so that gathering in lanes would meet them out of order.
  const std::vector<std::vector<float>> patterns = {{5, 5, -0.0f, 5, 5, 0.0f, 5, 5},
                                                    {5, 5, 0.0f, 5, 5, -0.0f, 5, 5},
                                                    {-5, -5, -0.0f, -5, -5, 0.0f, -5, -5},
                                                    {-5, -5, 0.0f, -5, -5, -0.0f, -5, -5}};
  for (const auto& values : patterns) {
    nolt::ChartRequest request;
    auto* ref = request.add_y_series();
    ref->set_run_id("r");
    ref->set_metric_name("m");
    request.set_target_resolution(2);
    request.mutable_smoothing()->set_algorithm(nolt::Ema);
    request.mutable_smoothing()->set_alpha(0.5);
    std::vector<Point> points;
    for (int copy = 0; copy < 8; ++copy) {
      for (const float v : values) {
        Point p;
        p.step = static_cast<std::int64_t>(points.size());
        p.inserted_ms = 1;
        p.value = v;
        p.is_value = 1;
        points.push_back(p);
      }
    }
    const ChartPlan plan = build_chart_plan(request);
    const std::vector<RawSeries> raw = {points};
    const auto got = prepare_and_assemble_chart(request, plan, raw, nullptr);
    const auto rows =
        prepare_chart_series_copying(request, plan, raw, nullptr, nullptr, false, nullptr);
    ASSERT_TRUE(got && rows);
    test::expect_same_chart(*got, assemble_chart_series(rows->rows, plan));
  }
}

// Per tag run, held points (inserted up to the watermark) and then newer ones, as appends leave
// a series; sometimes a rewrite or a late point among the held ones, or a point inserted at the
// smallest time, which only a series without frontier counts as new.
void stamp_insertions(std::mt19937_64& rng, std::vector<Point>& points) {
  for (std::size_t begin = 0; begin < points.size();) {
    std::size_t end = begin + 1;
    while (end < points.size() && points[end].tag == points[begin].tag) ++end;
    const std::size_t held = begin + rng() % (end - begin + 1);
    for (std::size_t i = begin; i < end; ++i) {
      points[i].inserted_ms = i < held ? static_cast<std::int64_t>(rng() % (kWatermark + 1))
                                       : kWatermark + 1 + static_cast<std::int64_t>(rng() % 50);
    }
    begin = end;
  }
  if (points.empty()) return;
  Point& p = points[rng() % points.size()];
  switch (rng() % 8) {
    case 0:
      p.inserted_ms = kWatermark + 7;
      break;
    case 1:
      p.inserted_ms = std::numeric_limits<std::int64_t>::min();
      break;
    default:
      break;
  }
}

void expect_same_bits(std::span<const double> a, std::span<const double> b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << i;
  }
}

void expect_same_facts(const RowFacts& a, const RowFacts& b) {
  expect_same_bits(a.x, b.x);
  EXPECT_TRUE(std::ranges::equal(a.change_marks, b.change_marks));
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.series_index, b.series_index);
  EXPECT_EQ(a.spacing.mode, b.spacing.mode);
  EXPECT_EQ(a.old_point_count, b.old_point_count);
  EXPECT_EQ(a.xnan_count, b.xnan_count);
  EXPECT_EQ(a.old_point_dropped, b.old_point_dropped);
  EXPECT_EQ(a.has_old_points, b.has_old_points);
}

TEST(ChartPrepareAssemble, AgainstFrontiersEqualsTheRowsBuiltFromCopies) {
  std::mt19937_64 rng(2113);
  int in_place = 0, deltas = 0, old_in_place = 0, stepped_aside = 0, smoothed_in_place = 0;
  int all_held = 0;
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomCase random = random_case(rng, true);
    const nolt::ChartRequest& request = random.request;
    const std::vector<SeriesFrontier>& frontiers = random.frontiers;
    const ChartPlan plan = build_chart_plan(request);
    const std::vector<RawSeries> raw(random.points.begin(), random.points.end());

    const auto got = read_chart_in_place(request, plan, raw, nullptr, frontiers);
    auto rows =
        prepare_chart_series_copying(request, plan, raw, nullptr, &frontiers, false, nullptr);
    if (!got) {
      ++stepped_aside;
      continue;
    }
    ++in_place;
    smoothed_in_place += plan.smoothing_active ? 1 : 0;
    ASSERT_TRUE(rows) << "read in place what the rows' road refuses";
    // As the execution marks them before planning a delta.
    if (plan.smoothing_active) mark_interpolation_anchors(rows->rows);
    std::optional<BucketEnvelopes> envelopes;
    const auto chart = assemble_chart_series(rows->rows, plan, envelopes);
    test::expect_same_chart(got->chart, chart);
    ASSERT_EQ(got->rows.size(), rows->rows.size());
    for (std::size_t k = 0; k < got->rows.size(); ++k) {
      SCOPED_TRACE("row " + std::to_string(k));
      expect_same_facts(got->rows[k], row_facts(rows->rows[k]));
    }
    ASSERT_EQ(got->envelopes.has_value(), envelopes.has_value());
    if (envelopes) {
      EXPECT_EQ(got->envelopes->wide, envelopes->wide);
      expect_same_bits(got->envelopes->exact_x, envelopes->exact_x);
    }

    const auto c =
        candidate_delta_column(got->rows, plan, got->envelopes ? &*got->envelopes : nullptr);
    EXPECT_EQ(c, candidate_delta_column(rows->rows, plan, envelopes ? &*envelopes : nullptr));
    const auto from_col = apply_x_gap_rule(c, got->rows, got->chart.x_values);
    EXPECT_EQ(from_col, apply_x_gap_rule(c, rows->rows, chart.x_values));
    if (from_col > 0) {
      ++deltas;
      const auto a =
          digest_chart_answer(got->chart, static_cast<std::uint32_t>(from_col), got->rows);
      const auto b = digest_chart_answer(chart, static_cast<std::uint32_t>(from_col), rows->rows);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString());
      }
    }

    const auto old_chart = got->chart_as_of_frontier();
    if (got->holds_every_point()) {
      ++all_held;
      ASSERT_TRUE(old_chart);
      test::expect_same_chart(*old_chart, got->chart);
    }
    const auto old_rows =
        prepare_chart_series_copying(request, plan, raw, nullptr, &frontiers, true, nullptr);
    if (old_chart) {
      ++old_in_place;
      ASSERT_TRUE(old_rows);
      test::expect_same_chart(*old_chart, assemble_chart_series(old_rows->rows, plan));
    }
    if (HasFailure()) break;
  }
  // Each road is taken often enough to tell.
  EXPECT_GT(in_place, 800);
  EXPECT_GT(deltas, 350);
  EXPECT_GT(old_in_place, 800);
  EXPECT_GT(stepped_aside, 2000);
  EXPECT_GT(smoothed_in_place, 150);
  EXPECT_GT(all_held, 30);
}

}  // namespace
}  // namespace nolt_server::chart
