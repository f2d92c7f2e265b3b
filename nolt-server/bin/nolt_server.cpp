// nolt-server: no command line, no configuration file; everything comes from the environment.
#include <cstdio>
#include <cstdlib>

#include "lib.h"

int main() {
  auto runtime = nolt::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().to_string().c_str());
    return 1;
  }
  nolt::Error error = (*runtime)->block_on(nolt_server::run_server(**runtime));
  std::fputs(error.report().c_str(), stderr);
  std::fflush(stderr);
  // Background tasks are not drained: the process ends with the failure.
  std::_Exit(1);
}
