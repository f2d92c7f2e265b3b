#include "nolt-server/src/sys_stats/sampler.h"

#include <sys/statvfs.h>

#include "common/async/blocking.h"
#include "common/async/deadline.h"
#include "common/async/spawn.h"
#include "common/core/log.h"

namespace nolt_server::sys_stats {

namespace {

constexpr std::string_view kTarget = "nolt_server::sys_stats";

// Keeps the reader's own failures apart from the deadline's.
struct OutboxRead {
  nolt::Result<clickhouse::OutboxStatsRow> stats;
};
asio::awaitable<OutboxRead> boxed_read(const OutboxReader& read) {
  // Named first: g++ 12 destroys a brace-initialised temporary of a co_await expression twice.
  nolt::Result<clickhouse::OutboxStatsRow> stats = co_await read();
  co_return OutboxRead{std::move(stats)};
}

void set_gauge(nolt::metrics::Registry& reg, std::string_view name, double v) {
  reg.gauge(name).set(v);
}

}  // namespace

std::optional<DiskUsage> cdn_disk_usage(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t frsize = st.f_frsize;
  std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * frsize;
  std::uint64_t free = static_cast<std::uint64_t>(st.f_bfree) * frsize;
  return DiskUsage{.used_bytes = free > total ? 0 : total - free, .total_bytes = total};
}

asio::awaitable<void> sample_once(const SysStatsSampler& s, bool& outbox_failing) {
  auto& reg = *s.metrics;
  if (s.media_root) {
    auto disk = co_await nolt::async::run_blocking([&] { return cdn_disk_usage(*s.media_root); });
    if (disk) {
      set_gauge(reg, "vadr2_cdn_disk_used_bytes", static_cast<double>(disk->used_bytes));
      set_gauge(reg, "vadr2_cdn_disk_total_bytes", static_cast<double>(disk->total_bytes));
    }
  }
  if (auto cpu = read_cgroup_cpu(s.roots)) {
    set_gauge(reg, "vadr2_cgroup_cpu_usage_seconds_total", cpu->usage_seconds);
    set_gauge(reg, "vadr2_cgroup_cpu_throttled_seconds_total", cpu->throttled_seconds);
    reg.counter("vadr2_cgroup_cpu_nr_periods_total").set(cpu->nr_periods);
    reg.counter("vadr2_cgroup_cpu_nr_throttled_total").set(cpu->nr_throttled);
    set_gauge(reg, "vadr2_cgroup_cpu_quota_cores", cpu->quota_cores);
  }
  if (auto memory = read_cgroup_memory(s.roots)) {
    set_gauge(reg, "vadr2_cgroup_memory_usage_bytes", memory->usage_bytes);
    set_gauge(reg, "vadr2_cgroup_memory_rss_bytes", memory->rss_bytes);
    set_gauge(reg, "vadr2_cgroup_memory_limit_bytes", memory->limit_bytes);
  }
  auto read =
      co_await nolt::async::with_deadline(*s.clock, s.outbox_limit, boxed_read(s.read_outbox));
  nolt::Result<clickhouse::OutboxStatsRow> stats =
      read ? std::move(read->stats)
           : std::unexpected(nolt::Error(
                 fmt::format(
                     "timed out after {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(s.outbox_limit).count()),
                 nolt::ErrorKind::timeout));
  if (stats) {
    if (outbox_failing) {
      outbox_failing = false;
      NOLT_LOG(info, kTarget, "ClickHouse metric-registry outbox stats recovered");
    }
    set_gauge(reg, "vadr2_registry_outbox_rows", static_cast<double>(stats->rows));
    set_gauge(reg, "vadr2_registry_outbox_bytes", static_cast<double>(stats->bytes));
    set_gauge(reg, "vadr2_registry_outbox_parts", static_cast<double>(stats->parts));
    co_return;
  }
  if (!outbox_failing) {
    outbox_failing = true;
    NOLT_LOG(warn, kTarget, "Failed to read ClickHouse metric-registry outbox stats",
             {"error", stats.error().message()});
  }
  reg.counter("vadr2_registry_outbox_stats_errors_total").increment();
}

asio::awaitable<void> sample_sys_stats(std::shared_ptr<const SysStatsSampler> sampler) {
  bool outbox_failing = false;
  auto next = sampler->clock->now();
  for (;;) {
    co_await sampler->clock->sleep_until(next);
    co_await sample_once(*sampler, outbox_failing);
    next += sampler->period;
  }
}

void start_sys_stats_sampler(const asio::any_io_executor& executor,
                             std::shared_ptr<const SysStatsSampler> sampler) {
  (void)nolt::async::spawn(executor, sample_sys_stats(std::move(sampler)));
}

void start_sys_stats_sampler(const asio::any_io_executor& executor,
                             std::optional<std::string> media_root,
                             std::shared_ptr<const clickhouse::ClickHouseStore> store) {
  auto sampler = std::make_shared<SysStatsSampler>();
  sampler->media_root = std::move(media_root);
  sampler->read_outbox = [store]() { return clickhouse::read_outbox_table_stats(store->client); };
  start_sys_stats_sampler(executor, std::move(sampler));
}

}  // namespace nolt_server::sys_stats
