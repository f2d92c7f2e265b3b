// Local-mode authentication: the two bearer secret files the supervisor writes, the start-up
// check that their tokens differ, and the token checks on gRPC metadata ("authorization") and
// on the HTTP Authorization header.
//
// A token is the canonical unpadded base64url encoding of 32 bytes (43 characters). A request
// passes only with exactly one authorization value of the form "Bearer " + token, compared in
// constant time; no trimming, no case folding. Nothing about a refused value is ever shown.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/fields.hpp>

#include "common/core/constant_time.h"
#include "common/core/error.h"
#include "common/grpc/metadata.h"
#include "common/grpc/router.h"
#include "nolt-server/src/http_transport/message.h"
#include "nolt-server/src/local/activity.h"

namespace nolt_server::local {

// An immutable token shared by every connection for the life of the process.
using BearerToken = std::shared_ptr<const std::string>;

inline constexpr size_t kServerSecretLimit = 16384;
inline constexpr size_t kLifecycleSecretLimit = 4096;

nolt::Result<BearerToken> read_server_bearer(const std::string& path);
nolt::Result<BearerToken> read_lifecycle_bearer(const std::string& path);

struct BearerPair {
  BearerToken server;
  BearerToken lifecycle;
};
nolt::Result<BearerPair> bearers_distinct(BearerToken server, BearerToken lifecycle);

using nolt::constant_time_equal;

// The rule shared by both checks, given every value the request carries under the name.
bool check_bearer_values(std::span<const std::string_view> values, std::string_view token);

bool check_bearer_header(const boost::beast::http::fields& headers, std::string_view token);
bool check_bearer_metadata(const nolt::grpc::Metadata& metadata, std::string_view token);

// The native gRPC listener's checks in local mode: nolt.Nolt behind the server token (status 16
// "authentication required"), nolt.local.v1.LocalRuntimeControl behind the lifecycle token
// (status 16 "lifecycle authentication required"). A refused call reaches no method.
nolt::grpc::Interceptor require_server_bearer(BearerToken token);
nolt::grpc::Interceptor require_lifecycle_bearer(BearerToken token);

// A secret file as the server reads it: {"format_version": 1, "<bearer_field>": "..."} with
// exactly those two fields, or the same two values as a two-element array.
struct SecretFile {
  uint32_t format_version = 0;
  std::string bearer;
};
nolt::Result<SecretFile> parse_secret_file(std::string_view text, std::string_view bearer_field);

bool is_bearer_token(std::string_view text);

// HTTP middleware of the upload socket: any Origin header is refused (403 "browser Origin is not
// allowed"), then a request without the server bearer (401 "authentication required"); both
// refusals are "private, no-store". An accepted request counts as in-flight work until its
// answer exists.
http_transport::Layer local_auth(BearerToken server_bearer, ActivityTrackerRef tracker);

}  // namespace nolt_server::local
