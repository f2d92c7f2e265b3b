// The alerts a Prometheus server reports, reshaped for the dashboard: only firing alerts whose
// labels.audience is "user", each as a ServerAlert, sorted by name and then class (no class
// first; a stable sort keeps Prometheus's order among equals). Members that are missing or not
// strings become "" (or no class); such alerts are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.h"

namespace nolt_server::alerts {

struct ServerAlert {
  std::string name;
  std::string summary;
  std::optional<std::string> alert_class;  // `class` on the wire
  std::string active_at;
  friend bool operator==(const ServerAlert&, const ServerAlert&) = default;
};

bool is_user_facing_firing_alert(const nlohmann::json& alert);
std::vector<ServerAlert> collect_server_alerts(const nlohmann::json& alerts);
// The body of GET /api/v1/alerts; fails when it is not JSON or holds no data.alerts array.
nolt::Result<std::vector<ServerAlert>> parse_prometheus_alerts(std::string_view body);

// The JSON array GET /alerts answers: members name, summary, class, active_at in that order.
std::string alerts_json(const std::vector<ServerAlert>& alerts);

}  // namespace nolt_server::alerts
