// Readers of the server's own control group (cgroup v1 or the unified v2 hierarchy) and of small
// kernel text files. Every reader returns its sample or nothing: an unreadable or malformed file
// leaves the caller's metrics as they were. The /proc and /sys roots are parameters so tests can
// point them at fixture trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_server::sys_stats {

struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
};

struct CgroupCpuSample {
  double usage_seconds = 0;
  double throttled_seconds = 0;
  std::uint64_t nr_periods = 0;
  std::uint64_t nr_throttled = 0;
  double quota_cores = 0;
  friend bool operator==(const CgroupCpuSample&, const CgroupCpuSample&) = default;
};

struct CgroupMemorySample {
  double usage_bytes = 0;
  double rss_bytes = 0;
  double limit_bytes = 0;
  friend bool operator==(const CgroupMemorySample&, const CgroupMemorySample&) = default;
};

// The whole file with white space trimmed from both ends; nothing when unreadable.
std::optional<std::string> read_trimmed_file(const std::string& path);
// An optional "+" and decimal digits within 64 bits; signed also takes a "-".
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);
// The value of the first line "key value" whose value parses as unsigned.
std::optional<std::uint64_t> stat_file_value(std::string_view stat, std::string_view key);

// The process's unified cgroup directory under {sys}/fs/cgroup, from {proc}/self/cgroup.
std::optional<std::string> find_cgroup_dir(const SystemRoots& roots);
std::optional<CgroupCpuSample> read_cgroup_cpu(const SystemRoots& roots);
std::optional<CgroupMemorySample> read_cgroup_memory(const SystemRoots& roots);

}  // namespace nolt_server::sys_stats
