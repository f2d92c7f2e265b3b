// Run finish, the store work of TerminateRun and FinalizeImportRun: records the exit code, the
// termination time and the latest ingest time the caller knows of, and bumps the run and
// project versions, in one transaction. The global version is not touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/run_key.h"

namespace nolt_server::pg {

struct FinishedRun {
  std::string run_name;
  int64_t run_version = 0;      // after the bump
  int64_t project_version = 0;  // after the bump
};

// Nothing when there is nothing to finish: no such project, no such run, or the run is in the
// Trash (being purged included).
//   exit_code: stored as given, also replacing an earlier one.
//   last_ingested_at_ms: raises the stored time, never lowers it.
//   terminated_at_ms: replaces the stored time; without it the stored time stays, and without
//   either the database clock is used.
asio::awaitable<nolt::Result<std::optional<FinishedRun>>> finish_run(
    Pool& pool, const RunKey& key, int32_t exit_code, std::optional<int64_t> last_ingested_at_ms,
    std::optional<int64_t> terminated_at_ms);

}  // namespace nolt_server::pg
