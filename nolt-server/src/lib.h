// The server's start-up: `run_server` takes the process from nothing to serving and then watches
// it. It only ever yields an error; the orderly exit (status 0) belongs to the ingest bookkeeping
// drain after SIGTERM or ShutdownLocal.
#pragma once

#include "common/core/error.h"

namespace nolt_server {

// Runs the start order. Returns when start-up fails or a listener ends.
nolt::Error run_server();

}  // namespace nolt_server
