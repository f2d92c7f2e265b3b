// The metric-registry outbox reconcile of every start: with no insert into the point tables in
// flight, copy every identity the ClickHouse outbox holds into run_metrics, in batches of 10000,
// bring every run it names whose stored points are later than the run's row up to them (the
// bookkeeping a server lost when it ended between an insert and its next bookkeeping flush),
// then empty the outbox. Any failure before the outbox is emptied leaves it whole for the next
// start; an unknown type code stops the start. Memory stays within one batch: the outbox is
// streamed.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::registry {

namespace asio = boost::asio;

// One pass over an outbox cursor into run_metrics, in batches of 10000 entries, each its own
// statement; batches registered before a failure stay. An unknown type code fails the pass.
struct OutboxCopy {
  uint64_t rows = 0;
  uint64_t skipped = 0;  // identities PostgreSQL cannot store
  uint64_t batches = 0;
  std::vector<std::string> samples;  // the first 10 skipped identities, described
  bool read_failed = false;          // the failure came from reading the cursor
};
asio::awaitable<nolt::Result<void>> copy_registry_cursor(clickhouse::RegistryCursor& cursor,
                                                         pg::Pool& pool, OutboxCopy& copy);

asio::awaitable<nolt::Result<void>> reconcile_metric_registry_outbox(
    const clickhouse::Client& client, pg::Pool& pool);

}  // namespace nolt_server::registry
