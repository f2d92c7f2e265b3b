// nolt-server: no command line, no configuration file; everything comes from the environment.
#include <cstdio>

#include "lib.h"

int main() {
  nolt::Error error = nolt_server::run_server();
  std::fputs(error.report().c_str(), stderr);
  return 1;
}
