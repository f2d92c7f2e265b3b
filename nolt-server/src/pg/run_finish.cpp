#include "nolt-server/src/pg/run_finish.h"

#include "common/core/error.h"
#include "nolt-server/src/pg/version_statements.h"

namespace nolt_server::pg {

using nolt::Result;

namespace {

constexpr std::string_view kFinishRun = R"(UPDATE runs
SET exit_code = $3,
terminated_at = COALESCE(to_timestamp($5::BIGINT / 1000.0),
runs.terminated_at, clock_timestamp()),
last_ingested_at = GREATEST(
last_ingested_at,
to_timestamp($4::BIGINT / 1000.0)
),
version = version + 1
WHERE project_id = $1 AND run_id = $2 AND deleted_at IS NULL
RETURNING version, run_name)";

}  // namespace

asio::awaitable<Result<std::optional<FinishedRun>>> finish_run(
    Pool& pool, const RunKey& key, int32_t exit_code, std::optional<int64_t> last_ingested_at_ms,
    std::optional<int64_t> terminated_at_ms) {
  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_LET(project, tx.query(kLockProject, Params::of(key.project_id)));
  if (project.empty()) {
    NOLT_CO_CHECK(tx.rollback());
    co_return std::nullopt;
  }

  NOLT_CO_LET(updated, tx.query(kFinishRun, Params::of(key.project_id, key.run_id, exit_code,
                                                       last_ingested_at_ms, terminated_at_ms)));
  auto row = updated.first();
  if (!row) {
    NOLT_CO_CHECK(tx.commit());  // nothing changed; releases the project lock
    co_return std::nullopt;
  }
  FinishedRun finished;
  finished.run_version = NOLT_CO_TRY(row->get<int64_t>(0));
  finished.run_name = NOLT_CO_TRY(row->get<std::string>(1));

  NOLT_CO_LET(bumped, tx.query(kBumpProject, Params::of(key.project_id)));
  auto project_row = NOLT_CO_TRY(bumped.one());
  finished.project_version = NOLT_CO_TRY(project_row.get<int64_t>(0));
  NOLT_CO_CHECK(tx.commit());
  co_return finished;
}

}  // namespace nolt_server::pg
