// The whole stack brought up in order (PostgreSQL, ClickHouse, nolt-server), each proven ready
// before the next starts. A failed start stops what already runs; when that clean-up cannot be
// proven the supervisor fails closed and never returns.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/supervisor/clickhouse_start.h"
#include "local-runtime/src/supervisor/components.h"
#include "local-runtime/src/supervisor/postgres_start.h"
#include "local-runtime/src/supervisor/server_start.h"

namespace nolt_local::supervisor {

struct StackLimits {
  PostgresStartLimits postgresql;
  ClickHouseLimits clickhouse;
  ServerStartLimits server;
  std::chrono::milliseconds stop_wait{std::chrono::seconds(20)};  // each wait of a stop
  std::chrono::milliseconds shutdown_request{std::chrono::seconds(20)};
};

struct StartedStack {
  StartedComponent postgresql;
  StartedComponent clickhouse;
  StartedComponent server;
  std::string database_url;
  std::string postgresql_socket_dir;
  ClickHouseClient clickhouse_client;  // kept for SYSTEM SHUTDOWN
  std::vector<OwnedSocket> server_sockets;
  nolt::UniqueFd dashboard_listener;
  nolt::UniqueFd cdn_listener;
};

boost::asio::awaitable<nolt::Result<StartedStack>> start_stack_components(
    ComponentProcesses& processes, RuntimeContext& context, const GenerationFiles& generation,
    const StackEndpoints& endpoints, nolt::UniqueFd dashboard, nolt::UniqueFd cdn,
    StackLimits limits = {});

}  // namespace nolt_local::supervisor
