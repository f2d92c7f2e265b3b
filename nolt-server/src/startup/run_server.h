// The server's start-up: `run_server` takes the process from nothing to serving and then watches
// its listeners. It only ever yields an error; the orderly exit (status 0) belongs to the ingest
// bookkeeping drain after SIGTERM or ShutdownLocal.
#pragma once

#include <string>

#include "cdn_store/gcs_endpoint.h"
#include "common/async/asio.h"
#include "common/async/runtime.h"
#include "common/core/error.h"

namespace nolt_server {

// What the test-only server build changes; the installed server keeps the defaults.
struct ServerOptions {
  std::string gcs_base_url = std::string(cdn_store::kGcsBaseUrl);
};

// Runs the start order. Completes only when start-up fails or a listener ends.
nolt::asio::awaitable<nolt::Error> run_server(nolt::Runtime& runtime, ServerOptions options = {});

}  // namespace nolt_server
