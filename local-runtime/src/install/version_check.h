// The version commands of the installed binaries: "{binary} --version" with stdin /dev/null,
// both pipes read at once and at most 64 KiB of each kept, under a time limit after which the
// child is killed and reaped. The output must contain the catalog's version.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace nolt_local::install {

inline constexpr size_t kCapturedOutputBytes = 64 * 1024;
inline constexpr std::chrono::seconds kVersionCheckLimit{60};

struct CapturedRun {
  int wait_status = 0;
  bool timed_out = false;
  std::string out;  // the first kCapturedOutputBytes of each stream
  std::string err;
};

// Fails only when the program cannot be started ("execute {}" around the cause).
nolt::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit);

// "17.10.0" is looked for as "17.10".
nolt::Result<void> check_postgresql_version(const std::string& binary, std::string_view version,
                                            std::chrono::milliseconds limit = kVersionCheckLimit);
nolt::Result<void> check_clickhouse_version(const std::string& binary, std::string_view version,
                                            std::chrono::milliseconds limit = kVersionCheckLimit);

}  // namespace nolt_local::install
