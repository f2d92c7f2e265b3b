#include "local-runtime/src/commands/main.h"

int main(int argc, char** argv) {
  return nolt_local::commands::nolt_main(argc, argv);
}
