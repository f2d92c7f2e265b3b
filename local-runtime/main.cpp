#include <cstdio>

int main() {
  std::fputs("error: the nolt command line is not built yet\n", stderr);
  return 1;
}
