// The watchdog URL: the endpoint it names, and the form of it that may be logged.
//
// Only plain HTTP/2 endpoints "http://host[:port]" (port 80 by default, an optional "/" path) are
// accepted; userinfo is tolerated and ignored. Neither the errors nor the redacted form repeat the
// URL's userinfo or query, which may carry credentials.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.h"
#include "common/grpc/client.h"

namespace nolt_server::notifier {

nolt::Result<nolt::grpc::TcpEndpoint> watchdog_endpoint(std::string_view url);

// The URL with its userinfo as "***" and without query or fragment; "***" when it does not parse.
std::string redacted_watchdog_url(std::string_view url);

}  // namespace nolt_server::notifier
