// nolt-server: no command line, no configuration file; everything comes from the environment.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib.h"

int main() {
  auto runtime = nolt::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().to_string().c_str());
    return 1;
  }
  nolt_server::ServerOptions options;
#ifdef NOLT_E2E
  // The test-only build reaches a local bucket service stand-in.
  if (const char* base = std::getenv("NOLT_E2E_GCS_BASE_URL"); base && *base) {
    options.gcs_base_url = base;
  }
#endif
  nolt::Error error = (*runtime)->block_on(nolt_server::run_server(**runtime, std::move(options)));
  std::fputs(error.report().c_str(), stderr);
  std::fflush(stderr);
  // Background tasks are not drained: the process ends with the failure.
  std::_Exit(1);
}
