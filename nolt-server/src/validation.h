// The request checks every handler runs before touching a store, and the mappings of store and
// series-read failures to gRPC statuses, so that one fault always gets one code and one text.
// Pure functions: no state, no locks, no I/O. Every check failure is INVALID_ARGUMENT; lengths
// are UTF-8 byte counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core/error.h"
#include "common/core/status.h"
#include "nolt-server/src/run_trash_state.h"

namespace nolt_server {

inline constexpr std::size_t kMaxIdentifierBytes = 256;
inline constexpr std::size_t kMaxRunNameBytes = 2048;
inline constexpr std::size_t kMaxMetricNameBytes = 2048;
inline constexpr std::size_t kMaxTextWindowMetrics = 256;
inline constexpr std::int64_t kMinEpochMs = -200'000'000'000'000;
inline constexpr std::int64_t kMaxEpochMs = 9'000'000'000'000'000;

// Whether the text holds a NUL byte, which no stored identifier does (and no statement can bind).
bool has_nul_byte(std::string_view s);
// 1..256 bytes without NUL: the shape every stored project and run id has.
bool is_identifier_shape(std::string_view id);

// GetRun, RenameRun, RestoreRun, QueryTextWindow: both present, at most 256 bytes, no NUL.
nolt::StatusResult<void> validate_run_key(std::string_view project_id, std::string_view run_id);
// InitRun, ImportRun: as validate_run_key, and neither may be "." or "..", which browsers
// normalise away in URL paths.
nolt::StatusResult<void> validate_new_run_key(std::string_view project_id, std::string_view run_id);
// The name trimmed of Unicode white space at both ends; callers store and compare that text.
nolt::StatusResult<std::string> validate_run_name(std::string_view name);
// A nonzero timestamp inside the storable range; `field` names it in the message.
nolt::StatusResult<void> validate_epoch_ms(std::string_view field, std::int64_t value);
// The names sorted bytewise without duplicates; at most 256 distinct names of at most 2048 bytes.
nolt::StatusResult<std::vector<std::string>> validate_text_window_metrics(
    std::vector<std::string> names);

// A failed run-state lookup: the store's error, or the state that refused the run.
struct RunRefusedState {
  std::string project_id;
  std::string run_id;
  RunTrashState state;
};
using RunLookupError = std::variant<nolt::Error, RunRefusedState>;

// A failed create-or-resume of a run.
struct InitRunDatabaseFailure {
  nolt::Error error;
};
struct InitRunEpochsExhausted {
  std::string project_id;
  std::string run_id;
};
struct InitRunIdOwnedElsewhere {
  std::string run_id;
  std::string requested_project_id;
};
using InitRunError = std::variant<InitRunDatabaseFailure, InitRunEpochsExhausted,
                                  InitRunIdOwnedElsewhere, RunRefusedState>;

// A failed series read through the series cache.
struct DetachedRefreshError {
  enum class Kind : std::uint8_t { failed, timed_out, ended_without_result };
  static constexpr int kTimeoutSeconds = 300;

  Kind kind;
  nolt::Error error{"series refresh failed"};  // kind == failed

  // "detached series refresh exceeded 300s", ... or the error's outermost message.
  std::string message() const;
};

nolt::Status lifecycle_lookup_status(RunLookupError error);
nolt::Status init_run_error_status(InitRunError error);
nolt::Status metric_query_error_status(DetachedRefreshError error);

// The run ids RestoreRun reports in metrics_changed_runs: the run itself when the outcome (the
// LifecycleOutcome less one) was APPLIED or UNCHANGED, none otherwise.
std::vector<std::string> restore_changed_runs(std::uint8_t outcome, std::string_view run_id);

}  // namespace nolt_server
