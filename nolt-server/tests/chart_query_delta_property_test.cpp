// The delta property of the chart road: whatever the chart and whatever happened to its series
// since the client's answer (appends, late points, rewrites), a delta spliced onto the client's
// full answer equals the new full answer bit for bit, its digests are those of the new chart, and
// the audit never fails on correct data. Checked at the wire form, through execute_chart_query.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/answers.h"
#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/query/chart_execution.h"
#include "nolt-server/tests/chart_support/random_chart.h"

namespace nolt_server::query {
namespace {

using nolt_server::chart::test::Points;
using nolt_server::chart::test::RandomChart;
// Late and rewritten points in change_series get an insert time 60 to 69 ms past this value.
constexpr std::int64_t kWatermark = nolt_server::chart::test::kRandomChartWatermark;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns lets a NaN equal the same NaN, which == would deny, and tells -0.0 from
// 0.0, which == would not.
std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// A chart as a client holds it: every array per column, NaN where nothing travelled.
struct ClientSeries {
  std::string label, run_id;
  std::vector<double> values, raw, band_min, band_max;
  // Pairs of column and kind, in wire order. The order counts, because the charts are compared
  // pair by pair.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> markers;
  std::uint32_t xnan_count = 0;
};
struct ClientChart {
  std::vector<double> x, xr_min, xr_max;
  std::vector<ClientSeries> series;
};

// Places `values` on the columns the runs name.
template <typename Values>
void place(std::vector<double>& out, const google::protobuf::RepeatedField<std::uint32_t>& starts,
           const google::protobuf::RepeatedField<std::uint32_t>& lens, const Values& values) {
  // k runs on across the runs, so the values are packed without gaps: starts {2, 7} with lens {3,
  // 1} put four values on columns 2, 3, 4 and 7. A failed ASSERT leaves only this function, and
  // the caller goes on.
  int k = 0;
  for (int r = 0; r < starts.size(); ++r) {
    for (std::uint32_t i = 0; i < lens[r]; ++i) {
      ASSERT_LT(starts[r] + i, out.size());
      ASSERT_LT(k, values.size());
      out[starts[r] + i] = values[k++];
    }
  }
  EXPECT_EQ(k, values.size()) << "values left over";
}

// Overlays the wire series (columns from its own start on) onto `s` of `ncols` columns.
void overlay(ClientSeries& s, const nolt::ChartSeries& wire, std::size_t ncols) {
  // Label, run id and xnan_count are replaced, not merged. A delta must therefore carry the count
  // of the whole series, not only of its new columns.
  s.label = wire.label();
  s.run_id = wire.run_id();
  s.xnan_count = wire.xnan_count();
  // For a held series only the columns past its kept part are added as NaN. What the client
  // already has in front of them stays as it is.
  for (auto* a : {&s.values, &s.raw, &s.band_min, &s.band_max}) a->resize(ncols, kNaN);
  place(s.values, wire.seg_starts(), wire.seg_lens(), wire.values());
  std::vector<double> shown(ncols, kNaN);
  place(shown, wire.seg_starts(), wire.seg_lens(), wire.values());
  // Raw values have no runs of their own: they follow the runs of the shown values, in the same
  // order. A series without raw values writes nothing here and keeps NaN, hence the check below
  // accepts either none or all of them consumed.
  int k = 0;
  for (int r = 0; r < wire.seg_starts_size(); ++r) {
    for (std::uint32_t i = 0; i < wire.seg_lens(r); ++i) {
      if (k < wire.raw_values_size()) s.raw[wire.seg_starts(r) + i] = wire.raw_values(k++);
    }
  }
  EXPECT_TRUE(wire.raw_values().empty() || k == wire.raw_values_size());
  place(s.band_min, wire.band_seg_starts(), wire.band_seg_lens(), wire.band_min());
  place(s.band_max, wire.band_seg_starts(), wire.band_seg_lens(), wire.band_max());
  // The indices count columns of the whole chart, also in a delta, so the markers can be appended
  // behind the held ones without shifting them.
  for (int i = 0; i < wire.nan_indices_size(); ++i) {
    s.markers.emplace_back(wire.nan_indices(i), wire.nan_kinds(i));
  }
}

// Needs c.x complete beforehand, since its size sets the width of both arrays. Values already held
// in front are kept.
void overlay_axis(ClientChart& c, const nolt::ChartResponse& a) {
  c.xr_min.resize(c.x.size(), kNaN);
  c.xr_max.resize(c.x.size(), kNaN);
  place(c.xr_min, a.xr_seg_starts(), a.xr_seg_lens(), a.xr_min());
  place(c.xr_max, a.xr_seg_starts(), a.xr_seg_lens(), a.xr_max());
}

// A full answer is decoded as an overlay on an empty chart, so it takes the same road as the tail
// of a delta.
ClientChart decode_full(const nolt::ChartResponse& a) {
  ClientChart c;
  c.x.assign(a.x_values().begin(), a.x_values().end());
  overlay_axis(c, a);
  for (const auto& s : a.series()) overlay(c.series.emplace_back(), s, c.x.size());
  return c;
}

// Keeps the first from_col columns of the held chart and takes all later ones from the delta. With
// 10 held columns, from_col 8 and 4 new x values the result has 12 columns, and the held columns 8
// and 9 are replaced.
ClientChart splice(const ClientChart& held, const nolt::ChartResponse& d) {
  const std::size_t from = d.from_col();
  ClientChart c;
  // ASSERT needs a void function, so this check cannot stop the splice. The std::min below keeps
  // the copy inside the held chart when it fails.
  EXPECT_LE(from, held.x.size());
  c.x.assign(held.x.begin(), held.x.begin() + std::min(from, held.x.size()));
  c.x.insert(c.x.end(), d.x_values().begin(), d.x_values().end());
  // The total less the delta's x values is the length of the kept prefix, already clamped to what
  // the client holds.
  c.xr_min.assign(held.xr_min.begin(), held.xr_min.begin() + c.x.size() - d.x_values_size());
  c.xr_max.assign(held.xr_max.begin(), held.xr_max.begin() + c.x.size() - d.x_values_size());
  overlay_axis(c, d);
  EXPECT_EQ(d.splice_from_cached_size(), d.series_size());
  for (int i = 0; i < d.series_size(); ++i) {
    ClientSeries s;
    // Names the held series that row i continues, so rows may be reordered or dropped between the
    // answers. With -1 the client has no such series: it starts empty, and overlay fills the
    // columns the delta does not name with NaN.
    const int h = d.splice_from_cached(i);
    if (h >= 0) {
      EXPECT_LT(static_cast<std::size_t>(h), held.series.size());
      s = held.series[h];
      // Cut first, so that overlay regrows the tail as NaN. Otherwise an old value would show
      // through wherever the delta has a gap.
      for (auto* a : {&s.values, &s.raw, &s.band_min, &s.band_max}) a->resize(from);
      std::erase_if(s.markers, [&](const auto& m) { return m.first >= from; });
    } else {
      EXPECT_EQ(h, -1);
    }
    overlay(s, d.series(i), c.x.size());
    c.series.push_back(std::move(s));
  }
  return c;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << what << " " << i;
}

void expect_same(const ClientChart& a, const ClientChart& b) {
  expect_same(a.x, b.x, "x");
  expect_same(a.xr_min, b.xr_min, "xr_min");
  expect_same(a.xr_max, b.xr_max, "xr_max");
  ASSERT_EQ(a.series.size(), b.series.size());
  for (std::size_t k = 0; k < a.series.size(); ++k) {
    SCOPED_TRACE("series " + std::to_string(k));
    EXPECT_EQ(a.series[k].label, b.series[k].label);
    EXPECT_EQ(a.series[k].run_id, b.series[k].run_id);
    expect_same(a.series[k].values, b.series[k].values, "values");
    expect_same(a.series[k].raw, b.series[k].raw, "raw");
    expect_same(a.series[k].band_min, b.series[k].band_min, "band_min");
    expect_same(a.series[k].band_max, b.series[k].band_max, "band_max");
    EXPECT_EQ(a.series[k].markers, b.series[k].markers);
    EXPECT_EQ(a.series[k].xnan_count, b.series[k].xnan_count);
  }
}

// Seeds the newest insert time with the first point's own, so a series without points leaves it
// unset rather than 0.
caches::CachedSeriesPtr cached(const Points& points, std::uint64_t version,
                               caches::SeriesOrigin origin) {
  auto s = std::make_shared<caches::CachedSeries>();
  s->points = points;
  for (const auto& p : points) {
    s->newest_inserted_ms = std::max(s->newest_inserted_ms.value_or(p.inserted_ms), p.inserted_ms);
  }
  s->version = version;
  s->origin = static_cast<std::uint8_t>(origin);
  return s;
}

bool point_less(const nolt_server::clickhouse::VersionedRawPoint& a,
                const nolt_server::clickhouse::VersionedRawPoint& b) {
  return std::tie(a.tag, a.step) < std::tie(b.tag, b.step);
}

enum class Change { append, late, rewrite };

// What the cache serves after the change: late points keep or renew the version (both are
// correct data), a rewrite always renews it.
struct Changed {
  // Both lists are indexed like the request's series: the first feeds the query, the second the
  // digests computed from scratch.
  std::vector<caches::CachedSeriesPtr> series;
  std::vector<Points> points;
};

// Each series starts from all its generated points under its old version, which by itself is the
// append case. A late point or a rewrite then comes on top of that, so appends occur together with
// both.
Changed change_series(std::mt19937_64& rng, const RandomChart& c,
                      const std::vector<caches::CachedSeriesPtr>& before) {
  Changed out;
  for (std::size_t j = 0; j < c.all_points.size(); ++j) {
    Points points = c.all_points[j];
    // Of eight rolls, 0 to 3 append, 4 to 6 add a late point and 7 rewrites. A series without old
    // points has no victim and is only appended to, whatever the roll.
    const std::uint64_t roll = rng() % 8;
    const Change change = roll < 4 ? Change::append : roll < 7 ? Change::late : Change::rewrite;
    caches::SeriesOrigin origin = caches::SeriesOrigin::miss;
    std::uint64_t version = before[j]->version;
    if (change != Change::append && !c.old_points[j].empty()) {
      const auto& victim = c.old_points[j][rng() % c.old_points[j].size()];
      auto p = victim;
      p.inserted_ms = kWatermark + 60 + static_cast<std::int64_t>(rng() % 10);
      p.value = nolt_server::chart::test::random_value(rng);
      if (change == Change::late) {
        // A gap the client never saw filled, or a point before every held one (on a log axis
        // with negative x: a dropped point, a new x gap on a held column).
        p.step = rng() % 3 == 0 ? c.old_points[j].front().step - 1 : victim.step + 1;
        // Timestamps stay at ten times the step, the ratio the shift in the test below keeps too.
        p.timestamp_ms = p.step * 10;
        if (std::any_of(points.begin(), points.end(),
                        [&](const auto& q) { return q.tag == p.tag && q.step == p.step; })) {
          p.step = victim.step - 1;
        }
        // The second choice of step can be taken as well. Then nothing is added, because a tag
        // must not hold a step twice, and the series remains a plain append.
        if (std::none_of(points.begin(), points.end(),
                         [&](const auto& q) { return q.tag == p.tag && q.step == p.step; })) {
          points.push_back(p);
          // The comma joins both assignments under the if, so the late origin comes only with a
          // renewed version.
          if (rng() % 2 == 0) version += 1000, origin = caches::SeriesOrigin::late;
        }
      } else {
        for (auto& q : points) {
          if (q.tag == p.tag && q.step == p.step) q = p;
        }
        // Versions start at 10 plus the series index, so adding 1000 gives one that no series had
        // before.
        version += 1000;
        origin = caches::SeriesOrigin::rewrite;
      }
      // A late point was pushed at the end and has to move to its place by tag and step.
      std::sort(points.begin(), points.end(), point_less);
    }
    out.series.push_back(cached(points, version, origin));
    out.points.push_back(std::move(points));
  }
  return out;
}

// The digests a delta must carry: those of the new chart computed from scratch.
void expect_digests(const nolt::ChartRequest& request, const std::vector<Points>& points,
                    const nolt::ChartResponse& delta) {
  const auto plan = nolt_server::chart::build_chart_plan(request);
  std::vector<nolt_server::chart::RawSeries> raw(points.begin(), points.end());
  auto rows = nolt_server::chart::prepare_chart_series(request, plan, raw, nullptr, nullptr, false,
                                                       nullptr);
  ASSERT_TRUE(rows);
  const auto chart = nolt_server::chart::assemble_chart_series(rows->rows, plan);
  // Checked for presence first, as an unset field would read as 0.
  ASSERT_TRUE(delta.has_result_x_hash());
  EXPECT_EQ(delta.result_x_hash(), nolt_server::chart::chart_x_digest(chart));
  ASSERT_EQ(delta.result_series_hashes_size(), static_cast<int>(chart.series.size()));
  for (std::size_t k = 0; k < chart.series.size(); ++k) {
    EXPECT_EQ(delta.result_series_hashes(k), nolt_server::chart::fnv1a64_words(chart.series[k]));
  }
}

// Each round takes a first answer, changes the series, and asks twice: without cache state for the
// reference, and with it for the delta. The fixed seed makes a failing round repeatable.
TEST(ChartQueryDelta, SplicedDeltaEqualsTheFullAnswer) {
  std::mt19937_64 rng(23);
  std::map<std::string, int> kinds;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RandomChart c = nolt_server::chart::test::random_chart(rng);
    // Negative x values drop points on a log axis: rows with x gaps.
    if (rng() % 3 == 0) {
      // Old and full points move by the same amount, so the old ones still match their copies in
      // the full list. A shift of 12 takes step 5 to -7 and its timestamp down by 120.
      const std::int64_t shift = 1 + static_cast<std::int64_t>(rng() % 12);
      for (auto* lists : {&c.old_points, &c.all_points}) {
        for (auto& points : *lists) {
          for (auto& p : points) p.step -= shift, p.timestamp_ms -= shift * 10;
        }
      }
    }
    std::vector<caches::CachedSeriesPtr> before;
    for (std::size_t j = 0; j < c.old_points.size(); ++j) {
      before.push_back(cached(c.old_points[j], 10 + j, caches::SeriesOrigin::miss));
    }
    auto first = execute_chart_query(c.request, before, nullptr, round % 2 == 0);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->kind) << "a first request is not counted";
    EXPECT_FALSE(first->answer.delta());

