#include "local-runtime/src/main.h"

int main(int argc, char** argv) {
  return nolt_local::nolt_main(argc, argv);
}
