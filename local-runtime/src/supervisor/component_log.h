// Component logs: one file per process in the state root, capped at 8 MiB and rotated through
// three older copies (.1 newest). A child writes into a Unix socket pair whose reading end one
// detached thread copies into the log, rotating exactly at the cap; the thread ends when every
// writing end is closed, so the parent must drop its copies once the child is spawned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "common/core/unique_fd.h"

namespace nolt_local::supervisor {

inline constexpr uint64_t kLogCap = 8388608;
inline constexpr int kLogCopies = 3;
inline constexpr size_t kLogReadBlock = 16384;

struct RotatingLog {
  std::string path;
  nolt::UniqueFd file;  // append mode
  uint64_t size = 0;    // as far as this writer knows
  uint64_t cap = kLogCap;
  int keep = kLogCopies;
};

struct ComponentLogPipe {
  nolt::UniqueFd stdout_fd;  // both feed the same log
  nolt::UniqueFd stderr_fd;
};

std::string rotated_log_path(const std::string& path, int n);
nolt::Result<nolt::UniqueFd> open_log_append(const std::string& path);
nolt::Result<void> truncate_log_to_cap(const std::string& path, uint64_t cap);
nolt::Result<void> rotate_log_files(const std::string& path, uint64_t cap, int keep);
nolt::Result<void> cap_component_log(const std::string& path);
nolt::Result<RotatingLog> open_rotating_log(const std::string& path);
nolt::Result<void> write_rotating_log(RotatingLog& log, std::string_view bytes);

// The copy loop, run until the reading end reports its end or an error.
void log_component_output(nolt::UniqueFd read_end, RotatingLog log, bool report_errors);
// Starts a detached thread named `name` (cut to the 15 bytes Linux allows) running the loop,
// then `ended` when one is given.
nolt::Result<void> spawn_log_writer(nolt::UniqueFd read_end, RotatingLog log, std::string name,
                                    bool report_errors, std::function<void()> ended = {});

nolt::Result<ComponentLogPipe> create_component_log_pipe(const std::string& path);
// Descriptors 1 and 2 of this process write into `path` from now on; at a normal exit the
// process waits (up to 5 s) until what they were given is in the file.
nolt::Result<void> redirect_supervisor_output(const std::string& path);

}  // namespace nolt_local::supervisor
