/*
 * Stored times and the database clock are turned into a class or a state, which is then written
 * into the wire message along with the row's fields. Nothing is kept between calls, so the same
 * row can change class merely because a later now_ms is passed.
 */
#include "nolt-server/src/query/run_status.h"

namespace nolt_server::query {

namespace {

// now − then as a signed difference, saturating instead of overflowing at the extremes.
int64_t age_ms(int64_t now_ms, int64_t then_ms) {
  // With now 5 and then INT64_MIN the difference does not fit, and INT64_MAX is returned: very
  // old, not wrapped round to young.
  int64_t out;
  if (!__builtin_sub_overflow(now_ms, then_ms, &out)) return out;
  return then_ms > now_ms ? INT64_MIN : INT64_MAX;
}

}  // namespace

nolt::RunStatusClass run_status_class(const pg::RunRow& row, int64_t now_ms) {
  if (row.exit_code) {
    return *row.exit_code == 0 ? nolt::RUN_STATUS_CLASS_FINISHED : nolt::RUN_STATUS_CLASS_CRASHED;
  }
  // A missing main time falls back to the creation time, and a missing system time to the main
  // one. Created at 0 and read at 12000 with a system metric at 11000, the run is STUCK; without
  // that metric both ages are 12000 and it is UNRESPONSIVE. STUCK therefore needs a system metric
  // time.
  int64_t main_at = row.last_main_metric_at_ms.value_or(row.created_at_ms);
  int64_t system_at = row.last_system_metric_at_ms.value_or(main_at);
  int64_t system_age = age_ms(now_ms, system_at);
  if (system_age < kStuckAfterMs) {
    return age_ms(now_ms, main_at) < kStuckAfterMs ? nolt::RUN_STATUS_CLASS_RUNNING
                                                   : nolt::RUN_STATUS_CLASS_STUCK;
  }
  return system_age < kPresumedDeadAfterMs ? nolt::RUN_STATUS_CLASS_UNRESPONSIVE
                                           : nolt::RUN_STATUS_CLASS_PRESUMED_DEAD;
}

nolt::RunRecordState run_record_state(const pg::TrashedRunRow& row, int64_t now_ms) {
  if (row.purging_at_ms) return nolt::RUN_RECORD_STATE_PURGING;
  if (!row.deleted_at_ms) return nolt::RUN_RECORD_STATE_ACTIVE;
  // The deadline itself already counts as expired, as the comparison is strict.
  return now_ms < pg::purge_deadline_ms(*row.deleted_at_ms) ? nolt::RUN_RECORD_STATE_TRASHED
                                                            : nolt::RUN_RECORD_STATE_EXPIRED;
}

void fill_run_info(pg::RunRow&& row, int64_t now_ms, nolt::RunInfo& out) {
  out.set_status(run_status_class(row, now_ms));
  out.set_project_id(std::move(row.project_id));
  out.set_run_id(std::move(row.run_id));
  out.set_run_name(std::move(row.run_name));
  out.set_ordinal(static_cast<uint64_t>(row.ordinal));
  out.set_created_at_ms(row.created_at_ms);
  if (row.last_ingested_at_ms) out.set_last_ingested_at_ms(*row.last_ingested_at_ms);
  if (row.terminated_at_ms) out.set_terminated_at_ms(*row.terminated_at_ms);
}

void fill_run_record(pg::TrashedRunRow&& row, int64_t now_ms, nolt::RunRecord& out) {
  out.set_state(run_record_state(row, now_ms));
  // Only the nested run is moved from here; deleted_at_ms lies outside it and stays readable
  // below.
  fill_run_info(std::move(row.run), now_ms, *out.mutable_run());
  if (row.deleted_at_ms) {
    out.set_deleted_at_ms(*row.deleted_at_ms);
    out.set_purge_at_ms(pg::purge_deadline_ms(*row.deleted_at_ms));
  }
}

}  // namespace nolt_server::query
