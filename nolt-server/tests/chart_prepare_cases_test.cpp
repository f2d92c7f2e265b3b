// Runner of the series preparation cases (tests/data/chart/prepare/*.cases). A case gives the
// request's y series, the raw points, the plan, frontiers, x-series values and pinned spacings,
// then every field of every row it expects; a field a row does not list must hold its default
// (empty, 0, false, Plain spacing), so each case checks each field.
//
//   series RUN METRIC [TAG...]        one requested y series (x_series 1: the request has one)
//   p S TAG STEP [TS [INS [VALUE]]]   a raw point of series S (TAG "-" is the empty tag); TS
//                                     defaults to STEP, INS to 0, VALUE to STEP
//   steps S TAG FROM TO [INS]         points FROM..TO with value = step = timestamp
//   tags S N STEP                     one point at STEP for each of N tags t00, t01, ...
//   frontiers W...                    the frontier list, "-" for an absent entry
//   xval RUN STEP X                   an x-series value (xmap 1 supplies an empty map)
//   pin TAG S MODE [UNIT]             a pinned spacing (pinned 1 supplies an empty list)
//   expect ... / row R FIELD ...      the answer
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/tests/chart_support/case_file.h"
#include "nolt-server/tests/chart_support/runners.h"

namespace nolt_server::chart::test {
namespace {

using nolt_server::clickhouse::VersionedRawPoint;

std::string tag_of(const std::string& t) {
  return t == "-" ? "" : t;
}

struct Inputs {
  nolt::ChartRequest request;
  std::vector<std::vector<VersionedRawPoint>> points;
  std::optional<XSeriesValues> x_values;
  std::optional<std::vector<SeriesFrontier>> frontiers;
  std::optional<std::vector<PinnedSpacing>> pinned;
};

SpacingPlan spacing_from(const std::vector<std::string>& t, std::size_t at) {
  const std::string mode = t.at(at);
  const double unit = t.size() > at + 1 ? parse_number(t[at + 1]) : 1.0;
  if (mode == "uniform") return {SpacingMode::Uniform, unit};
  if (mode == "spaced") return {SpacingMode::Spaced, unit};
  return {SpacingMode::Plain, unit};
}

Inputs inputs_of(const Case& c) {
  Inputs in;
  const auto series = [&](const std::string& s) -> std::vector<VersionedRawPoint>& {
    const auto k = std::stoul(s);
    if (in.points.size() <= k) in.points.resize(k + 1);
    return in.points[k];
  };
  for (const auto& l : c.lines) {
    const auto& t = l.tokens;
    if (l.key == "series") {
      auto* ref = in.request.add_y_series();
      ref->set_run_id(t.at(0));
      ref->set_metric_name(t.at(1));
      for (std::size_t i = 2; i < t.size(); ++i) ref->add_tags(t[i]);
    } else if (l.key == "x_series" && t.at(0) == "1") {
      in.request.mutable_x_series()->set_metric_name("x");
    } else if (l.key == "p") {
      VersionedRawPoint p;
      p.tag = tag_of(t.at(1));
      p.step = std::stoll(t.at(2));
      p.timestamp_ms = t.size() > 3 ? std::stoll(t[3]) : p.step;
      p.inserted_ms = t.size() > 4 ? std::stoll(t[4]) : 0;
      p.value = static_cast<float>(t.size() > 5 ? parse_number(t[5]) : p.step);
      p.is_value = 1;
      series(t.at(0)).push_back(p);
    } else if (l.key == "steps") {
      for (std::int64_t s = std::stoll(t.at(2)); s <= std::stoll(t.at(3)); ++s) {
        series(t.at(0)).push_back(
            {tag_of(t.at(1)), s, s, static_cast<float>(s), 1, t.size() > 4 ? std::stoll(t[4]) : 0});
      }
    } else if (l.key == "tags") {
      for (int k = 0; k < std::stoi(t.at(1)); ++k) {
        char name[12];
        std::snprintf(name, sizeof name, "t%02d", k);
        series(t.at(0)).push_back({name, std::stoll(t.at(2)), 0, 1, 1, 0});
      }
    } else if (l.key == "frontiers") {
      in.frontiers.emplace();
      for (const auto& w : t) {
        in.frontiers->push_back(w == "-" ? SeriesFrontier{} : SeriesFrontier{true, std::stoll(w)});
      }
    } else if (l.key == "xval" || (l.key == "xmap" && t.at(0) == "1")) {
      if (!in.x_values) in.x_values.emplace();
      if (l.key == "xval") (*in.x_values)[t.at(0)][std::stoll(t.at(1))] = parse_number(t.at(2));
    } else if (l.key == "pin" || (l.key == "pinned" && t.at(0) == "1")) {
      if (!in.pinned) in.pinned.emplace();
      if (l.key == "pin") {
        in.pinned->push_back({tag_of(t.at(0)), std::stoull(t.at(1)), spacing_from(t, 2)});
      }
    }
  }
  in.points.resize(std::max<std::size_t>(in.points.size(), in.request.y_series_size()));
  return in;
}

std::vector<double> bytes(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

// The engine's smoothing of points with y = x at the listed x, read at the row's emitted x: the
// row must be smoothed over exactly these points, margins included.
std::vector<double> smoothed_at(const Case& c, const std::vector<std::string>& tokens,
                                const SmoothedSeries& got) {
  const ChartPlan plan = plan_from_lines(c);
  const auto x = parse_numbers(tokens);
  const auto all = smooth_series(plan.algorithm, smoothing_params(plan), got.spacing, x, x);
  EXPECT_TRUE(all.has_value());
  if (!all) return {};
  std::vector<double> out;
  for (double v : got.x) {
    const auto at = std::find(x.begin(), x.end(), v);
    out.push_back(at == x.end() ? -1 : (*all)[static_cast<std::size_t>(at - x.begin())]);
  }
  return out;
}

// The expected rows: every field at its default unless the case lists it.
void expect_row(const Case& c, std::size_t r, const SmoothedSeries& got) {
  std::map<std::string, std::vector<std::string>> want;
  for (const auto& l : c.lines) {
    if (l.key != "row" || std::stoul(l.tokens.at(0)) != r) continue;
    want[l.tokens.at(1)] = std::vector<std::string>(l.tokens.begin() + 2, l.tokens.end());
  }
  const auto numbers = [&](const std::string& f) {
    return want.contains(f) ? parse_numbers(want[f]) : std::vector<double>{};
  };
  const auto text = [&](const std::string& f, const std::string& fallback) {
    return want.contains(f) && !want[f].empty() ? tag_of(want[f][0]) : fallback;
  };
  const auto number = [&](const std::string& f) {
    return want.contains(f) ? parse_number(want[f].at(0)) : 0.0;
  };
  const std::string what = "row " + std::to_string(r) + " ";
  const SpacingPlan spacing =
      want.contains("spacing") ? spacing_from(want["spacing"], 0) : SpacingPlan{};
  EXPECT_EQ(got.spacing.mode, spacing.mode) << what << "spacing";
  if (spacing.mode == SpacingMode::Spaced) {
    expect_values({got.spacing.unit}, {spacing.unit}, 0, what + "unit");
  }
  EXPECT_EQ(got.tag, text("tag", "")) << what << "tag";
  EXPECT_EQ(got.series_index, number("series_index")) << what << "series_index";
  EXPECT_EQ(got.label, text("label", "")) << what << "label";
  EXPECT_EQ(got.run_id, text("run_id", "r")) << what << "run_id";
  expect_values(got.x, numbers("x"), 0, what + "x");
  expect_values(
      got.values,
      want.contains("smooth_over") ? smoothed_at(c, want["smooth_over"], got) : numbers("values"),
      0, what + "values");
  expect_values(got.raw_values, numbers("raw_values"), 0, what + "raw_values");
  expect_values(bytes(got.kinds), numbers("kinds"), 0, what + "kinds");
  expect_values(got.x_gap_positions, numbers("x_gap_positions"), 0, what + "x_gap_positions");
  expect_values(bytes(got.change_marks), numbers("change_marks"), 0, what + "change_marks");
  EXPECT_EQ(got.old_point_count, number("old_point_count")) << what << "old_point_count";
  EXPECT_EQ(got.xnan_count, number("xnan_count")) << what << "xnan_count";
  EXPECT_EQ(got.old_point_dropped, number("old_point_dropped") != 0) << what << "dropped";
  EXPECT_EQ(got.has_old_points, number("has_old_points") != 0) << what << "has_old_points";
}

class PrepareCase : public ::testing::TestWithParam<Case> {};

TEST_P(PrepareCase, Holds) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.file);
  const Inputs in = inputs_of(c);
  const ChartPlan plan = plan_from_lines(c);
  std::vector<RawSeries> raw(in.points.begin(), in.points.end());
  const auto got =
      prepare_chart_series(in.request, plan, raw, in.x_values ? &*in.x_values : nullptr,
                           in.frontiers ? &*in.frontiers : nullptr, c.number("as_of_frontier") != 0,
                           in.pinned ? &*in.pinned : nullptr);
  if (const CaseLine* e = c.find("error")) {
    ASSERT_FALSE(got.has_value());
    std::string message;
    for (const auto& w : e->tokens) message += (message.empty() ? "" : " ") + w;
    EXPECT_EQ(got.error().code, nolt::StatusCode::invalid_argument);
    EXPECT_EQ(got.error().message, message);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->matched, c.number("matched", 1) != 0);
  ASSERT_EQ(got->rows.size(), c.number("rows")) << "row count";
  if (c.number("only_count") == 0) {
    for (std::size_t r = 0; r < got->rows.size(); ++r) expect_row(c, r, got->rows[r]);
  }

  if (!c.has("old_x")) return;
  const auto old = x_values_as_of_frontier(got->rows);
  for (const auto& l : c.lines) {
    if (l.key != "old_x") continue;
    const auto r = std::stoul(l.tokens.at(0));
    ASSERT_LT(r, old.size());
    EXPECT_EQ(old[r].borrowed(), l.tokens.at(1) == "borrowed") << "old_x " << r;
    const std::vector<std::string> rest(l.tokens.begin() + 2, l.tokens.end());
    const auto v = old[r].values();
    expect_values({v.begin(), v.end()}, parse_numbers(rest), 0, "old_x");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PrepareCase,
                         ::testing::ValuesIn(read_case_files(NOLT_CHART_CASES_DIR "/prepare")),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nolt_server::chart::test
