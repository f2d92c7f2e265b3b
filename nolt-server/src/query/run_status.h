// The two derivations every RunInfo and RunRecord answer shares, pure functions of a run row and
// the database clock (`now_ms`, the time that came with the row, never the server's own):
//   run_status_class: exit code first (0 finished, other crashed), else the ages of the latest
//     system and main metric times; a time in the future is young. terminated_at plays no part.
//   run_record_state: purging wins, then deleted_at against the seven-day purge deadline.
#pragma once

#include <cstdint>

#include "nolt-server/src/pg/run_rows.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr int64_t kStuckAfterMs = 10000;          // no main metric for this long
inline constexpr int64_t kPresumedDeadAfterMs = 600000;  // no metric at all for this long

nolt::RunStatusClass run_status_class(const pg::RunRow& row, int64_t now_ms);
nolt::RunRecordState run_record_state(const pg::TrashedRunRow& row, int64_t now_ms);

// The wire RunInfo of a row; the exit code and the metric times themselves are not sent. The
// row's strings move into the message.
void fill_run_info(pg::RunRow&& row, int64_t now_ms, nolt::RunInfo& out);
// RunInfo, state, and deleted_at_ms with its purge deadline when the run is in the Trash.
void fill_run_record(pg::TrashedRunRow&& row, int64_t now_ms, nolt::RunRecord& out);

}  // namespace nolt_server::query
