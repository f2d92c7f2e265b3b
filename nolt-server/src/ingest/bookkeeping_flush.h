// One write of the pending post-ingest bookkeeping to PostgreSQL: the touched runs' versions and
// latest metric and ingest times in one statement, the versions of projects whose touched runs
// have an exit code, new run_metrics rows in chunks of 10000; then one version-change notice.
//
// Nothing fails outward: every failure is logged as a warning and what failed stays pending for
// the next flush. The pending mutex is never held across a database call, so a flush abandoned
// at any await (the drain's time limits) loses nothing. Only the drain task flushes.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/async/clock.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::ingest {

inline constexpr std::size_t kRegistrationChunk = 10000;
inline constexpr std::chrono::seconds kRegistrationLimit{4};

boost::asio::awaitable<void> flush_ingest_bookkeeping(IngestBookkeeping& bookkeeping,
                                                      pg::Pool& pool,
                                                      const websocket::VersionSender& versions,
                                                      const nolt::async::Clock& clock);

}  // namespace nolt_server::ingest
