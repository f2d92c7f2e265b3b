// The bookkeeping write of runs that got points: each run's version goes up by 1 and its latest
// main-metric, system-metric and ingest times are raised to the given ones, never lowered, in one
// statement for all runs; then the versions of the projects whose updated runs have an exit code
// go up by 1, in one more. Runs in the Trash or absent from PostgreSQL are left out. The global
// version is not touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::pg {

// Epoch milliseconds; an absent metric time leaves the stored one.
struct TouchedRun {
  std::string_view project_id;
  std::string_view run_id;
  std::optional<int64_t> main_ms;
  std::optional<int64_t> sys_ms;
  int64_t ingested_ms = 0;
};

struct TouchedVersions {
  std::vector<std::pair<std::string, int64_t>> run_versions;      // run_id, version
  std::vector<std::pair<std::string, int64_t>> project_versions;  // project_id, version
};

// When the project bump fails after the run update, the runs' new versions are already stored.
asio::awaitable<nolt::Result<TouchedVersions>> bump_touched_runs(
    Pool& pool, std::span<const TouchedRun> runs);

}  // namespace nolt_server::pg
