// The command tree of `nolt`: subcommands, their options and positionals, help and version.
//
// parse_cli_matches(args) gives the parsed command, or the exit status the parse ends with:
// 0 after a help or version request (printed on `out`), 2 after a usage error (printed on `err`
// with the usage line) and also for no argument at all (the help, on `err`). args[0] is the
// program name; arguments are taken as operating-system byte strings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-runtime/src/uuid.h"

namespace nolt_local::commands {

inline constexpr std::string_view kNoltVersion = "2026.9.26";

namespace cli {
struct Install {};
struct Start {};
struct Ensure {
  bool json = false;
  std::optional<Uuid> init_hold_id;
};
struct Open {
  std::optional<std::string> project_id;
  std::optional<std::string> run_id;
  std::optional<Uuid> expected_installation_uuid;
  bool no_browser = false;
};
struct Stop {
  bool hold = false;
};
struct Ports {
  std::optional<uint16_t> dashboard;
  std::optional<uint16_t> cdn;
};
struct Status {
  bool json = false;
};
struct Doctor {
  bool json = false;
};
struct Supervise {
  int32_t lock_fd = 0;
  int32_t ready_fd = 0;
};
}  // namespace cli

using CliCommand = std::variant<cli::Install, cli::Start, cli::Ensure, cli::Open, cli::Stop,
                                cli::Ports, cli::Status, cli::Doctor, cli::Supervise>;

// The subcommand's name as typed ("install", ..., "__supervise").
std::string_view command_name(const CliCommand& command);

std::expected<CliCommand, int> parse_cli_matches(const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err);

}  // namespace nolt_local::commands
