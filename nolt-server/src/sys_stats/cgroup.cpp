#include "nolt-server/src/sys_stats/cgroup.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nolt_server::sys_stats {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";
constexpr std::uint64_t kUnlimitedAbove = 1152921504606846976;  // 2^60

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::string cgroup_root(const SystemRoots& roots) {
  return roots.sys + "/fs/cgroup";
}

// The unsigned value of a whole file.
std::optional<std::uint64_t> file_unsigned(const std::string& path) {
  auto text = read_trimmed_file(path);
  return text ? parse_unsigned(*text) : std::nullopt;
}

double limit_or_zero(std::uint64_t limit) {
  return limit < kUnlimitedAbove ? static_cast<double>(limit) : 0.0;
}

std::optional<CgroupCpuSample> cpu_v1(const std::string& d, const std::string& stat) {
  auto usage = file_unsigned(d + "/cpuacct.usage");
  if (!usage) return std::nullopt;
  auto quota_text = read_trimmed_file(d + "/cpu.cfs_quota_us");
  auto period_text = read_trimmed_file(d + "/cpu.cfs_period_us");
  std::int64_t quota = quota_text ? parse_signed(*quota_text).value_or(-1) : -1;
  std::int64_t period = period_text ? parse_signed(*period_text).value_or(0) : 0;
  CgroupCpuSample s;
  s.usage_seconds = static_cast<double>(*usage) / 1e9;
  s.throttled_seconds =
      static_cast<double>(stat_file_value(stat, "throttled_time").value_or(0)) / 1e9;
  s.nr_periods = stat_file_value(stat, "nr_periods").value_or(0);
  s.nr_throttled = stat_file_value(stat, "nr_throttled").value_or(0);
  s.quota_cores =
      quota >= 1 && period >= 1 ? static_cast<double>(quota) / static_cast<double>(period) : 0.0;
  return s;
}

double v2_quota_cores(const std::string& d) {
  auto text = read_trimmed_file(d + "/cpu.max");
  if (!text) return 0;
  std::istringstream fields(*text);
  std::string quota_field, period_field;
  if (!(fields >> quota_field >> period_field)) return 0;
  if (quota_field == "max") return 0;
  auto quota = parse_float(quota_field);
  auto period = parse_float(period_field);
  if (!quota || !period || !(*period > 0)) return 0;
  return *quota / *period;
}

}  // namespace

std::optional<std::string> read_trimmed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(trim(text.str()));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> stat_file_value(std::string_view stat, std::string_view key) {
  while (!stat.empty()) {
    auto nl = stat.find('\n');
    std::string_view line = stat.substr(0, nl);
    stat = nl == std::string_view::npos ? std::string_view() : stat.substr(nl + 1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') continue;
    if (auto v = parse_unsigned(trim(line.substr(key.size() + 1)))) return v;
  }
  return std::nullopt;
}

std::optional<std::string> find_cgroup_dir(const SystemRoots& roots) {
  auto text = read_trimmed_file(roots.proc + "/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (line.substr(0, first) != "0" || second != first + 1) continue;
    std::string_view path = std::string_view(line).substr(second + 1);
    if (!path.starts_with('/')) return std::nullopt;
    std::string_view rest = path.substr(1);
    std::string dir = cgroup_root(roots);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      dir += '/';
      dir += part;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return dir;
  }
  return std::nullopt;
}

std::optional<CgroupCpuSample> read_cgroup_cpu(const SystemRoots& roots) {
  const std::string v1 = cgroup_root(roots) + "/cpu,cpuacct";
  if (auto stat = read_trimmed_file(v1 + "/cpu.stat")) return cpu_v1(v1, *stat);
  auto d = find_cgroup_dir(roots);
  if (!d) return std::nullopt;
  auto stat = read_trimmed_file(*d + "/cpu.stat");
  if (!stat) return std::nullopt;
  CgroupCpuSample s;
  s.quota_cores = v2_quota_cores(*d);
  s.usage_seconds = static_cast<double>(stat_file_value(*stat, "usage_usec").value_or(0)) / 1e6;
  s.throttled_seconds =
      static_cast<double>(stat_file_value(*stat, "throttled_usec").value_or(0)) / 1e6;
  s.nr_periods = stat_file_value(*stat, "nr_periods").value_or(0);
  s.nr_throttled = stat_file_value(*stat, "nr_throttled").value_or(0);
  return s;
}

std::optional<CgroupMemorySample> read_cgroup_memory(const SystemRoots& roots) {
  const std::string v1 = cgroup_root(roots) + "/memory";
  if (auto usage_text = read_trimmed_file(v1 + "/memory.usage_in_bytes")) {
    auto usage = parse_unsigned(*usage_text);
    if (!usage) return std::nullopt;
    std::string stat = read_trimmed_file(v1 + "/memory.stat").value_or("");
    return CgroupMemorySample{
        .usage_bytes = static_cast<double>(*usage),
        .rss_bytes = static_cast<double>(stat_file_value(stat, "rss").value_or(0)),
        .limit_bytes = limit_or_zero(file_unsigned(v1 + "/memory.limit_in_bytes").value_or(0))};
  }
  auto d = find_cgroup_dir(roots);
  if (!d) return std::nullopt;
  auto usage = file_unsigned(*d + "/memory.current");
  if (!usage) return std::nullopt;
  std::string stat = read_trimmed_file(*d + "/memory.stat").value_or("");
  return CgroupMemorySample{
      .usage_bytes = static_cast<double>(*usage),
      .rss_bytes = static_cast<double>(stat_file_value(stat, "anon").value_or(0)),
      .limit_bytes = limit_or_zero(file_unsigned(*d + "/memory.max").value_or(0))};
}

}  // namespace nolt_server::sys_stats
