/*
 * Maps each failure class to its label through one table, which also drives metric registration,
 * so the counter and the gauge share the same label set.
 */
#include "nolt-server/src/cdn_store/gcs_errors.h"

#include <array>
#include <chrono>

#include "common/core/metrics.h"

namespace nolt_server::cdn_store {
namespace {

constexpr std::string_view kGcsErrorsMetric = "vadr2_cdn_gcs_errors_total";

// Indexed by the enum's integer value, so the order must be that of GcsErrorClass; a class added
// there alone would read past the end.
constexpr std::array<std::string_view, 10> kNames = {
    "token",
    "transport",
    "http_408",
    "http_429",
    "http_5xx",
    "http_4xx",
    "precondition_no_object",
    "existence_check",
    "budget_exhausted",
    "read",
};

}  // namespace

std::string_view to_string(GcsErrorClass c) {
  return kNames[static_cast<size_t>(c)];
}

void register_gcs_error_metrics() {
  for (std::string_view name : kNames) {
    nolt::metrics::registry().counter(kGcsErrorsMetric, {{"class", name}});
  }
}

void record_gcs_error(GcsErrorClass c) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is stamped as 0.
  double seconds = std::max(0.0, std::chrono::duration<double>(since_epoch).count());
  std::string_view name = to_string(c);
  nolt::metrics::registry()
      .gauge("vadr2_cdn_gcs_last_error_unixtime_seconds", {{"class", name}})
      .set(seconds);
  nolt::metrics::registry().counter(kGcsErrorsMetric, {{"class", name}}).increment();
}

}  // namespace nolt_server::cdn_store
