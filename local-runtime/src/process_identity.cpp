/*
 * Reads processes from /proc and decides whether a recorded pid still means the same process.
 * Recording resolves the executable, requires it to match the expected one under the current
 * effective user, and keeps the start time beside the pid. A later check compares that start time
 * again, because a pid alone can be reused. The table is passed in as an interface, so the
 * decisions do not depend on /proc itself.
 */
#include "local-runtime/src/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <sstream>

#include "common/core/os_error.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local {
namespace {

class ProcTable final : public ProcessTable {
 public:
  std::optional<ProcessEntry> read(pid_t pid) const override {
    const std::string dir = fmt::format("/proc/{}", pid);
    auto stat = read_whole_file(dir + "/stat");
    // The start time is required, so an unreadable or malformed stat means no entry at all, while
    // a missing executable or user only leaves that member empty.
    if (!stat) return std::nullopt;
    auto start = parse_stat_start_time(*stat);
    if (!start) return std::nullopt;
    ProcessEntry entry;
    entry.start_identity = *start;
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is dropped.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) entry.executable.emplace(buf, n);
    if (auto status = read_whole_file(dir + "/status")) {
      std::istringstream lines(*status);
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        uint32_t real = 0, effective = 0;
        // The line lists the real user first and the effective one second: "Uid: 1000 0 0 0"
        // yields 0.
        if (fields >> real >> effective) entry.effective_uid = effective;
      }
    }
    return entry;
  }
};

}  // namespace

const ProcessTable& system_process_table() {
  static const ProcTable table;
  return table;
}

std::optional<std::string> parse_stat_start_time(std::string_view stat) {
  // The command name (field 2) may hold spaces and parentheses; fields resume after the last ")".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  // Counting starts at 3 because the first word after the name is field 3, the state. For "7 (a)
  // b) S 1 ..." the scan starts at "S".
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    if (field.empty() || !std::all_of(field.begin(), field.end(), ::isdigit)) return std::nullopt;
    // Start times are compared as text, so leading zeros are removed: "0042" becomes "42" and
    // "000" becomes "0".
    size_t nonzero = field.find_first_not_of('0');
    return nonzero == std::string::npos ? "0" : field.substr(nonzero);
  }
  return std::nullopt;
}

nolt::Result<ProcessIdentity> process_identity(pid_t pid, const std::string& expected,
                                               const ProcessTable& table) {
  auto entry = table.read(pid);
  if (!entry) return nolt::fail("process {} is not running", pid);
  if (!entry->executable) return nolt::fail("process {} has no executable path", pid);
  // Both sides are resolved, so an expected path that goes through a link still matches. If the
  // running binary was deleted, its link text no longer names a file and this step fails.
  auto actual = canonical_path(*entry->executable);
  if (!actual) return std::unexpected(nolt::os_error(actual.error()));
  auto wanted = canonical_path(expected);
  if (!wanted) return std::unexpected(nolt::os_error(wanted.error()));
  if (!entry->effective_uid) return nolt::fail("process has no effective user identity");
  if (*entry->effective_uid != ::geteuid()) {
    return nolt::fail("process {} is owned by a different OS account", pid);
  }
  if (*actual != *wanted) {
    return nolt::fail("process {} executable is {}, expected {}", pid, shown(*actual),
                      shown(*wanted));
  }
  return ProcessIdentity{static_cast<uint32_t>(pid), *entry->effective_uid, *wanted,
                         entry->start_identity};
}

std::optional<std::string> read_process_start_identity(pid_t pid, const ProcessTable& table) {
  auto entry = table.read(pid);
  if (!entry) return std::nullopt;
  return entry->start_identity;
}

bool process_group_present(pid_t group) {
  // Other errors count as present: EPERM, for instance, means that the group exists but may not be
  // signalled.
  return !(::kill(-group, 0) == -1 && errno == ESRCH);
}

std::optional<pid_t> signalable_pid(uint32_t recorded) {
  if (recorded <= 1 || recorded > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(recorded);
}

bool recorded_process_gone(const ProcessIdentity& identity, const ProcessTable& table) {
  auto usable = signalable_pid(identity.pid);
  if (!usable) return true;
  const pid_t pid = *usable;
  // A different start time means that the pid now belongs to another process, so the recorded one
  // is gone.
  if (auto start = read_process_start_identity(pid, table))
    return *start != identity.start_identity;
  // Without a readable entry for the pid, members of the group with that number may still run, and
  // the process counts as gone only once that group is empty too.
  return !process_group_present(pid);
}

}  // namespace nolt_local
