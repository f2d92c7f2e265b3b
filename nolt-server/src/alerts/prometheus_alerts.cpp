/*
 * Parses a Prometheus answer, keeps the alerts meant for users and writes them as JSON for the
 * dashboard. parse_prometheus_alerts locates the list, collect_server_alerts filters and reshapes
 * it, and alerts_json later serialises the result. Members are looked up through member and
 * string_member, which accept a JSON value of any type, so an unexpected shape reads as missing
 * instead of throwing.
 */
#include "nolt-server/src/alerts/prometheus_alerts.h"

#include <algorithm>

namespace nolt_server::alerts {

namespace {

using nlohmann::json;

// A string member of an object, or nothing.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reference points into the object or at a shared null, so it must not outlive the object. As
// null is not an object either, lookups can be nested without checks between them.
const json& member(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

bool is_user_facing_firing_alert(const json& alert) {
  // A missing or non-string member gives nullopt, which equals no string, so such an alert is
  // filtered out.
  return string_member(alert, "state") == "firing" &&
         string_member(member(alert, "labels"), "audience") == "user";
}

std::vector<ServerAlert> collect_server_alerts(const json& alerts) {
  std::vector<ServerAlert> out;
  for (const auto& alert : alerts) {
    if (!is_user_facing_firing_alert(alert)) continue;
    const json& labels = member(alert, "labels");
    out.push_back(
        ServerAlert{.name = string_member(labels, "alertname").value_or(""),
                    .summary = string_member(member(alert, "annotations"), "summary").value_or(""),
                    .alert_class = string_member(labels, "class"),
                    .active_at = string_member(alert, "activeAt").value_or("")});
  }
  return out;
}

nolt::Result<std::vector<ServerAlert>> parse_prometheus_alerts(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return nolt::fail(e.what());
  }
  // A document such as [] yields null at both steps and ends in the error below.
  const json& list = member(member(doc, "data"), "alerts");
  if (!list.is_array()) return nolt::fail("response has no data.alerts array");
  auto alerts = collect_server_alerts(list);
  std::stable_sort(alerts.begin(), alerts.end(), [](const ServerAlert& a, const ServerAlert& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.alert_class < b.alert_class;  // nullopt sorts first
  });
  return alerts;
}

std::string alerts_json(const std::vector<ServerAlert>& alerts) {
  // ordered_json keeps the order of insertion; plain json would sort the members and put active_at
  // first.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : alerts) {
    nlohmann::ordered_json item;
    item["name"] = a.name;
    item["summary"] = a.summary;
    item["class"] = a.alert_class ? nlohmann::ordered_json(*a.alert_class) : nullptr;
    item["active_at"] = a.active_at;
    out.push_back(std::move(item));
  }
  // With the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nolt_server::alerts
