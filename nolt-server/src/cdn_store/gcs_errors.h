// The bucket backend's ten error classes: each failure increments
// vadr2_cdn_gcs_errors_total{class} and stamps vadr2_cdn_gcs_last_error_unixtime_seconds{class}
// with the wall-clock time.
#pragma once

#include <string_view>

namespace nolt_server::cdn_store {

enum class GcsErrorClass {
  token,
  transport,
  http_408,
  http_429,
  http_5xx,
  http_4xx,
  precondition_no_object,
  existence_check,
  budget_exhausted,
  read,
};

std::string_view to_string(GcsErrorClass c);

// Every class's counter at 0, in registration order; the gauges appear on first use.
void register_gcs_error_metrics();
void record_gcs_error(GcsErrorClass c);

}  // namespace nolt_server::cdn_store
