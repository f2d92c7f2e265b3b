// nolt-server: no command line, no configuration file; everything comes from the environment.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "nolt-server/src/startup/run_server.h"

// The allocator is jemalloc (linked in nolt-server/CMakeLists.txt but for sanitizer builds). Its
// background thread gives back pages that have stayed free for 10 s, straight to the system (no
// lazy MADV_FREE stage, whose pages would still count as resident), so a burst of charts or writes
// leaves nothing behind once it has passed, while a steady load reuses its pages without faulting
// them in again. glibc kept what a burst freed for as long as the process lived: in its per-thread
// arenas, under the padding and trim threshold a warm chart needed not to fault its memory in
// every time.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:10000,muzzy_decay_ms:0";
}

int main() {
  // Under the supervisor stdout and stderr are a log socket pair: a log line written after its
  // reader is gone must fail with EPIPE rather than kill the server before its drain. The same
  // holds for a media file sent by sendfile to a peer that left, which has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = nolt::async::Runtime::start();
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
