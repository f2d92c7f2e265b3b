// Identities of recorded processes: who a pid is (effective user, executable, start time) as the
// process table says, and whether a recorded process is gone. The start identity is the start
// time in clock ticks since boot (field 22 of /proc/PID/stat): the same for the life of a process,
// different for a later one that reuses its pid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/core/error.h"
#include "local-runtime/src/manifest.h"

namespace nolt_local {

// One process as the table reports it; a member the table cannot give is none.
struct ProcessEntry {
  std::optional<std::string> executable;
  std::optional<uint32_t> effective_uid;
  std::string start_identity;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // None when the table has no such pid.
  virtual std::optional<ProcessEntry> read(pid_t pid) const = 0;
};

// The table of this machine, from /proc.
const ProcessTable& system_process_table();

// The start time after the last ")" of a /proc/PID/stat text, or none.
std::optional<std::string> parse_stat_start_time(std::string_view stat);

// A recorded pid as one that may be probed or signalled: none for 0, 1 and values past
// INT32_MAX, which kill() would read as the caller's group, init, or a group of all processes.
// Such a pid counts as not running.
std::optional<pid_t> signalable_pid(uint32_t recorded);

nolt::Result<ProcessIdentity> process_identity(pid_t pid, const std::string& expected_executable,
                                               const ProcessTable& table = system_process_table());
std::optional<std::string> read_process_start_identity(
    pid_t pid, const ProcessTable& table = system_process_table());
bool recorded_process_gone(const ProcessIdentity& identity,
                           const ProcessTable& table = system_process_table());
// A zero signal to the group: gone only on ESRCH.
bool process_group_present(pid_t group);

}  // namespace nolt_local
