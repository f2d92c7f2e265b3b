// The main of a fuzz target without seeds of its own: the corpus comes from the command line.
#include "common/testing/fuzz_driver.h"

int main(int argc, char** argv) { return nolt::testing::run_fuzz_corpus(argc, argv, {}); }
