// The run metadata schema: created and migrated by the server itself at every start, by one
// fixed list of statements that each change nothing when run again, so an empty database, one
// left by an older server and a current one all end in the same shape.
//
// Start-up calls, in order: ensure_postgres_schema, ensure_trash_project_absent,
// ensure_run_metrics_foreign_key. Each returns the first error unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::pg {

// The tables, columns, indexes, legacy backfills and the run-id ownership migration (which
// refuses a run id held by two projects, or a registry that disagrees with the runs).
asio::awaitable<nolt::Result<void>> ensure_postgres_schema(Pool& pool);

// Refuses to start while the project id "trash", reserved for the Trash route, holds metadata.
asio::awaitable<nolt::Result<void>> ensure_trash_project_absent(Pool& pool);

// Adds run_metrics_run_fk, NOT VALID (older orphan rows are tolerated), when it is missing.
asio::awaitable<nolt::Result<void>> ensure_run_metrics_foreign_key(Pool& pool);

}  // namespace nolt_server::pg
