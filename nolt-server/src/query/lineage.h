// Chart lineage: the keys an answer carries per y series (an identity within this kind of chart,
// the series' watermark, and a fingerprint binding both to the cache's current copy), and the
// check of the keys a client sends back. Nothing here fails a request: malformed, foreign, stale
// or pre-restart keys only give an outcome that makes the chart answer in full.
//
// Keys begin with one zero byte: "\0nolt:lineage-version" (value 2) and
// "\0nolt:r:" + id (22 base64url chars) + ":" + fingerprint (11) + ":" + position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/map.h>

#include "nolt-server/src/caches/series_cache.h"
#include "nolt-server/src/chart/prepare.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

using namespace std::string_view_literals;

inline constexpr std::string_view kLineageVersionKey = "\0nolt:lineage-version"sv;
inline constexpr std::string_view kLineageKeyPrefix = "\0nolt:r:"sv;
inline constexpr std::int64_t kLineageVersion = 2;

// Codes as the chart execution names them; 0 to 2 are SeriesOrigin values.
enum class LineageOutcome : std::uint8_t {
  digest_miss = 0,
  digest_rewrite = 1,
  digest_late = 2,
  state = 3,
  order = 4,
  no_state = 254,
  complete = 255,
};

// The fingerprint key; one drawn at random per process, so fingerprints never survive a restart.
struct LineageKey {
  std::uint64_t k0 = 0, k1 = 0;
};
const LineageKey& process_lineage_key();

struct LineageRecord {
  std::string id;  // 22 characters
  std::int64_t watermark = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t position = 0;
};

struct LineageReading {
  std::vector<LineageRecord> records;
  LineageOutcome outcome = LineageOutcome::no_state;
  std::vector<chart::SeriesFrontier> frontiers;  // per y series, only when complete
};

using FrontierMap = google::protobuf::Map<std::string, std::int64_t>;

// The ids of the request's y series, in request order.
std::vector<std::string> lineage_series_ids(const nolt::ChartRequest& request);

std::uint64_t lineage_fingerprint(const LineageKey& key, std::uint64_t generation,
                                  std::string_view id, std::int64_t watermark,
                                  std::uint64_t position);

// lineages: per y series, in request order. frontiers: the client's map, only when it is present
// and not empty.
LineageReading read_chart_lineage(const nolt::ChartRequest& request,
                                  std::span<const caches::SeriesLineage> lineages,
                                  const FrontierMap* frontiers,
                                  const LineageKey& key = process_lineage_key());

void write_chart_lineage(nolt::ChartResponse& answer, std::span<const LineageRecord> records);

}  // namespace nolt_server::query
