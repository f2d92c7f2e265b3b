// The origin of a URL as the WHATWG URL Standard parses and serializes it: enough of the parser
// to tell a URL that fails to parse from one with another scheme, and to give the canonical
// serialization of an http or https origin (lower-case scheme and host, international names in
// their ASCII form, IPv4 hosts in dotted decimal, IPv6 hosts compressed in brackets, the default
// port dropped). Paths, queries, fragments and user information take no part in an origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt_server::http_transport {

struct UrlOrigin {
  std::string scheme;           // lower case
  std::string host;             // serialized; empty when the URL has none
  std::optional<uint16_t> port;  // absent when not given or the scheme's default

  // "scheme://host[:port]"; meaningful for the special schemes with a host.
  std::string serialize() const;
};

// Parses `input` as an absolute URL (there is no base); the error is the parser's reason.
nolt::Result<UrlOrigin> parse_url_origin(std::string_view input);

}  // namespace nolt_server::http_transport
