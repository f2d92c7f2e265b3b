// The metric-registry outbox reconcile of every start: with no insert into the point tables in
// flight, copy every identity the ClickHouse outbox holds into run_metrics, in batches of 10000,
// then empty the outbox. Any failure before the outbox is emptied leaves it whole for the next
// start; an unknown type code stops the start. Memory stays within one batch: the outbox is
// streamed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "clickhouse/client.h"
#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server {

namespace asio = boost::asio;

asio::awaitable<nolt::Result<void>> reconcile_metric_registry_outbox(
    const clickhouse::Client& client, pg::Pool& pool);

}  // namespace nolt_server
