/*
 * Loads one run's snapshot from PostgreSQL under a deadline and turns it into the response. The
 * key is validated before a pool is requested, so a malformed request costs no database work.
 */
#include "nolt-server/src/query/get_run.h"

#include "common/async/deadline.h"
#include "nolt-server/src/pg/snapshots.h"
#include "nolt-server/src/query/run_status.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

boost::asio::awaitable<StatusResult<nolt::GetRunResponse>> get_run(const QueryStores& stores,
                                                                   nolt::GetRunRequest request) {
  NOLT_CO_TRY(validate_run_key(request.project_id(), request.run_id()));
  auto pool = NOLT_CO_TRY(request_pool(stores, "GetRun"));
  auto snapshot = co_await nolt::async::within_deadline(
      *stores.clock, kGetRunDeadline,
      pg::load_run_snapshot(*pool, request.project_id(), request.run_id()));
  // The result has three layers, opened in order: empty if the deadline passed, then the load's
  // own error, then an optional that is empty when the run has no row. The double dereference
  // below is valid only after the first two checks.
  if (!snapshot) co_return std::unexpected(Status(StatusCode::unavailable, "GetRun timed out"));
  if (!*snapshot) {
    co_return std::unexpected(
        Status::format(StatusCode::internal, "GetRun failed: {}", snapshot->error().to_string()));
  }
  std::optional<pg::RunSnapshot>& found = **snapshot;
  if (!found) {
    co_return std::unexpected(Status::format(StatusCode::not_found, "run {}/{} was not found",
                                             request.project_id(), request.run_id()));
  }
  nolt::GetRunResponse answer;
  // Only the run is moved out; the version and the clock are still read from the snapshot
  // afterwards.
  fill_run_record(std::move(found->run), found->server_now_ms, *answer.mutable_run());
  answer.set_global_version(static_cast<uint64_t>(found->global_version));
  answer.set_server_now_ms(found->server_now_ms);
  co_return answer;
}

}  // namespace nolt_server::query
