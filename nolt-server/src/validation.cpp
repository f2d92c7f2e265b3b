#include "nolt-server/src/validation.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/core/env.h"
#include "common/core/utf8.h"

namespace nolt_server {

using nolt::Status;
using nolt::StatusCode;

namespace {

std::unexpected<Status> invalid(std::string message) {
  return std::unexpected(Status(StatusCode::invalid_argument, std::move(message)));
}

bool is_unavailable_kind(const nolt::Error& e) {
  switch (e.kind()) {
    case nolt::ErrorKind::pool_timeout:
    case nolt::ErrorKind::pool_closed:
    case nolt::ErrorKind::io:
    case nolt::ErrorKind::network:
      return true;
    case nolt::ErrorKind::sqlstate:
      return e.code() == "57P01" || e.code() == "57P02" || e.code() == "57P03";
    default:
      return false;
  }
}

Status refused_lookup(const RunRefusedState& r) {
  if (r.state == RunTrashState::Purged || r.state == RunTrashState::Missing) {
    return Status::format(StatusCode::not_found, "run {}/{} was not found", r.project_id, r.run_id);
  }
  return Status::format(StatusCode::failed_precondition, "run {}/{} is unavailable ({})",
                        r.project_id, r.run_id, to_string(r.state));
}

}  // namespace

bool has_nul_byte(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool is_identifier_shape(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdentifierBytes && !has_nul_byte(id);
}

nolt::StatusResult<void> validate_run_key(std::string_view project_id, std::string_view run_id) {
  if (project_id.empty() || run_id.empty()) return invalid("project_id and run_id are required");
  if (project_id.size() > kMaxIdentifierBytes || has_nul_byte(project_id) ||
      run_id.size() > kMaxIdentifierBytes || has_nul_byte(run_id)) {
    return invalid(fmt::format("project_id/run_id must be at most {} bytes with no NUL bytes",
                               kMaxIdentifierBytes));
  }
  return {};
}

nolt::StatusResult<void> validate_new_run_key(std::string_view project_id,
                                              std::string_view run_id) {
  if (auto r = validate_run_key(project_id, run_id); !r) return r;
  auto dots = [](std::string_view s) { return s == "." || s == ".."; };
  if (dots(project_id) || dots(run_id)) {
    return invalid(
        "project_id and run_id cannot be '.' or '..' because browsers normalize URL path segments");
  }
  return {};
}

nolt::StatusResult<std::string> validate_run_name(std::string_view name) {
  const std::string_view trimmed = nolt::env::trim_unicode_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxRunNameBytes || has_nul_byte(trimmed)) {
    return invalid(fmt::format(
        "run_name must be 1..={} UTF-8 bytes after trimming, with no NUL bytes", kMaxRunNameBytes));
  }
  return std::string(trimmed);
}

nolt::StatusResult<void> validate_epoch_ms(std::string_view field, std::int64_t value) {
  if (value == 0 || value < kMinEpochMs || value > kMaxEpochMs) {
    return invalid(fmt::format(
        "{} must be a nonzero epoch-milliseconds timestamp inside the storable range", field));
  }
  return {};
}

nolt::StatusResult<std::vector<std::string>> validate_text_window_metrics(
    std::vector<std::string> names) {
  for (const std::string& n : names) {
    if (n.size() > kMaxMetricNameBytes || has_nul_byte(n)) {
      return invalid(fmt::format("metric names must be at most {} bytes with no NUL bytes",
                                 kMaxMetricNameBytes));
    }
  }
  // std::string orders by unsigned bytes, so this is the bytewise order of the UTF-8.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > kMaxTextWindowMetrics) {
    return invalid(fmt::format("text windows are limited to {} metrics", kMaxTextWindowMetrics));
  }
  return names;
}

std::string DetachedRefreshError::message() const {
  switch (kind) {
    case Kind::failed:
      return error.message();
    case Kind::timed_out:
      return fmt::format("detached series refresh exceeded {}s", kTimeoutSeconds);
    case Kind::ended_without_result:
      break;
  }
  return "detached series refresh ended without a result (task panic or shutdown)";
}

Status lifecycle_lookup_status(RunLookupError error) {
  if (const auto* refused = std::get_if<RunRefusedState>(&error)) return refused_lookup(*refused);
  const nolt::Error& e = std::get<nolt::Error>(error);
  // The kind survives context wrapping, so a wrapped pool time-out is still one.
  return Status::format(is_unavailable_kind(e) ? StatusCode::unavailable : StatusCode::internal,
                        "run lifecycle lookup failed: {}", e.message());
}

Status init_run_error_status(InitRunError error) {
  struct Visit {
    Status operator()(const InitRunDatabaseFailure& f) const {
      return Status::format(StatusCode::internal, "InitRun failed: {}", f.error.to_string());
    }
    Status operator()(const InitRunEpochsExhausted& f) const {
      return Status::format(StatusCode::resource_exhausted,
                            "run {}/{} exhausted its rich writer epochs", f.project_id, f.run_id);
    }
    Status operator()(const InitRunIdOwnedElsewhere& f) const {
      return Status::format(StatusCode::already_exists,
                            "run id {} already belongs to another project and cannot be "
                            "initialized in {}",
                            nolt::env::quoted(f.run_id), nolt::env::quoted(f.requested_project_id));
    }
    Status operator()(const RunRefusedState& f) const {
      return Status::format(StatusCode::failed_precondition, "run {}/{} cannot be initialized ({})",
                            f.project_id, f.run_id, to_string(f.state));
    }
  };
  return std::visit(Visit{}, error);
}

Status metric_query_error_status(DetachedRefreshError error) {
  return Status::format(error.kind == DetachedRefreshError::Kind::timed_out
                            ? StatusCode::deadline_exceeded
                            : StatusCode::internal,
                        "metric query failed: {}", error.message());
}

std::vector<std::string> restore_changed_runs(std::uint8_t outcome, std::string_view run_id) {
  if (outcome <= 1) return {std::string(run_id)};
  return {};
}

}  // namespace nolt_server
