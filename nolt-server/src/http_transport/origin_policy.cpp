/*
 * Turns a comma-separated list of browser origins into a policy and tests incoming origins against
 * it. Parsing is strict: an item is refused unless it already equals its own canonical
 * serialization, and the first bad item fails the whole list. That strictness lets the later test
 * compare bytes without parsing the incoming origin. The hosted setting and the local dashboard
 * port go through the same parser, so both policies obey the same rules.
 */
#include "nolt-server/src/http_transport/origin_policy.h"

#include <algorithm>

#include "common/core/env.h"
#include "nolt-server/src/http_transport/url_origin.h"

namespace nolt_server::http_transport {
namespace {

using nolt::Result;

constexpr std::array<std::string_view, 3> kWildcardHosts = {"localhost", "127.0.0.1", "[::1]"};

// One item of the list, trimmed and not empty.
Result<BrowserOriginPolicy::Entry> parse_item(std::string_view item) {
  const bool wildcard = item.ends_with(":*");
  std::string_view base = wildcard ? item.substr(0, item.size() - 2) : item;
  auto url = parse_url_origin(base);
  if (!url)
    return nolt::fail("invalid origin {}: {}", nolt::env::quoted(item), url.error().to_string());
  if (url->scheme != "http" && url->scheme != "https") {
    return nolt::fail("origin {} must have an http or https scheme and authority",
                      nolt::env::quoted(item));
  }
  // The star stands in for the port, so the base before it may not carry one, and the host must be
  // one of the loopback names.
  if (wildcard && (url->port || std::find(kWildcardHosts.begin(), kWildcardHosts.end(),
                                          url->host) == kWildcardHosts.end())) {
    return nolt::fail(
        "origin {}: a wildcard port is allowed only for loopback hosts ({}) and replaces the port",
        nolt::env::quoted(item), fmt::join(kWildcardHosts, ", "));
  }
  std::string canonical = url->serialize();
  // Matching is byte for byte, so an entry in another spelling would never equal what a browser
  // sends. The message puts ":*" back, so its suggestion can be used as the whole item.
  if (canonical != base) {
    return nolt::fail("origin {} is not a canonical browser origin; use {}{}",
                      nolt::env::quoted(item), canonical, wildcard ? ":*" : "");
  }
  return BrowserOriginPolicy::Entry{std::string(item), wildcard};
}

// The plain decimal form of 1 to 65535: no sign, no leading zero.
bool is_port_text(std::string_view s) {
  // The limit of five characters, all digits by the next check, keeps std::stoul from overflowing.
  // "80" passes; "0", "080" and "65536" do not.
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(s)) <= 65535;
}

}  // namespace

Result<BrowserOriginPolicy> parse_origin_policy(std::string_view text) {
  std::vector<BrowserOriginPolicy::Entry> entries;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = nolt::env::trim_unicode_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item == "*") return nolt::fail("{} must list origins, not '*'", kAllowedOriginsVar);
    // A trailing comma ends here too: the last item then starts at the end of the text and is
    // empty.
    if (item.empty()) return nolt::fail("{} contains an empty origin", kAllowedOriginsVar);
    auto entry = NOLT_TRY(parse_item(item));
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.text == entry.text; })) {
      entries.push_back(std::move(entry));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return BrowserOriginPolicy(std::move(entries));
}

Result<BrowserOriginPolicy> allowed_origins_setting() {
  std::string text =
      NOLT_TRY(nolt::env::env_string_or(std::string(kAllowedOriginsVar).c_str(), kHostedDefaultOrigins));
  return parse_origin_policy(text);
}

std::array<std::string, 2> loopback_hosts(uint16_t port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
}

std::array<std::string, 2> local_origins(const std::array<std::string, 2>& hosts) {
  return {fmt::format("http://{}", hosts[0]), fmt::format("http://{}", hosts[1])};
}

Result<BrowserOriginPolicy> local_origin_policy(uint16_t dashboard_port) {
  auto origins = local_origins(loopback_hosts(dashboard_port));
  return parse_origin_policy(fmt::format("{},{}", origins[0], origins[1]));
}

bool origin_allowed(const BrowserOriginPolicy& policy, std::string_view origin) {
  // Bytes above 126 fail whether char is signed or not: as negative values they are below 32.
  if (std::any_of(origin.begin(), origin.end(),
                  [](char c) { return c != '\t' && (c < 32 || c > 126); })) {
    return false;
  }
  for (const auto& e : policy.entries()) {
    if (!e.wildcard_port) {
      if (origin == e.text) return true;
      continue;
    }
    std::string_view prefix = std::string_view(e.text).substr(0, e.text.size() - 2);
    if (origin == prefix) return true;
    if (origin.starts_with(prefix) && origin.size() > prefix.size() && origin[prefix.size()] == ':' &&
        is_port_text(origin.substr(prefix.size() + 1))) {
      return true;
    }
  }
  return false;
}

std::string origin_policy_text(const BrowserOriginPolicy& policy) {
  std::string out;
  for (const auto& e : policy.entries()) {
    if (!out.empty()) out += ',';
    out += e.text;
  }
  return out;
}

OriginPredicate origin_predicate(OriginPolicyRef policy) {
  // The policy is dereferenced on each call, so the reference must not be null.
  return [policy = std::move(policy)](std::string_view origin) {
    return origin_allowed(*policy, origin);
  };
}

}  // namespace nolt_server::http_transport
