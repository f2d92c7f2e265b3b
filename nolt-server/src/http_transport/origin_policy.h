// The browser origin policy: the one list of origins whose cross-origin requests and websocket
// upgrades the server accepts. Built once at start-up (hosted: NOLT_ALLOWED_ORIGINS; local: the
// dashboard port) and shared read-only.
//
// An entry is an exact origin in its canonical WHATWG serialization ("http://localhost:5173"), or
// a loopback origin without a port followed by ":*", which admits that origin with any port from
// 1 to 65535 or none. Matching is byte for byte: no case folding, no trimming.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace nolt_server::http_transport {

inline constexpr std::string_view kAllowedOriginsVar = "NOLT_ALLOWED_ORIGINS";
inline constexpr std::string_view kHostedDefaultOrigins = "http://localhost:*,http://127.0.0.1:*";

class BrowserOriginPolicy {
 public:
  struct Entry {
    std::string text;  // as configured (trimmed)
    bool wildcard_port = false;
  };
  explicit BrowserOriginPolicy(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // never empty, no duplicates
};

using OriginPolicyRef = std::shared_ptr<const BrowserOriginPolicy>;

nolt::Result<BrowserOriginPolicy> parse_origin_policy(std::string_view text);

// Hosted mode: NOLT_ALLOWED_ORIGINS, or the default when it is unset or blank.
nolt::Result<BrowserOriginPolicy> allowed_origins_setting();

// "127.0.0.1:{port}" and "localhost:{port}".
std::array<std::string, 2> loopback_hosts(uint16_t port);
// "http://" before each host.
std::array<std::string, 2> local_origins(const std::array<std::string, 2>& hosts);
// Local mode: the two origins of the dashboard listener, loopback address first.
nolt::Result<BrowserOriginPolicy> local_origin_policy(uint16_t dashboard_port);

bool origin_allowed(const BrowserOriginPolicy& policy, std::string_view origin);

// The entries joined with ",".
std::string origin_policy_text(const BrowserOriginPolicy& policy);

// The allowed-origin test of the cross-origin layers; holds its own reference to the policy.
using OriginPredicate = std::function<bool(std::string_view origin)>;
OriginPredicate origin_predicate(OriginPolicyRef policy);

}  // namespace nolt_server::http_transport
