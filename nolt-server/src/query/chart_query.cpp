/*
 * Takes a chart request from admission to its answer. query_chart settles the axis and the trivial
 * case, then awaits schedule_chart_query under the deadline. That coroutine collects permits,
 * locks and run states, reads the y series through the cache and an x series from ClickHouse, and
 * passes the results to execute_chart_query. One list of run keys, parallel to the y series, ties
 * the locks, the state check and the reads together.
 */
#include "nolt-server/src/query/chart_query.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "nolt-server/src/caches/series_lookup.h"
#include "nolt-server/src/clickhouse/reads.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/query/bounded_reads.h"
#include "nolt-server/src/query/chart_execution.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

namespace asio = boost::asio;

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr std::size_t kReadWidth = 16;

using RunHandles = std::map<RunKey, caches::RunReadHandle>;

// Active and Trashed runs are readable, checked in request order. A key no run can have (empty,
// over 256 bytes, a NUL byte) is Missing without asking PostgreSQL, which could not bind it.
asio::awaitable<StatusResult<void>> check_run_states(pg::Pool& pool,
                                                     const std::vector<RunKey>& keys) {
  std::vector<RunKey> sent;
  for (const auto& k : keys) {
    if (validate_run_key(k.project_id, k.run_id)) sent.push_back(k);
  }
  auto states = co_await pg::lookup_run_states(pool, sent);
  if (!states) co_return std::unexpected(lifecycle_lookup_status(std::move(states).error()));
  // Goes through all keys and not just those sent: a key that was held back is absent from the
  // result and becomes Missing at its own place. For a trashed run, a malformed key and an unknown
  // run, the refusal names the malformed key.
  for (const auto& k : keys) {
    auto it = states->find(k);
    const RunTrashState state = it == states->end() ? RunTrashState::Missing : it->second;
    if (state != RunTrashState::Active && state != RunTrashState::Trashed) {
      co_return std::unexpected(
          lifecycle_lookup_status(RunRefusedState{k.project_id, k.run_id, state}));
    }
  }
  co_return StatusResult<void>{};
}

}  // namespace

std::optional<XAxisReads> index_requested_series(const nolt::ChartRequest& request) {
  if (!request.has_x_series() || request.use_timestamp_axis()) return std::nullopt;
  XAxisReads reads{request.x_series(), {}};
  // The views point at run ids inside the request, which outlives this set.
  std::unordered_set<std::string_view> seen;
  for (const auto& ref : request.y_series()) {
    if (seen.insert(ref.run_id()).second) reads.runs.push_back({ref.project_id(), ref.run_id()});
  }
  return reads;
}

asio::awaitable<StatusResult<nolt::ChartResponse>> query_chart(const QueryStores& stores,
                                                               nolt::ChartRequest request) {
  // Must come before the cost and the lineage are worked out. read_chart_lineage gives up on a
  // request with an x series, so one that the timestamp axis ignores would needlessly rule out
  // deltas.
  if (request.use_timestamp_axis()) request.clear_x_series();
  if (request.y_series().empty()) co_return nolt::ChartResponse{};
  const std::uint64_t cost = chart_series_cost(request);
  // The scheduler takes the request by reference. It lives in this coroutine's frame, which stays
  // suspended until the await is over.
  co_return co_await with_chart_deadline(*stores.chart_admission,
                                         schedule_chart_query(stores, request, cost));
}

asio::awaitable<StatusResult<nolt::ChartResponse>> schedule_chart_query(
    const QueryStores& stores, const nolt::ChartRequest& request, std::uint64_t cost) {
  ChartAdmission& admission = *stores.chart_admission;
  // Declared in the reverse of their release: x values, series, run locks, then the permits.
  NOLT_CO_LET(permits, admit_chart(admission, cost));
  auto pool = NOLT_CO_TRY(request_pool(stores));

  std::vector<RunKey> keys;
  keys.reserve(request.y_series_size());
  // Repeated runs are kept, so that keys[i] belongs to y_series(i) in the reads below.
  for (const auto& ref : request.y_series()) keys.push_back({ref.project_id(), ref.run_id()});
  RunHandles runs = co_await stores.locks->lock_runs_shared_by_run(keys);
  // The states are read with the locks already held, so a writer that needs the exclusive lock
  // cannot change a run between this check and the series reads.
  NOLT_CO_CHECK(check_run_states(*pool, keys));

  const std::size_t width = std::min<std::uint64_t>(admission.limit(), kReadWidth);
  ChartReadPermits& lender = *permits;
  auto series = co_await read_in_order<caches::CachedSeriesPtr, DetachedRefreshError>(
      keys.size(), width, [&](std::size_t i) {
        const auto& ref = request.y_series(static_cast<int>(i));
        return caches::lookup_series(
            stores.store, caches::SeriesKey{ref.project_id(), ref.run_id(), ref.metric_name()},
            lender, runs.at(keys[i]));
      });
  if (!series) co_return std::unexpected(metric_query_error_status(std::move(series).error()));

  std::optional<chart::XSeriesValues> x_values;
  if (auto x_reads = index_requested_series(request)) {
    // An unset bound becomes the end of the integer range, which lets one query serve bounded and
    // unbounded requests.
    const std::int64_t lo =
        request.has_step_min() ? request.step_min() : std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi =
        request.has_step_max() ? request.step_max() : std::numeric_limits<std::int64_t>::max();
    const std::string& metric = x_reads->x_series.metric_name();
    auto rows = co_await read_in_order<std::vector<clickhouse::NumericPointRow>, nolt::Error>(
        x_reads->runs.size(), width, [&](std::size_t i) {
          const RunKey& run = x_reads->runs[i];
          return clickhouse::fetch_numeric_series(stores.store->client, run.project_id, run.run_id,
                                                  metric, lo, hi);
        });
    if (!rows) {
      co_return std::unexpected(Status::format(StatusCode::internal, "x-axis query failed: {}",
                                               rows.error().to_string()));
    }
    x_values.emplace();
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // rows[i] belongs to runs[i]. The subscript creates an entry even for a run without points,
      // and if a step occurs twice the point read last stays.
      auto& by_step = (*x_values)[x_reads->runs[i].run_id];
      for (const auto& p : (*rows)[i]) by_step[p.step] = p.value;
    }
  }

  // Asked only once all reads have succeeded, so a request that fails earlier is not picked for an
  // audit. A null x_values below means that no x series is in use, which differs from one without
  // points.
  const bool audit = admission.next_chart_audited();
  auto executed =
      NOLT_CO_TRY(execute_chart_query(request, *series, x_values ? &*x_values : nullptr, audit));
  co_return std::move(executed.answer);
}

}  // namespace nolt_server::query
