/*
 * Turns a ListTrash request into one of two snapshot requests, named runs or a page, then loads
 * that snapshot and copies it into the answer. Control enters at list_trash, which waits for the
 * lifecycle barrier, validates through trash_snapshot_request and reads under a deadline.
 * answer_of runs last, when both the deadline and the read have succeeded.
 */
#include "nolt-server/src/query/list_trash.h"

#include <algorithm>

#include "common/async/deadline.h"
#include "nolt-server/src/query/run_status.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr uint64_t kLargestOrdinal = uint64_t{1} << 63;  // exclusive: ordinals are BIGINT

std::unexpected<Status> invalid(std::string message) {
  return std::unexpected(Status(StatusCode::invalid_argument, std::move(message)));
}

// Both halves of the filter are needed: a project without run ids, or run ids without a project,
// is refused. One malformed id refuses the whole request, so no partial answer is built from the
// ids that do pass.
StatusResult<pg::TrashSnapshotRequest> filtered_request(const nolt::ListTrashRequest& request) {
  if (request.project_id().empty() || request.run_ids().empty() ||
      request.run_ids_size() > kMostFilteredRunIds) {
    return invalid(fmt::format("filtered ListTrash requires project_id and 1..={} run_ids",
                               kMostFilteredRunIds));
  }
  if (!is_identifier_shape(request.project_id()) ||
      !std::ranges::all_of(request.run_ids(), is_identifier_shape)) {
    return invalid("invalid ListTrash identity");
  }
  return pg::TrashNamedRunsRequest{request.project_id(),
                                   {request.run_ids().begin(), request.run_ids().end()}};
}

StatusResult<pg::TrashSnapshotRequest> page_request(const nolt::ListTrashRequest& request) {
  pg::TrashPageRequest page;
  page.page_size = request.page_size() == 0 ? kDefaultTrashPage
                                            : std::min(request.page_size(), kLargestTrashPage);
  if (request.has_after()) {
    const nolt::TrashCursor& after = request.after();
    // The largest ordinal let through is 2^63 - 1, the top of a signed 64-bit column; 2^63 itself
    // is refused here instead of reaching the statement.
    if (after.ordinal() >= kLargestOrdinal) return invalid("invalid Trash cursor ordinal");
    if (!is_identifier_shape(after.project_id()) || !is_identifier_shape(after.run_id())) {
      return invalid("invalid Trash cursor identity");
    }
    page.after =
        pg::TrashCursor{after.purge_at_ms(), after.project_id(), after.ordinal(), after.run_id()};
  }
  return page;
}

// Takes the snapshot by value because each row is moved into its record. Records and answer share
// one server_now_ms, so whatever a record derives from the time agrees with the clock the client
// is given. total_count and next stay unset when the snapshot has none.
nolt::ListTrashResponse answer_of(pg::TrashSnapshot snapshot) {
  nolt::ListTrashResponse answer;
  answer.mutable_runs()->Reserve(static_cast<int>(snapshot.rows.size()));
  for (pg::TrashedRunRow& row : snapshot.rows) {
    fill_run_record(std::move(row), snapshot.server_now_ms, *answer.add_runs());
  }
  answer.set_global_version(static_cast<uint64_t>(snapshot.global_version));
  answer.set_server_now_ms(snapshot.server_now_ms);
  if (snapshot.total_count) answer.set_total_count(static_cast<uint64_t>(*snapshot.total_count));
  if (snapshot.next) {
    nolt::TrashCursor& next = *answer.mutable_next();
    next.set_purge_at_ms(snapshot.next->purge_at_ms);
    next.set_project_id(snapshot.next->project_id);
    next.set_ordinal(snapshot.next->ordinal);
    next.set_run_id(snapshot.next->run_id);
  }
  return answer;
}

}  // namespace

StatusResult<pg::TrashSnapshotRequest> trash_snapshot_request(
    const nolt::ListTrashRequest& request) {
  // Either field alone selects the filtered path. Were both required, a half-filled filter would
  // silently get a page over all projects instead of a refusal.
  bool filtered = !request.project_id().empty() || !request.run_ids().empty();
  return filtered ? filtered_request(request) : page_request(request);
}

boost::asio::awaitable<StatusResult<nolt::ListTrashResponse>> list_trash(
    const QueryStores& stores, lifecycle::LifecycleBarrier& barrier,
    nolt::ListTrashRequest request) {
  // Nothing reads held, but it must stay a named local: its lifetime is what spans the read and
  // the building of the answer.
  NOLT_CO_LET(held, barrier.wait_snapshot());
  auto wanted = NOLT_CO_TRY(trash_snapshot_request(request));
  auto pool = NOLT_CO_TRY(request_pool(stores, "ListTrash"));
  auto snapshot = co_await nolt::async::within_deadline(*stores.clock, kListTrashDeadline,
                                                 pg::load_trash_snapshot(*pool, wanted));
  // The result is nested: the outer level is empty when time ran out, the inner one carries the
  // read's own error. The outer must be tested first, as the next check dereferences it.
  if (!snapshot) co_return std::unexpected(Status(StatusCode::unavailable, "ListTrash timed out"));
  if (!*snapshot) {
    co_return std::unexpected(Status::format(StatusCode::internal, "ListTrash failed: {}",
                                             snapshot->error().to_string()));
  }
  co_return answer_of(std::move(**snapshot));
}

}  // namespace nolt_server::query
