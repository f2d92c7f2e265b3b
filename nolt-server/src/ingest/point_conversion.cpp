/*
 * Checks incoming identifiers and points against the storage limits and turns a point that passes
 * into a row. convert_metric_point asks point_storable first and only then lets make_metric_row
 * empty the point's strings into the row. Whole requests are judged separately, by
 * validate_batch_identity, names_storable or rich_identifiers_storable, which rest on the same NUL
 * test. Nothing is kept between calls; the only running state is the caller's `skipped` count.
 */
#include "nolt-server/src/ingest/point_conversion.h"

#include "common/core/utf8.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::ingest {

namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Call it only for a point whose payload is text: mutable_text_data() on a point holding another
// payload would switch the oneof and clear that payload. Valid text is moved out of the point;
// invalid text goes through the lossy conversion instead.
std::optional<std::string> stored_text(nolt::MetricPoint& point) {
  std::string& text = *point.mutable_text_data();
  return nolt::utf8::is_valid(text) ? std::move(text) : nolt::utf8::lossy(text);
}

}  // namespace

bool fits_without_nul(std::string_view text, std::size_t limit) {
  // The length is tested first, so an oversized string is refused without being scanned for NUL.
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
  // A bad name or timestamp is counted even when the point also has no payload, because this test
  // comes before the payload test.
  if (!fits_without_nul(point.metric_name(), kMaxMetricNameBytes) ||
      !timestamp_storable(point.timestamp_ms())) {
    ++skipped;
    return false;
  }
  return point.payload_case() != nolt::MetricPoint::PayloadCase::PAYLOAD_NOT_SET;
}

MetricRow make_metric_row(nolt::MetricPoint& point, const std::string& project_id,
                          const std::string& run_id) {
  using Payload = nolt::MetricPoint::PayloadCase;
  // Read before anything is moved out, since the branches below depend on it. A point without a
  // payload would fall into the text branch, so point_storable must have accepted the point first.
  const Payload payload = point.payload_case();
  // Built where the caller's result lives: no zeroed row, no assignment to an empty string.
  // mutable_*() of a field left at its default allocates a string only to be moved from.
  return MetricRow{
      .project_id = project_id,
      .run_id = run_id,
      .metric_name = point.metric_name().empty() ? std::string()
                                                 : std::move(*point.mutable_metric_name()),
      .tag = point.tag().empty() ? std::string() : std::move(*point.mutable_tag()),
      .step = point.step(),
      .timestamp_ms = point.timestamp_ms(),
      .value = payload == Payload::kValue ? std::optional<float>(point.value()) : std::nullopt,
      .cdn_key = payload == Payload::kCdnKey
                     ? std::optional<std::string>(std::move(*point.mutable_cdn_key()))
                     : std::nullopt,
      .text_data = payload == Payload::kValue || payload == Payload::kCdnKey
                       ? std::nullopt
                       : stored_text(point),
  };
}

std::optional<MetricRow> convert_metric_point(nolt::MetricPoint& point,
                                              const std::string& project_id,
                                              const std::string& run_id, std::uint64_t& skipped) {
  // Every path returns `out`: g++ 12 elides the copy of a named result only then.
  std::optional<MetricRow> out;
  if (point_storable(point, skipped)) out.emplace(make_metric_row(point, project_id, run_id));
  return out;
}

bool rich_identifiers_storable(std::string_view project_id, std::string_view run_id,
                               std::string_view metric_name, std::string_view tag) {
  if (project_id.size() > kMaxIdentifierBytes || run_id.size() > kMaxIdentifierBytes ||
      metric_name.size() > kMaxMetricNameBytes || tag.size() > kMaxRichTagBytes) {
    return false;
  }
  if (has_nul(project_id) || has_nul(run_id) || has_nul(metric_name) || has_nul(tag)) return false;
  // The sum cannot wrap because each length was bounded above. The separate limits do not imply
  // this one: 256 + 256 + 2048 bytes already reach 2560, which leaves room for an empty tag only.
  return project_id.size() + run_id.size() + metric_name.size() + tag.size() <=
         kMaxRichIdentifiersBytes;
}

}  // namespace nolt_server::ingest
