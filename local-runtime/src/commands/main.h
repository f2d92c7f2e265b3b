// The process entry of `nolt` and the dispatch of the parsed command. Every command first
// passes the prologue (retired settings, install permission for start/ensure/open, managed
// roots); a failure prints one "error: " line with the whole error chain and exits 1.
#pragma once

#include <string>
#include <vector>

#include "common/core/error.h"
#include "local-runtime/src/commands/cli.h"

namespace nolt_local::commands {

int nolt_main(int argc, char** argv);
int run_cli_main(const std::vector<std::string>& args);
nolt::Result<void> run_command(const CliCommand& command);

}  // namespace nolt_local::commands
