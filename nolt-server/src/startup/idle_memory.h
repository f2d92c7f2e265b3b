// Memory that a burst of charts or writes leaves idle goes back: every `period`, the chart row
// sets and the ingest row storage that nothing has taken for `idle` are freed. A polled chart or
// a steady stream takes its buffers again within seconds, so they keep them. Started once at
// start-up, never stopped.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "nolt-server/src/chart/row_buffers.h"
#include "nolt-server/src/ingest/row_storage.h"

namespace nolt_server::startup {

namespace asio = boost::asio;

struct IdleMemoryRelease {
  chart::RowBufferPool* row_buffers = &chart::chart_row_buffers();
  std::shared_ptr<ingest::RowStorage> row_storage;  // none: only the row sets
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
  nolt::async::Clock::duration period = std::chrono::seconds(10);
  nolt::async::Clock::duration idle = std::chrono::seconds(30);
};

asio::awaitable<void> release_idle_memory(std::shared_ptr<const IdleMemoryRelease> release);
void start_idle_memory_release(const asio::any_io_executor& executor,
                               std::shared_ptr<const IdleMemoryRelease> release);

}  // namespace nolt_server::startup
