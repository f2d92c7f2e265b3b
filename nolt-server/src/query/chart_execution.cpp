/*
 * Answers one chart request with as little as the client's cached copy allows. The lineage reading
 * says whether the client's frontiers still describe the cached series. The rows are then read in
 * place or prepared against those frontiers, and the held rows and their spacings are compared
 * with what the client reports. The decision travels in from_col, the first column to send: zero
 * leads to the full answer, and a closed gate or a failed audit leaves or puts it there. Both
 * kinds of answer carry fresh frontiers, which the client's next request sends back.
 */
#include "nolt-server/src/query/chart_execution.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <string>

#include "common/core/enum_names.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/chart/answers.h"
#include "nolt-server/src/chart/assemble.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/delta_columns.h"
#include "nolt-server/src/chart/prepare_assemble.h"
#include "nolt-server/src/chart/row_buffers.h"

namespace nolt_server::query {

using chart::row_is_held;
using chart::RowFacts;
using chart::SpacingMode;
using chart::SpacingPlan;
using nolt::Status;
using nolt::StatusCode;

namespace {

constexpr std::string_view kTarget = "nolt_server::query";
// The bit patterns of the positive normal finite doubles.
constexpr std::int64_t kSmallestNormalBits = 4503599627370496;
// Both bounds are inclusive. The next integer up is the pattern of infinity, and the NaNs follow
// it.
constexpr std::int64_t kLargestFiniteBits = 9218868437227405311;

// An absent key gives nullopt and not 0, because 0 is a meaningful stored value: it stands for
// plain spacing.
std::optional<std::int64_t> frontier(const FrontierMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The number counts all rows when an answer is written but only held rows when the client's map is
// read back. The two agree only if the n-th held row is the n-th row of the answer the client
// keeps.
std::string row_spacing_key(std::size_t row) {
  return std::string(kSmoothingRowPrefix) + std::to_string(row);
}

// Packs mode and unit into the one integer a frontier can carry. A spaced unit of 1.0 becomes
// 4607182418800017408. The values 0 and 1 are free to name the other modes because, read as
// doubles, they are zero and the smallest subnormal, which spacing_of_value does not accept as
// units.
std::int64_t spacing_value(const SpacingPlan& s) {
  switch (s.mode) {
    case SpacingMode::Plain:
      return 0;
    case SpacingMode::Uniform:
      return 1;
    case SpacingMode::Spaced:
      return std::bit_cast<std::int64_t>(s.unit);
  }
  return 0;
}

// The inverse of spacing_value for whatever number a client sends. Negative values, the subnormal
// patterns from 2 up, infinity and NaN give nullopt, which makes pinned_spacings_match fail and
// the chart go out in full.
std::optional<SpacingPlan> spacing_of_value(std::int64_t v) {
  if (v == 0) return SpacingPlan{SpacingMode::Plain};
  if (v == 1) return SpacingPlan{SpacingMode::Uniform};
  if (v >= kSmallestNormalBits && v <= kLargestFiniteBits) {
    return SpacingPlan{SpacingMode::Spaced, std::bit_cast<double>(v)};
  }
  return std::nullopt;
}

// Units are compared bit for bit, since points smoothed with a slightly different unit would not
// continue the client's row. The unit carries no meaning outside the spaced mode and is ignored
// there.
bool same_spacing(const SpacingPlan& a, const SpacingPlan& b) {
  if (a.mode != b.mode) return false;
  return a.mode != SpacingMode::Spaced ||
         std::bit_cast<std::uint64_t>(a.unit) == std::bit_cast<std::uint64_t>(b.unit);
}

// The client's smoothing frontiers name smoothing-version 2 and `held_rows` series.
bool smoothing_count_matches(const FrontierMap& map, std::size_t held_rows) {
  const auto version = frontier(map, kSmoothingVersionKey);
  const auto count = frontier(map, kSmoothingSeriesKey);
  // An absent version compares unequal to the constant. The sign is tested before the cast because
  // a count of -1 would otherwise turn into a huge unsigned number.
  return version == kSmoothingVersion && count && *count >= 0 &&
         static_cast<std::uint64_t>(*count) == held_rows;
}

// The client states how many rows it holds either directly or through the marker value that refers
// to its smoothing frontiers. The marker counts only for plans that pin spacings, as other answers
// carry no such frontiers. A differing count closes the delta, because its rows would not line up
// with the client's.
bool held_count_matches(const nolt::ChartRequest& request, const chart::ChartPlan& plan,
                        std::size_t held_rows) {
  if (!request.has_cache_state() || !request.cache_state().has_held_series()) return false;
  const auto& state = request.cache_state();
  if (state.held_series() == kHeldSeriesFromFrontiers) {
    return plan.pins_spacing && !state.frontiers().empty() &&
           smoothing_count_matches(state.frontiers(), held_rows);
  }
  return state.held_series() == held_rows;
}

// Every held row smooths with the spacing the client's answer was smoothed with.
bool pinned_spacings_match(const nolt::ChartRequest& request, std::span<const RowFacts> rows,
                           std::size_t held_rows) {
  if (!request.has_cache_state() || request.cache_state().frontiers().empty()) return false;
  const auto& map = request.cache_state().frontiers();
  if (!smoothing_count_matches(map, held_rows)) return false;
  std::size_t k = 0;
  for (const auto& row : rows) {
    // The counter moves on held rows only, so a new row between two held ones does not shift the
    // keys: held, new, held reads keys 0 and 1.
    if (!row_is_held(row)) continue;
    const auto value = frontier(map, row_spacing_key(k++));
    const auto spacing = value ? spacing_of_value(*value) : std::nullopt;
    if (!spacing || !same_spacing(*spacing, row.spacing)) return false;
  }
  return k == held_rows;
}

// Relative time shifts every point by the run's first timestamp; a late point that lands before
// a held one would move the whole row.
bool no_earlier_late_timestamps(const chart::ChartPlan& plan,
                                std::span<const caches::CachedSeriesPtr> series,
                                const std::vector<chart::SeriesFrontier>& frontiers) {
  for (std::size_t j = 0; j < series.size() && j < frontiers.size(); ++j) {
    if (!frontiers[j].present) continue;
    const std::int64_t w = frontiers[j].watermark;
    const std::string* tag = nullptr;
    std::int64_t held_max = std::numeric_limits<std::int64_t>::min();
    bool any_held = false;
    for (const auto& p : series[j]->points) {
      // Points outside the plan's read range are left out of the comparison.
      if (p.step < plan.read_step_min || p.step > plan.read_step_max) continue;
      // Each tag is a run of points of its own, so the running maximum starts afresh when the tag
      // changes. This relies on the points of one tag lying next to each other.
      if (!tag || *tag != p.tag) {
        tag = &p.tag;
        any_held = false;
        held_max = std::numeric_limits<std::int64_t>::min();
      }
      // A point inserted at or before the watermark is one the client holds. With held timestamps
      // 100 and 200 already passed, a later insert at 150 ends the scan with false, while one at
      // 250 goes through.
      if (p.inserted_ms <= w) {
        held_max = any_held ? std::max(held_max, p.timestamp_ms) : p.timestamp_ms;
        any_held = true;
      } else if (any_held && p.timestamp_ms < held_max) {
        return false;
      }
    }
  }
  return true;
}

// Records every row and not just the held ones, because the client holds them all once it has this
// answer. The count written here is what smoothing_count_matches compares with the held rows of
// the next request.
void write_smoothing_frontiers(nolt::ChartResponse& answer, std::span<const RowFacts> rows) {
  auto& map = *answer.mutable_frontiers();
  map[std::string(kSmoothingVersionKey)] = kSmoothingVersion;
  map[std::string(kSmoothingSeriesKey)] = static_cast<std::int64_t>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    map[row_spacing_key(i)] = spacing_value(rows[i].spacing);
}

Status codec_failure(const nolt::Error& e) {
  return Status::format(StatusCode::internal, "QueryChart failed: {}", e.to_string());
}

// The rows' buffers serve the next chart, whichever thread runs it.
struct RowsReturned {
  // A reference and not a copy, so the guard must be declared after the rows it returns: it is
  // then destroyed first, while the vector still exists.
  std::vector<chart::SmoothedSeries>& rows;
  ~RowsReturned() { chart::chart_row_buffers().give_back(rows); }
};

void count_kind(std::optional<ChartDeltaKind> kind) {
  if (!kind) return;
  nolt::metrics::registry()
      .counter("vadr2_chart_delta_total", {{"kind", std::string(chart_delta_kind_name(*kind))}})
      .increment();
}

}  // namespace

std::string_view chart_delta_kind_name(ChartDeltaKind kind) {
  // Indexed by the enumerator's value, so the order must follow ChartDeltaKind. The assertion
  // notices a missing or extra name but not two that are swapped.
  static constexpr std::string_view kNames[] = {
      "digest_miss", "digest_rewrite", "digest_late", "state", "order",
      "delta",       "unchanged",      "miss",        "gated", "audit_failed"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(ChartDeltaKind::audit_failed) + 1);
  return nolt::enum_name(kind, kNames, "unknown");
}

nolt::StatusResult<ChartExecution> execute_chart_query(
    const nolt::ChartRequest& request, std::span<const caches::CachedSeriesPtr> series,
    const chart::XSeriesValues* x_values, bool audit, const LineageKey& key) {
  const chart::ChartPlan plan = chart::build_chart_plan(request);
  const bool usable_state = request.has_cache_state() && !request.cache_state().frontiers().empty();

  std::vector<caches::SeriesLineage> lineages;
  std::vector<chart::RawSeries> raw;
  for (const auto& s : series) {
    lineages.push_back(s->lineage());
    raw.emplace_back(s->points);
  }
  const LineageReading lineage = read_chart_lineage(
      request, lineages, usable_state ? &request.cache_state().frontiers() : nullptr, key);
  const bool complete = lineage.outcome == LineageOutcome::complete;
  const bool failed = !complete && lineage.outcome != LineageOutcome::no_state;
  // The outcome is converted by number, so the failure values of LineageOutcome must equal the
  // first five kinds. The result means something only when `failed` is true, and it is used only
  // then.
  const auto reason = static_cast<ChartDeltaKind>(lineage.outcome);
  const ChartDeltaKind kind_if_full = failed ? reason : ChartDeltaKind::gated;
  const std::optional<ChartDeltaKind> fallback_kind = failed ? std::optional(reason) : std::nullopt;

  // Writes the lineage frontiers and counts the kind itself, so a caller must not count again.
  // Smoothing frontiers are left to the caller, which has the rows.
  const auto full_answer = [&](const chart::ComputedChart& chart,
                               std::optional<ChartDeltaKind> kind,
                               bool audit_failed) -> nolt::StatusResult<ChartExecution> {
    auto answer = chart::build_full_chart_answer(chart);
    if (!answer) return std::unexpected(codec_failure(answer.error()));
    ChartExecution out{std::move(*answer), kind};
    out.answer.set_audit_failed(audit_failed);
    write_chart_lineage(out.answer, lineage.records);
    count_kind(kind);
    return out;
  };

  // Without a complete lineage no delta is possible, and without pinned spacings no row goes
  // into the answer: the chart alone makes it, built without rows where it can be.
  if (!complete && !plan.pins_spacing) {
    auto chart = NOLT_TRY(chart::prepare_and_assemble_chart(request, plan, raw, x_values));
    if (chart.x_values.empty()) {
      count_kind(fallback_kind);
      return ChartExecution{{}, fallback_kind};
    }
    return full_answer(chart, usable_state ? std::optional(kind_if_full) : fallback_kind, false);
  }

  const auto* frontiers = complete ? &lineage.frontiers : nullptr;
  // Unsmoothed step-axis charts are read in place where the cache's order allows; the others,
  // and those whose points do not, are answered from prepared rows.
  std::optional<chart::ChartInPlace> in_place;
  if (complete) {
    in_place = chart::read_chart_in_place(request, plan, raw, x_values, lineage.frontiers);
  }
  chart::PreparedSeries prepared;
  // Bound to the vector inside `prepared`, which is still empty here. The move assignment below
  // fills that same object, so the guard also covers an early return after it.
  const RowsReturned rows_returned{prepared.rows};
  std::optional<chart::BucketEnvelopes> envelopes;
  chart::ComputedChart chart;
  std::vector<RowFacts> rows;
  if (in_place) {
    // Only these three members are taken out. in_place itself stays engaged: it tells the later
    // steps which path was used, and the audit asks it for the chart as of the frontier.
    chart = std::move(in_place->chart);
    envelopes = std::move(in_place->envelopes);
    rows = std::move(in_place->rows);
  } else {
    auto built = NOLT_TRY(
        chart::prepare_chart_series(request, plan, raw, x_values, frontiers, false, nullptr));
    prepared = std::move(built);
    // The facts look into prepared.rows, so those rows must stay where they are for as long as
    // `rows` is used.
    rows = chart::row_facts(prepared.rows);
  }
  // Also true when there are no rows at all. The empty answer carries no frontiers, so the client
  // has nothing to extend next time.
  if (std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.x.empty(); })) {
    count_kind(fallback_kind);
    return ChartExecution{{}, fallback_kind};
  }
  if (!in_place) chart = chart::assemble_chart_series(prepared.rows, plan, envelopes);
  const std::uint64_t ncols = chart.x_values.size();
  const std::size_t held_rows = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return row_is_held(r); }));

  std::optional<ChartDeltaKind> kind;
  std::uint64_t from_col = 0;
  bool audit_failed = false;
  // All of these must hold before a delta is considered. With relative time, a step bound on
  // either side closes the gate by itself, as does a late point that could move the row's origin.
  const bool open =
      complete &&
      (!plan.relative_time || (!request.has_step_min() && !request.has_step_max() &&
                               no_earlier_late_timestamps(plan, series, lineage.frontiers))) &&
      held_count_matches(request, plan, held_rows) &&
      (!plan.pins_spacing || pinned_spacings_match(request, rows, held_rows));
  if (!open) {
    kind = usable_state ? std::optional(kind_if_full) : fallback_kind;
  } else {
    // The facts view the rows' marks: the anchors show through them.
    if (plan.smoothing_active) chart::mark_interpolation_anchors(prepared.rows);
    // The gap rule may move the candidate further to the left. If it ends at column 0 there is
    // nothing the client could keep, and the chart counts as a miss.
    from_col = chart::apply_x_gap_rule(
        chart::candidate_delta_column(rows, plan, envelopes ? &*envelopes : nullptr), rows,
        chart.x_values);
    if (from_col == 0) kind = ChartDeltaKind::miss;
  }

  if (from_col > 0 && audit) {
    std::optional<chart::ComputedChart> old_chart;
    if (in_place) {
      // Reading the held points again would repeat the reading that made `chart`.
      old_chart = in_place->holds_every_point() ? std::optional(chart)
                                                : in_place->chart_as_of_frontier();
    }
    chart::PreparedSeries old_rows;
    const RowsReturned old_rows_returned{old_rows.rows};
    if (!old_chart) {
      std::vector<chart::PinnedSpacing> pinned;
      // The spacings of the current rows serve as pins for the rebuilt copy. That is sound because
      // pinned_spacings_match has already shown them equal to those the client's answer was
      // smoothed with.
      for (const auto& r : rows) {
        if (row_is_held(r)) pinned.push_back({std::string(r.tag), r.series_index, r.spacing});
      }
      auto built = NOLT_TRY(chart::prepare_chart_series(
          request, plan, raw, x_values, frontiers, true, plan.pins_spacing ? &pinned : nullptr));
      old_rows = std::move(built);
      if (old_rows.matched) old_chart = chart::assemble_chart_series(old_rows.rows, plan);
    }
    // Having no copy to compare with is not a failed audit: the chart goes out in full as gated,
    // and the audit flag stays false.
    if (!old_chart) {
      kind = ChartDeltaKind::gated;
      from_col = 0;
    } else if (!chart::compare_chart_answers(*old_chart, chart, from_col, rows)) {
      NOLT_LOG(error, kTarget, "chart delta audit failed; answering in full",
               {"from_col", from_col});
      // The full answer replaces the client's copy, so a delta that disagrees with it is not sent.
      // The flag tells the client that this happened.
      kind = ChartDeltaKind::audit_failed;
      audit_failed = true;
      from_col = 0;
    }
  }

  ChartExecution out;
  if (from_col > 0) {
    const bool all_held = held_rows == rows.size();
    // Unchanged needs both conditions. With 50 columns, from_col 50 means that no column is new,
    // but a row the client does not hold yet still has to be sent, which makes it a delta.
    kind = from_col == ncols && all_held ? ChartDeltaKind::unchanged : ChartDeltaKind::delta;
    auto answer = chart::digest_chart_answer(chart, static_cast<std::uint32_t>(from_col), rows);
    if (!answer) return std::unexpected(codec_failure(answer.error()));
    out.answer = std::move(*answer);
  } else {
    // full_answer has already counted the kind, so this branch returns before the count at the
    // end.
    auto full = full_answer(chart, kind, audit_failed);
    if (full && plan.pins_spacing) write_smoothing_frontiers(full->answer, rows);
    return full;
  }
  write_chart_lineage(out.answer, lineage.records);
  if (plan.pins_spacing) write_smoothing_frontiers(out.answer, rows);
  out.kind = kind;
  count_kind(kind);
  return out;
}

}  // namespace nolt_server::query
