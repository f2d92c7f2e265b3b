// The clients of the local nolt-server over its native gRPC Unix socket: GetActivity and
// ShutdownLocal of nolt.local.v1.LocalRuntimeControl and the readiness probe ListProjects, each on a new connection that is closed
// when the call ends, fails or is abandoned. Requests name the placeholder authority
// "[::]:50051"; no TCP connection is ever made.
//
// A gRPC status comes back as an Error of kind server whose code() is the status number and
// whose message is the status message.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/core/status.h"
#include "common/grpc/client.h"
#include "proto/nolt.pb.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_local {

inline constexpr std::string_view kGetActivityPath =
    "/nolt.local.v1.LocalRuntimeControl/GetActivity";
inline constexpr std::string_view kShutdownLocalPath =
    "/nolt.local.v1.LocalRuntimeControl/ShutdownLocal";
inline constexpr std::string_view kListProjectsPath = "/nolt.Nolt/ListProjects";
inline constexpr std::chrono::seconds kGetActivityLimit{2};
inline constexpr std::chrono::seconds kShutdownLocalLimit{20};

nolt::Error status_error(const nolt::Status& status);

boost::asio::awaitable<nolt::Result<std::shared_ptr<nolt::grpc::ClientConnection>>>
connect_native_grpc_channel(boost::asio::any_io_executor executor, std::string socket_path);

// Each bounded by `limit` around the whole call (connection included); past it the call is
// dropped and the error is "server lifecycle request timed out".
boost::asio::awaitable<nolt::Result<nolt::local::v1::GetActivityResponse>> call_get_activity(
    std::string socket_path, std::string lifecycle_bearer,
    std::chrono::nanoseconds limit = kGetActivityLimit);
boost::asio::awaitable<nolt::Result<void>> call_shutdown_local(
    std::string socket_path, std::string lifecycle_bearer,
    std::chrono::nanoseconds limit = kShutdownLocalLimit);
// An empty ListProjects with the server bearer; the answer's content is not looked at.
boost::asio::awaitable<nolt::Result<void>> call_list_projects(std::string socket_path,
                                                              std::string server_bearer,
                                                              std::chrono::nanoseconds limit);

}  // namespace nolt_local
