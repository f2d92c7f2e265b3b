// The stack stopped through each component's own shutdown path, in the order server, ClickHouse,
// PostgreSQL, each stop run whatever the others returned, with proof that each is gone: process
// exited, group empty, pid files, sockets and endpoint absent. Never SIGKILL: the server gets
// ShutdownLocal and at most one SIGTERM to its group, ClickHouse only SYSTEM SHUTDOWN, PostgreSQL
// only a fast pg_ctl stop. Warnings go to standard error (the supervisor's log).
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "local-runtime/src/supervisor/stack_start.h"

namespace nolt_local::supervisor {

enum class Liveness { alive, gone };

nolt::Result<Liveness> check_component_alive(StartedComponent& component);
boost::asio::awaitable<nolt::Result<void>> wait_component_stopped(StartedComponent& component,
                                                                  std::chrono::milliseconds limit);
// Removes the socket only while it is the one recorded; a missing one is fine.
nolt::Result<void> remove_owned_socket(const OwnedSocket& socket);

boost::asio::awaitable<nolt::Result<void>> stop_server(StartedComponent& server,
                                                       const std::vector<OwnedSocket>& sockets,
                                                       const GenerationFiles& generation,
                                                       const StackEndpoints& endpoints,
                                                       const StackLimits& limits);
boost::asio::awaitable<nolt::Result<void>> stop_clickhouse(StartedComponent& clickhouse,
                                                           const ClickHouseClient& client,
                                                           const ManagedRoots& roots,
                                                           const StackLimits& limits);
boost::asio::awaitable<nolt::Result<void>> stop_postgresql(StartedComponent& postgresql,
                                                           const RuntimeContext& context,
                                                           const std::string& socket_dir,
                                                           const StackLimits& limits);

// Every component's error, in stop order, joined by "; ".
boost::asio::awaitable<nolt::Result<void>> stop_stack(StartedStack& stack,
                                                      const RuntimeContext& context,
                                                      const GenerationFiles& generation,
                                                      const StackEndpoints& endpoints,
                                                      const StackLimits& limits = {});

}  // namespace nolt_local::supervisor
