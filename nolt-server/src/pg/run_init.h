// Run creation and resumption, the store work of InitRun and ImportRun: in one transaction the
// project and the run are made to exist (a missing project is created, the run id is claimed in
// the global registry, a missing run gets the project's next ordinal, an active run is resumed
// by InitRun), a run in the Trash, being purged or purged is refused, and the run is issued a
// new rich writer epoch. The project version is bumped on every success, the global version
// only with a new project; after the commit the change is published on ws_push_channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/core/status.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/run_key.h"
#include "nolt-server/src/validation.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::pg {

struct RunInitOutcome {
  RunRow run;                             // as read back after the creation or resumption
  int64_t server_now_ms = 0;              // the database clock inside the transaction
  uint32_t rich_writer_epoch = 0;         // issued by this call, 1..4294967295
  std::optional<int64_t> global_version;  // only when this call created the project
  std::optional<int64_t> run_version;     // only when an existing run was resumed
  int64_t project_version = 0;            // after this call's bump
};

using RunInitResult = std::expected<RunInitOutcome, InitRunError>;

// The whole store operation of InitRun and ImportRun: validates the identity and the name
// (statuses unchanged), refuses the project id "trash", takes the run's lock in shared mode,
// runs create_or_resume_run_locked and maps its failure with init_run_error_status. The lock is
// released after the publication.
asio::awaitable<nolt::StatusResult<RunInitOutcome>> create_or_resume_run(
    Pool& pool, lifecycle::LifecycleLocks& locks, const websocket::VersionSender& push,
    const std::string& project_id, const std::string& run_id, std::string_view run_name,
    std::optional<int64_t> created_at_ms);

// The transaction and the publication. The caller has validated the identity and the name
// (`run_name` is the trimmed name) and holds the run's lock in shared mode until this returns.
// created_at_ms: ImportRun's creation time; InitRun passes none, which also resumes an active run.
asio::awaitable<RunInitResult> create_or_resume_run_locked(Pool& pool,
                                                           const websocket::VersionSender& push,
                                                           const RunKey& key,
                                                           std::string_view run_name,
                                                           std::optional<int64_t> created_at_ms);

// What a successful call publishes.
websocket::RunVersionChange run_init_version_change(const RunKey& key,
                                                    const RunInitOutcome& outcome);

}  // namespace nolt_server::pg
