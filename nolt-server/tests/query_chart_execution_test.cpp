// The answers of execute_chart_query for the cache states a client can send: which form, which
// kind is counted, which frontiers come back.
#include "nolt-server/src/query/chart_execution.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nolt_server::query {
namespace {

using nolt_server::clickhouse::VersionedRawPoint;
using Points = std::vector<VersionedRawPoint>;

const LineageKey kKey{5, 6};

Points steps(std::int64_t from, std::int64_t to, std::int64_t inserted_ms) {
  Points out;
  for (std::int64_t s = from; s < to; ++s) {
    out.push_back({.tag = "",
                   .step = s,
                   .timestamp_ms = 1000 + 10 * s,
                   .value = static_cast<float>(s % 7),
                   .is_value = 1,
                   .inserted_ms = inserted_ms});
  }
  return out;
}

caches::CachedSeriesPtr cached(Points points, std::uint64_t version = 1) {
  auto s = std::make_shared<caches::CachedSeries>();
  for (const auto& p : points) {
    s->newest_inserted_ms = std::max(s->newest_inserted_ms.value_or(p.inserted_ms), p.inserted_ms);
  }
  s->points = std::move(points);
  s->version = version;
  return s;
}

nolt::ChartRequest loss_chart() {
  nolt::ChartRequest r;
  r.set_target_resolution(1000);
  auto* ref = r.add_y_series();
  ref->set_project_id("p");
  ref->set_run_id("r");
  ref->set_metric_name("loss");
  return r;
}

std::uint64_t counted(std::string_view kind) {
  return nolt::metrics::registry()
      .counter("vadr2_chart_delta_total", {{"kind", std::string(kind)}})
      .value();
}

struct Outcome {
  ChartExecution answer;
  std::string kind;
};

// The first answer for `before`, then the request again with that answer's state (as edited)
// over `after`.
Outcome second_answer(nolt::ChartRequest request, const Points& before, const Points& after,
                      const std::function<void(nolt::ChartCacheState&)>& edit, bool audit = true,
                      std::uint64_t after_version = 1) {
  const std::vector<caches::CachedSeriesPtr> first_series{cached(before)};
  auto first = execute_chart_query(request, first_series, nullptr, false, kKey);
  EXPECT_TRUE(first);
  auto* state = request.mutable_cache_state();
  *state->mutable_frontiers() = first->answer.frontiers();
  state->set_held_series(static_cast<std::uint32_t>(first->answer.series_size()));
  edit(*state);
  const std::vector<caches::CachedSeriesPtr> series{cached(after, after_version)};
  auto next = execute_chart_query(request, series, nullptr, audit, kKey);
  EXPECT_TRUE(next);
  std::string kind = next->kind ? std::string(chart_delta_kind_name(*next->kind)) : "none";
  return {std::move(*next), kind};
}

TEST(ChartExecution, FirstRequestIsFullWithFrontiersAndUncounted) {
  const auto before = counted("delta") + counted("gated") + counted("miss");
  const std::vector<caches::CachedSeriesPtr> series{cached(steps(0, 10, 50))};
  auto first = execute_chart_query(loss_chart(), series, nullptr, true, kKey);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->kind);
  EXPECT_FALSE(first->answer.delta());
  EXPECT_EQ(first->answer.x_values_size(), 10);
  EXPECT_EQ(first->answer.frontiers().at(std::string(kLineageVersionKey)), 2);
  EXPECT_EQ(first->answer.frontiers().size(), 2u) << "no smoothing keys without smoothing";
  EXPECT_EQ(counted("delta") + counted("gated") + counted("miss"), before);
}

