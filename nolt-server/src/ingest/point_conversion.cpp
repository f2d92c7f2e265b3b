#include "nolt-server/src/ingest/point_conversion.h"

#include "common/core/utf8.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::ingest {

namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

bool fits_without_nul(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !has_nul(text);
}

bool names_storable(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (name.empty() || !fits_without_nul(name, kMaxIdentifierBytes)) return false;
  }
  return true;
}

bool timestamp_storable(std::int64_t timestamp_ms) {
  // timestamp + 2e14 <= 9.2e15, rearranged so that no side can overflow.
  return timestamp_ms >= kMinEpochMs && timestamp_ms <= kMaxEpochMs;
}

nolt::StatusResult<void> validate_batch_identity(std::string_view project_id,
                                                 std::string_view run_id) {
  if (project_id == kReservedProjectId) {
    return std::unexpected(nolt::Status::format(nolt::StatusCode::invalid_argument,
                                                "project_id '{}' is reserved", kReservedProjectId));
  }
  if (!fits_without_nul(project_id, kMaxIdentifierBytes) ||
      !fits_without_nul(run_id, kMaxIdentifierBytes)) {
    return std::unexpected(nolt::Status::format(
        nolt::StatusCode::invalid_argument,
        "project_id/run_id must be at most {} bytes with no NUL bytes", kMaxIdentifierBytes));
  }
  return {};
}

bool point_storable(const nolt::MetricPoint& point, std::uint64_t& skipped) {
  if (!fits_without_nul(point.metric_name(), kMaxMetricNameBytes) ||
      !timestamp_storable(point.timestamp_ms())) {
    ++skipped;
    return false;
  }
  return point.payload_case() != nolt::MetricPoint::PayloadCase::PAYLOAD_NOT_SET;
}

void fill_metric_row(MetricRow& row, nolt::MetricPoint& point, const std::string& project_id,
                     const std::string& run_id) {
  using Payload = nolt::MetricPoint::PayloadCase;
  row.project_id = project_id;
  row.run_id = run_id;
  // mutable_*() of a field left at its default allocates a string only to be moved from.
  if (!point.metric_name().empty()) row.metric_name = std::move(*point.mutable_metric_name());
  if (!point.tag().empty()) row.tag = std::move(*point.mutable_tag());
  row.step = point.step();
  row.timestamp_ms = point.timestamp_ms();
  switch (point.payload_case()) {
    case Payload::kValue:
      row.value = point.value();
      break;
    case Payload::kCdnKey:
      row.cdn_key = std::move(*point.mutable_cdn_key());
      break;
    default: {
      std::string& text = *point.mutable_text_data();
      row.text_data = nolt::utf8::is_valid(text) ? std::move(text) : nolt::utf8::lossy(text);
      break;
    }
  }
}

std::optional<MetricRow> convert_metric_point(nolt::MetricPoint& point,
                                              const std::string& project_id,
                                              const std::string& run_id, std::uint64_t& skipped) {
  // Every path returns `out`: g++ 12 elides the copy of a named result only then.
  std::optional<MetricRow> out;
  if (point_storable(point, skipped)) fill_metric_row(out.emplace(), point, project_id, run_id);
  return out;
}

bool rich_identifiers_storable(std::string_view project_id, std::string_view run_id,
                               std::string_view metric_name, std::string_view tag) {
  if (project_id.size() > kMaxIdentifierBytes || run_id.size() > kMaxIdentifierBytes ||
      metric_name.size() > kMaxMetricNameBytes || tag.size() > kMaxRichTagBytes) {
    return false;
  }
  if (has_nul(project_id) || has_nul(run_id) || has_nul(metric_name) || has_nul(tag)) return false;
  return project_id.size() + run_id.size() + metric_name.size() + tag.size() <=
         kMaxRichIdentifiersBytes;
}

}  // namespace nolt_server::ingest
