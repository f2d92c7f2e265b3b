// Which incoming identifiers and points are stored, and how a MetricPoint becomes a MetricRow.
//
// Identifier rules refuse a whole request (validate_batch_identity, rich_identifiers_storable);
// point rules never do: a point whose metric name or timestamp cannot be stored is counted in
// `skipped` and dropped, a point without a payload is dropped uncounted. Lengths are UTF-8 bytes;
// NUL is the byte 0. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/status.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "proto/nolt.pb.h"

namespace nolt_server::ingest {

using clickhouse::MetricRow;

inline constexpr std::string_view kReservedProjectId = "trash";
inline constexpr std::size_t kMaxRichTagBytes = 2560;
inline constexpr std::size_t kMaxRichIdentifiersBytes = 2560;
inline constexpr std::size_t kMaxCdnKeyBytes = 2048;

bool fits_without_nul(std::string_view text, std::size_t limit);
// Every name 1..=256 bytes without NUL; an empty list is storable.
bool names_storable(std::span<const std::string> names);
// -200000000000000 ..= 9000000000000000, tested without overflow.
bool timestamp_storable(std::int64_t timestamp_ms);

// The batch's project_id and run_id: "trash" is reserved; each at most 256 bytes without NUL.
nolt::StatusResult<void> validate_batch_identity(std::string_view project_id,
                                                 std::string_view run_id);

// Whether the point becomes a row: false for an unstorable point (counted in `skipped`) and
// for one without a payload (not counted).
bool point_storable(const nolt::MetricPoint& point, std::uint64_t& skipped);
// The row of a storable point, its strings moved out of `point`; project_id and run_id are
// copied. Invalid UTF-8 text lines are stored in their lossy form.
MetricRow make_metric_row(nolt::MetricPoint& point, const std::string& project_id,
                          const std::string& run_id);
// Both: the row of a storable point.
std::optional<MetricRow> convert_metric_point(nolt::MetricPoint& point,
                                              const std::string& project_id,
                                              const std::string& run_id, std::uint64_t& skipped);

// Whether a handled batch is worth decoding the stream's next batch into: its cleared points
// stay allocated for reuse, so a very large one is let go rather than kept for the whole stream.
inline bool worth_recycling(const nolt::MetricsBatch& batch) {
  return batch.points_size() <= 10'000;
}

// The four strings of a rich publication: 256/256/2048/2560 bytes, no NUL, 2560 together.
bool rich_identifiers_storable(std::string_view project_id, std::string_view run_id,
                               std::string_view metric_name, std::string_view tag);

}  // namespace nolt_server::ingest
