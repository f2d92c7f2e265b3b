#include "nolt-server/src/notifier/watchdog_url.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace nolt_server::notifier {

namespace {

constexpr const char* kExpected = "the watchdog URL is not an http://host[:port] endpoint";

std::optional<boost::urls::url_view> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

nolt::Result<nolt::grpc::TcpEndpoint> watchdog_endpoint(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed || parsed->scheme() != "http" || parsed->host().empty() || parsed->has_query() ||
      parsed->has_fragment() || (!parsed->path().empty() && parsed->path() != "/")) {
    return nolt::fail(kExpected);
  }
  nolt::grpc::TcpEndpoint endpoint;
  // A bracketed IPv6 literal is resolved without its brackets.
  endpoint.host = parsed->host_type() == boost::urls::host_type::ipv6
                      ? std::string(parsed->encoded_host_address())
                      : std::string(parsed->host());
  endpoint.port = 80;
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return nolt::fail(kExpected);
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  return endpoint;
}

std::string redacted_watchdog_url(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return "***";
  boost::urls::url out(*parsed);
  if (out.has_userinfo()) out.set_encoded_userinfo("***");
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace nolt_server::notifier
