// nolt-server: no command line, no configuration file; everything comes from the environment.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "nolt-server/src/startup/run_server.h"

int main() {
  // Under the supervisor stdout and stderr are a log socket pair: a log line written after its
  // reader is gone must fail with EPIPE rather than kill the server before its drain.
  ::signal(SIGPIPE, SIG_IGN);
  // A chart's rows are large vectors that live for one request. By default glibc maps them and
  // hands them back, or trims the heap under them, so every chart faulted all of its memory in
  // again (a warm chart of 100 x 100,000 points: 1.3 s of CPU, 0.5 s with these settings). One
  // arena would keep even more (0.3 s) but serialises the ingest threads' allocations: server
  // CPU per ingested point doubled, so each thread keeps its arena and 64 MiB of padding.
  // Chart rows now come from their own pool (chart/row_buffers.h); the smoothing's working
  // vectors and ingest's large buffers still rely on these settings.
  ::mallopt(M_TOP_PAD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto runtime = nolt::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().to_string().c_str());
    return 1;
  }
  nolt_server::startup::ServerOptions options;
#ifdef NOLT_E2E
  // The test-only build reaches a local bucket service stand-in.
  if (const char* base = std::getenv("NOLT_E2E_GCS_BASE_URL"); base && *base) {
    options.gcs_base_url = base;
  }
#endif
  nolt::Error error =
      (*runtime)->block_on(nolt_server::startup::run_server(**runtime, std::move(options)));
  std::fputs(error.report().c_str(), stderr);
  std::fflush(stderr);
  // Background tasks are not drained: the process ends with the failure.
  std::_Exit(1);
}
