// The server's start-up: `run_server` takes the process from nothing to serving and then watches
// its listeners. It only ever yields an error; the orderly exit (status 0) belongs to the ingest
// bookkeeping drain after SIGTERM or ShutdownLocal.
//
// The start order (each phase logs before the next begins):
//  1. the settings, the bearer tokens, the media backend and the ClickHouse client;
//  2. both stores ready and the metric-registry outbox reconciled (`ready_stores`);
//  3. the shared state and background work: the watchdog notifier, the version channel, the run
//     locks, barrier and activity tracker, the status watcher, the ingest bookkeeping and its
//     drain, the flush and chart admissions, the service and its import lane, the origin policy,
//     then the reaper;
//  4. the media root on disk or the bucket inventory; the start counts as activity;
//  5. the listeners of the mode in order, then their supervision, the native gRPC listener last.
#pragma once

#include <string>

#include "common/async/asio.h"
#include "common/async/runtime.h"
#include "common/core/error.h"
#include "nolt-server/src/cdn_store/gcs_endpoint.h"

namespace nolt_server::startup {

// What the test-only server build changes; the installed server keeps the defaults.
struct ServerOptions {
  std::string gcs_base_url = std::string(cdn_store::kGcsBaseUrl);
};

// Runs the start order. Completes only when start-up fails or a listener ends.
nolt::asio::awaitable<nolt::Error> run_server(nolt::async::Runtime& runtime,
                                              ServerOptions options = {});

}  // namespace nolt_server::startup
