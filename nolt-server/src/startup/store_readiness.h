// Store readiness at start-up: before any background work or listener starts, the ClickHouse
// schema is set up (retried for as long as the failure is a network failure or a time-out,
// because a freshly started ClickHouse may take a while to accept connections), the reserved
// project id "trash" must hold no points, and then PostgreSQL is opened and readied.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::startup {

namespace asio = boost::asio;

// The pause between schema attempts; tests pass one that records the delays instead.
using RetrySleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;
asio::awaitable<void> sleep_for(std::chrono::seconds delay);

// Runs the schema set-up until it succeeds: after a transient failure it warns and waits 1 s,
// then twice as long each time up to 30 s, without limit. Any other failure is final.
asio::awaitable<nolt::Result<void>> ensure_clickhouse_schema_retrying(
    const clickhouse::Client& client, RetrySleep sleep);

// The stores' part of the start, one step after another: the ClickHouse schema (retrying), no
// points under "trash", the PostgreSQL pool and schema, no metadata under "trash", the
// run_metrics foreign key, then the metric-registry outbox reconcile. Gives the pool.
asio::awaitable<nolt::Result<std::shared_ptr<pg::Pool>>> ready_stores(
    const clickhouse::Client& client, std::string_view database_url, RetrySleep sleep);

// The same with real pauses. (No default argument: g++ 12 destroys a defaulted class-type
// parameter of a coroutine twice.)
inline asio::awaitable<nolt::Result<std::shared_ptr<pg::Pool>>> ready_stores(
    const clickhouse::Client& client, std::string_view database_url) {
  return ready_stores(client, database_url, sleep_for);
}

}  // namespace nolt_server::startup
