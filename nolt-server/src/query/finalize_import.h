// FinalizeImportRun: closes a run the bulk import lane wrote. Under the run's exclusive lock it
// registers the run's metrics from the ClickHouse outbox into run_metrics (streamed, batches of
// 10000), drops the run from the read caches, records its end with the caller's termination
// time and publishes the versions with the run in metrics_changed_runs. The outbox is only read.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

boost::asio::awaitable<nolt::StatusResult<nolt::Empty>> finalize_import_run(
    const QueryStores& stores, nolt::FinalizeImportRunRequest request);

}  // namespace nolt_server::query
