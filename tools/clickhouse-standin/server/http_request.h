// What a ClickHouse HTTP request carries besides its body: the path, URL parameters split into
// the interface's own (query, database, default_format, query_id, user, password, param_*) and
// settings, and the credentials (X-ClickHouse-User/-Key headers, Basic authentication, or the
// user/password parameters; using two of these at once is refused, as ClickHouse does).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "tools/clickhouse-standin/sql/statement.h"

namespace clickhouse_standin {

struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};

// BAD_ARGUMENTS for a target that is not a valid origin-form URI.
Target parse_target(std::string_view target);

struct Credentials {
  std::string user = "default";
  std::string password;
};

using RequestHeader = boost::beast::http::request_header<>;

// AUTHENTICATION_FAILED when two methods are mixed or Basic credentials are malformed.
Credentials credentials_of(const RequestHeader& h, const Target& t);
// Constant-time comparison with the configured user and password.
bool credentials_match(const Credentials& given, const std::string& user,
                       const std::string& password);

struct QueryParams {
  std::optional<std::string> query;
  std::string database = "default";
  std::string default_format;
  std::string query_id;
  Settings settings;              // every other URL parameter, in order
  QueryParameters query_params;  // param_<name>
};

// NOT_IMPLEMENTED for the interface's session and compression parameters, which the stand-in
// does not offer. Settings are the engine's to judge.
QueryParams query_params_of(const RequestHeader& h, const Target& t);

std::string base64_decode(std::string_view in);  // empty on malformed input
std::string base64_encode(std::string_view in);

}  // namespace clickhouse_standin