TEST(ChartExecution, CacheStatesGiveKinds) {
  using Edit = std::function<void(nolt::ChartCacheState&)>;
  const Edit keep = [](nolt::ChartCacheState&) {};
  auto relative = loss_chart();
  relative.set_use_timestamp_axis(true);
  relative.set_relative_time(true);
  auto relative_cut = relative;
  relative_cut.set_step_min(0);
  auto cut = loss_chart();
  cut.set_step_min(100);
  auto smoothed = loss_chart();
  smoothed.mutable_smoothing()->set_algorithm(nolt::Gaussian);
  smoothed.mutable_smoothing()->set_window_size(5);
  struct Case {
    std::string name;
    nolt::ChartRequest request;
    Points after;
    Edit edit;
    std::string kind;
    bool delta;
    std::uint32_t from_col;
    std::uint64_t after_version = 1;
  };
  const Points old = steps(0, 10, 50);
  Points appended = old;
  for (auto p : steps(10, 12, 150)) appended.push_back(p);
  Points earlier_late = steps(-1, 0, 150);
  earlier_late.insert(earlier_late.end(), old.begin(), old.end());
  const Case cases[] = {
      {"the same points", loss_chart(), old, keep, "unchanged", true, 10},
      {"appended points", loss_chart(), appended, keep, "delta", true, 10},
      {"no lineage version", loss_chart(), old,
       [](auto& s) { s.mutable_frontiers()->erase(std::string(kLineageVersionKey)); }, "state",
       false, 0},
      {"no held_series", loss_chart(), old, [](auto& s) { s.clear_held_series(); }, "gated", false,
       0},
      {"held_series one less", loss_chart(), old, [](auto& s) { s.set_held_series(0); }, "gated",
       false, 0},
      {"held_series from frontiers without smoothing", loss_chart(), old,
       [](auto& s) { s.set_held_series(kHeldSeriesFromFrontiers); }, "gated", false, 0},
      {"held_series from frontiers with smoothing", smoothed, old,
       [](auto& s) { s.set_held_series(kHeldSeriesFromFrontiers); }, "unchanged", true, 10},
      {"a smoothed chart whose spacing key is gone", smoothed, old,
       [](auto& s) { s.mutable_frontiers()->erase(std::string(kSmoothingRowPrefix) + "0"); },
       "gated", false, 0},
      {"a smoothed chart with a spacing key out of range", smoothed, old,
       [](auto& s) { (*s.mutable_frontiers())[std::string(kSmoothingRowPrefix) + "0"] = 2; },
       "gated", false, 0},
      {"relative time with step_min", relative_cut, old, keep, "gated", false, 0},
      {"relative time, unchanged", relative, old, keep, "unchanged", true, 10},
      // The new first point moves the time origin of every held one.
      {"relative time, a late point before every held one", relative, earlier_late, keep, "miss",
       false, 0},
      {"a copy filled again", loss_chart(), old, keep, "digest_miss", false, 0, 2},
      {"every point cut by the step range", cut, old, keep, "none", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t counted_before = counted(c.kind);
    auto got = second_answer(c.request, old, c.after, c.edit, true, c.after_version);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.answer.answer.delta(), c.delta);
    EXPECT_EQ(got.answer.answer.from_col(), c.from_col);
    EXPECT_FALSE(got.answer.answer.audit_failed());
    if (c.kind != "none") {
      EXPECT_EQ(counted(c.kind), counted_before + 1);
    }
    if (c.name.starts_with("every point")) {
      EXPECT_TRUE(got.answer.answer.frontiers().empty());
    }
  }
}

TEST(ChartExecution, SmoothingFrontiersDescribeEveryRow) {
  auto smoothed = loss_chart();
  smoothed.mutable_smoothing()->set_algorithm(nolt::Gaussian);
  smoothed.mutable_smoothing()->set_window_size(3);
  *smoothed.add_y_series() = smoothed.y_series(0);
  const std::vector<caches::CachedSeriesPtr> series{cached(steps(0, 5, 50)),
                                                    cached(steps(0, 5, 50))};
  auto first = execute_chart_query(smoothed, series, nullptr, false, kKey);
  ASSERT_TRUE(first);
  const auto& f = first->answer.frontiers();
  EXPECT_EQ(f.at(std::string(kSmoothingVersionKey)), 2);
  EXPECT_EQ(f.at(std::string(kSmoothingSeriesKey)), 2);
  EXPECT_TRUE(f.contains(std::string(kSmoothingRowPrefix) + "0"));
  EXPECT_TRUE(f.contains(std::string(kSmoothingRowPrefix) + "1"));
}

TEST(ChartExecution, XSeriesChartsAnswerInFullGated) {
  auto request = loss_chart();
  request.mutable_x_series()->set_metric_name("epoch");
  nolt_server::chart::XSeriesValues x;
  for (int s = 0; s < 10; ++s) x["r"][s] = s * 0.5;
  const std::vector<caches::CachedSeriesPtr> series{cached(steps(0, 10, 50))};
  auto first = execute_chart_query(request, series, &x, false, kKey);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->answer.frontiers().empty()) << "no lineage keys with an x series";
  request.mutable_cache_state()->mutable_frontiers()->insert({"anything", 1});
  request.mutable_cache_state()->set_held_series(1);
  auto next = execute_chart_query(request, series, &x, false, kKey);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->answer.delta());
  ASSERT_TRUE(next->kind);
  EXPECT_EQ(chart_delta_kind_name(*next->kind), "gated");
}

TEST(ChartExecution, PreparationRefusalFailsTheChart) {
  auto request = loss_chart();
  Points points;
  for (int t = 0; t < 65; ++t) {
    for (auto p : steps(0, 1, 50)) p.tag = "t" + std::to_string(100 + t), points.push_back(p);
  }
  const std::vector<caches::CachedSeriesPtr> series{cached(points)};
  auto r = execute_chart_query(request, series, nullptr, false, kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, nolt::StatusCode::invalid_argument);
}

}  // namespace
}  // namespace nolt_server::query
