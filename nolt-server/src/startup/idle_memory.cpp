/*
 * Loops for ever, sleeping and then releasing the chart row sets and, when present, the ingest row
 * storage.
 */
#include "nolt-server/src/startup/idle_memory.h"

#include "common/async/spawn.h"

namespace nolt_server::startup {

asio::awaitable<void> release_idle_memory(std::shared_ptr<const IdleMemoryRelease> release) {
  for (;;) {
    // With the defaults, a buffer goes 30 to about 40 seconds after its last use.
    co_await release->clock->sleep_for(release->period);
    release->row_buffers->release_idle(release->idle);
    if (release->row_storage) release->row_storage->release_idle(release->idle);
  }
}

void start_idle_memory_release(const asio::any_io_executor& executor,
                               std::shared_ptr<const IdleMemoryRelease> release) {
  (void)nolt::async::spawn(executor, release_idle_memory(std::move(release)));
}

}  // namespace nolt_server::startup
