// Faults of the installed-mode process, for tests of its supervisor: read from the optional
// standin-faults.json beside the store (`path`/../standin-faults.json). The file holds an
// object with any of: "faults" (statement faults, as posted to /_standin/faults, in place from
// the first request), "ignore_sigterm", "keep_pid_file", "leave_child" (a child that outlives the
// server in its process group) and "exit_at_once" (an exit code, before anything is opened).
// An absent file changes nothing; an unreadable or malformed one is an error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tools/clickhouse-standin/server/faults.h"

namespace clickhouse_standin {

struct ProcessFaults {
  std::vector<Fault> statements;
  bool ignore_sigterm = false;
  bool keep_pid_file = false;
  bool leave_child = false;
  std::optional<int> exit_at_once;
};

std::string process_faults_path(const std::string& store_path);
std::expected<ProcessFaults, std::string> parse_process_faults(const std::string& text);
// Default faults when the file does not exist.
std::expected<ProcessFaults, std::string> read_process_faults(const std::string& store_path);

}  // namespace clickhouse_standin
