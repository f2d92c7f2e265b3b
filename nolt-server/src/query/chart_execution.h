// execute_chart_query: one admitted chart with its series read becomes a full, delta or unchanged
// answer. It plans the chart, checks what the client says it holds (lineage keys, held-series
// count, pinned spacings), prepares and assembles the rows, finds the column a delta can start
// from and, for audited charts, rebuilds the client's copy and checks the delta against it. Any
// cache state, however malformed, foreign or stale, gets a correct full answer; the only errors
// are the preparation's refusals and an answer the codec cannot encode (INTERNAL).
//
// Synchronous CPU work on the chart's task; nothing survives the call but vadr2_chart_delta_total.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/core/status.h"
#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/chart/prepare.h"
#include "nolt-server/src/query/lineage.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

using namespace std::string_view_literals;

inline constexpr std::string_view kSmoothingVersionKey = "\0nolt:smoothing-version"sv;
inline constexpr std::string_view kSmoothingSeriesKey = "\0nolt:smoothing-series"sv;
inline constexpr std::string_view kSmoothingRowPrefix = "\0nolt:s:"sv;
inline constexpr std::int64_t kSmoothingVersion = 2;
inline constexpr std::uint32_t kHeldSeriesFromFrontiers = 4294967295u;

// The kind label of vadr2_chart_delta_total; the lineage failures keep their codes.
enum class ChartDeltaKind : std::uint8_t {
  digest_miss = 0,
  digest_rewrite = 1,
  digest_late = 2,
  state = 3,
  order = 4,
  delta,
  unchanged,
  miss,
  gated,
  audit_failed,
};
std::string_view chart_delta_kind_name(ChartDeltaKind kind);

struct ChartExecution {
  nolt::ChartResponse answer;
  std::optional<ChartDeltaKind> kind;  // none: a first request, or an empty answer
};

// series: per y series, in request order. x_values: only when an x series is in use.
nolt::StatusResult<ChartExecution> execute_chart_query(
    const nolt::ChartRequest& request, std::span<const caches::CachedSeriesPtr> series,
    const chart::XSeriesValues* x_values, bool audit,
    const LineageKey& key = process_lineage_key());

}  // namespace nolt_server::query