    const Changed after = change_series(rng, c, before);
    auto full = execute_chart_query(c.request, after.series, nullptr, false);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->answer.delta());

    nolt::ChartRequest next = c.request;
    auto* state = next.mutable_cache_state();
    *state->mutable_frontiers() = first->answer.frontiers();
    // The client may state how many series it holds or send the marker that leaves this to the
    // frontiers. The marker is used only if the first answer's frontiers have the smoothing series
    // key.
    const bool by_frontiers =
        rng() % 2 == 0 && first->answer.frontiers().contains(std::string(kSmoothingSeriesKey));
    state->set_held_series(by_frontiers ? kHeldSeriesFromFrontiers
                                        : static_cast<std::uint32_t>(first->answer.series_size()));
    auto answer = execute_chart_query(next, after.series, nullptr, true);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(answer->answer.audit_failed()) << "the audit failed on correct data";
    const std::string kind(answer->kind ? chart_delta_kind_name(*answer->kind) : "none");
    ++kinds[kind];
    // A protobuf map has no defined iteration order, so the frontiers are compared as a sorted
    // map.
    const auto keys = [](const nolt::ChartResponse& a) {
      return std::map<std::string, std::int64_t>(a.frontiers().begin(), a.frontiers().end());
    };
    EXPECT_EQ(keys(answer->answer), keys(full->answer));
    if (answer->answer.delta()) {
      EXPECT_TRUE(kind == "delta" || kind == "unchanged") << kind;
      expect_same(splice(decode_full(first->answer), answer->answer), decode_full(full->answer));
      expect_digests(c.request, after.points, answer->answer);
    } else {
      EXPECT_NE(kind, "delta");
      // Frontiers were compared above and are cleared from copies, since the order of map entries
      // could make equal answers serialize to different bytes.
      nolt::ChartResponse a = answer->answer, b = full->answer;
      a.clear_frontiers();
      b.clear_frontiers();
      EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString()) << "kind " << kind;
    }
    if (HasFailure()) break;
  }
  for (const auto& [k, n] : kinds) std::printf("%s: %d\n", k.c_str(), n);
  // These floors keep the test from passing on rounds that hardly ever produce a delta. A kind
  // that never occurred is inserted as 0 by the lookup and fails its floor.
  EXPECT_GT(kinds["delta"], 500) << "too few deltas to tell anything";
  EXPECT_GT(kinds["digest_rewrite"], 100);
  EXPECT_GT(kinds["unchanged"], 20);
  EXPECT_EQ(kinds["audit_failed"], 0);
}

}  // namespace
}  // namespace nolt_server::query
