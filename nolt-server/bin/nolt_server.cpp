#include <cstdio>

int main() {
  std::fputs("Error: nolt-server start-up is not built yet\n", stderr);
  return 1;
}
