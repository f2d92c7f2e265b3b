// The statistics sampler: every 30 s (the first tick at once) it exports the media store's disk
// usage (local-disk backend only), the server's cgroup CPU and memory accounting and the size of
// the ClickHouse metric-registry outbox. A reader that gives nothing leaves its metrics as they
// were; outbox read failures are counted every time and logged once per outage (WARN on the
// way in, INFO on recovery). Log target "nolt_server::sys_stats". Started once, never stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/sys_stats/cgroup.h"

namespace nolt_server::sys_stats {

namespace asio = boost::asio;

struct DiskUsage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// statvfs of the path: total = f_blocks × f_frsize, used = total − f_bfree × f_frsize (0 below).
std::optional<DiskUsage> cdn_disk_usage(const std::string& path);

using OutboxReader = std::function<asio::awaitable<nolt::Result<clickhouse::OutboxStatsRow>>()>;

struct SysStatsSampler {
  std::optional<std::string> media_root;  // absent with the bucket backend
  OutboxReader read_outbox;
  SystemRoots roots;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  nolt::async::Clock::duration period = std::chrono::seconds(30);
  nolt::async::Clock::duration outbox_limit = std::chrono::seconds(5);
  nolt::metrics::Registry* metrics = &nolt::metrics::registry();
};

// One pass; `outbox_failing` carries the outage state from pass to pass.
asio::awaitable<void> sample_once(const SysStatsSampler& sampler, bool& outbox_failing);
asio::awaitable<void> sample_sys_stats(std::shared_ptr<const SysStatsSampler> sampler);

void start_sys_stats_sampler(const asio::any_io_executor& executor,
                             std::shared_ptr<const SysStatsSampler> sampler);
// The server's sampler: the real roots and clock, the outbox of the store's client.
void start_sys_stats_sampler(const asio::any_io_executor& executor,
                             std::optional<std::string> media_root,
                             std::shared_ptr<const clickhouse::ClickHouseStore> store);

}  // namespace nolt_server::sys_stats
