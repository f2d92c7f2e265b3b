/*
 * Checks the command line parser by turning its result into short text. A parsed command becomes
 * one line with its options, and anything else becomes "exit N", which covers help and version
 * requests as well as usage errors. Output and error streams are captured separately, so the table
 * can look at results alone while the second test checks which stream a text goes to and what the
 * help leaves out.
 */
#include "local-runtime/src/commands/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nolt_local {
namespace {

// An absent value prints as "-", which keeps it apart from an empty string given on the command
// line.
std::string opt(const std::optional<std::string>& v) {
  return v ? *v : "-";
}
// Printing the parsed value rather than the argument is what lets the table show that different
// spellings give the same UUID.
std::string opt(const std::optional<Uuid>& v) {
  return v ? to_string(*v) : "-";
}
std::string opt(const std::optional<uint16_t>& v) {
  return v ? std::to_string(*v) : "-";
}

// One line per parsed command, for the table below.
std::string describe(const commands::CliCommand& c) {
  // The branches return both literals and strings, so the return type is spelled out. A command
  // type without a branch would run off the end of the lambda without returning a value, so a new
  // command needs its line here.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, commands::cli::Install>) return "install";
        if constexpr (std::is_same_v<T, commands::cli::Start>) return "start";
        if constexpr (std::is_same_v<T, commands::cli::Ensure>)
          return fmt::format("ensure json={} hold={}", v.json, opt(v.init_hold_id));
        if constexpr (std::is_same_v<T, commands::cli::Open>)
          return fmt::format("open {} {} expected={} no_browser={}", opt(v.project_id),
                             opt(v.run_id), opt(v.expected_installation_uuid), v.no_browser);
        if constexpr (std::is_same_v<T, commands::cli::Stop>)
          return fmt::format("stop hold={}", v.hold);
        if constexpr (std::is_same_v<T, commands::cli::Ports>)
          return fmt::format("ports {} {}", opt(v.dashboard), opt(v.cdn));
        if constexpr (std::is_same_v<T, commands::cli::Status>)
          return fmt::format("status json={}", v.json);
        if constexpr (std::is_same_v<T, commands::cli::Doctor>)
          return fmt::format("doctor json={}", v.json);
        if constexpr (std::is_same_v<T, commands::cli::Supervise>)
          return fmt::format("supervise {} {}", v.lock_fd, v.ready_fd);
      },
      c);
}

// Help and version requests also arrive as the parser's error value, with code 0, so "exit 0" does
// not mean that a command was parsed.
struct Parsed {
  std::string result;  // describe() or "exit N"
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser expects the program name first, as in argv; without it the command itself would be
  // taken for that name.
  args.insert(args.begin(), "nolt");
  std::ostringstream out, err;
  auto r = commands::parse_cli_matches(args, out, err);
  return {r ? describe(*r) : fmt::format("exit {}", r.error()), out.str(), err.str()};
}

// The canonical lower-case form. The upper-case, unhyphenated, braced and URN spellings in the
// table must all come out as this.
constexpr const char* kU = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Cli, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Number rows sit on the edges of their types: port 65535 passes and 65536 fails, while a
  // descriptor may be anything from -2147483648 to 2147483647 and 2147483648 is one too many. A
  // negative descriptor must be taken as the option's value, not as another option. Either port
  // option without the other is refused, though giving neither is fine, and --json is not accepted
  // ahead of the command.
  const Case cases[] = {
      {{"install"}, "install"},
      {{"start"}, "start"},
      {{"ensure"}, "ensure json=false hold=-"},
      {{"ensure", "--json", "--init-hold-id", kU}, std::string("ensure json=true hold=") + kU},
      {{"ensure", "--init-hold-id", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
       std::string("ensure json=false hold=") + kU},
      {{"ensure", "--init-hold-id", "67e5504410b1426f9247bb680e5fe0c8"},
       std::string("ensure json=false hold=") + kU},
      {{"ensure", "--init-hold-id", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
       std::string("ensure json=false hold=") + kU},
      {{"ensure", "--init-hold-id", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
       std::string("ensure json=false hold=") + kU},
      {{"ensure", "--init-hold-id", "not-a-uuid"}, "exit 2"},
      {{"ensure", "--init-hold-id"}, "exit 2"},
      {{"open"}, "open - - expected=- no_browser=false"},
      {{"open", "p"}, "open p - expected=- no_browser=false"},
      {{"open", "p", "r", "--no-browser"}, "open p r expected=- no_browser=true"},
      {{"open", "p", "r", "x"}, "exit 2"},
      {{"open", "--expected-installation-uuid", kU},
       std::string("open - - expected=") + kU + " no_browser=false"},
      {{"open", "\xff"}, "exit 2"},
      {{"stop"}, "stop hold=false"},
      {{"stop", "--hold"}, "stop hold=true"},
      {{"ports"}, "ports - -"},
      {{"ports", "--dashboard", "20000", "--cdn", "20001"}, "ports 20000 20001"},
      {{"ports", "--dashboard", "0", "--cdn", "65535"}, "ports 0 65535"},
      {{"ports", "--dashboard", "20000"}, "exit 2"},
      {{"ports", "--cdn", "20000"}, "exit 2"},
      {{"ports", "--dashboard", "65536", "--cdn", "1"}, "exit 2"},
      {{"ports", "--dashboard", "-1", "--cdn", "1"}, "exit 2"},
      {{"ports", "--dashboard", "1.5", "--cdn", "1"}, "exit 2"},
      {{"status"}, "status json=false"},
      {{"status", "--json"}, "status json=true"},
      {{"doctor", "--json"}, "doctor json=true"},
      {{"__supervise", "--lock-fd", "190", "--ready-fd", "191"}, "supervise 190 191"},
      {{"__supervise", "--lock-fd", "-2147483648", "--ready-fd", "2147483647"},
       "supervise -2147483648 2147483647"},
      {{"__supervise", "--lock-fd", "2147483648", "--ready-fd", "1"}, "exit 2"},
      {{"__supervise", "--lock-fd", "190"}, "exit 2"},
      {{"__supervise", "--ready-fd", "191"}, "exit 2"},
      {{"bogus"}, "exit 2"},
      {{"status", "--bogus"}, "exit 2"},
      {{"--json", "status"}, "exit 2"},
      {{"--version"}, "exit 0"},
      {{"-V"}, "exit 0"},
      {{"--help"}, "exit 0"},
      {{"help"}, "exit 0"},
      {{"help", "open"}, "exit 0"},
      {{"open", "--help"}, "exit 0"},
  };
  for (const Case& c : cases) {
    // The joined arguments name the failing row; the check does not stop the loop, so one run
    // reports every row that differs.
    EXPECT_EQ(parse(c.args).result, c.expected) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(Cli, HelpAndVersionTexts) {
  // Without a command the description goes to the error stream with exit code 2, whereas asking
  // for --help prints to standard output with code 0.
  Parsed none = parse({});
  EXPECT_EQ(none.result, "exit 2");
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Manage the nolt local runtime"), std::string::npos);

  // The whole output is compared, newline included, so a new program version has to be entered
  // here.
  EXPECT_EQ(parse({"--version"}).out, "nolt 2026.9.26\n");

  Parsed help = parse({"--help"});
  EXPECT_TRUE(help.err.empty());
  for (const char* about : {"Download and verify the pinned database runtime",
                            "Report installed runtime state without changing it"}) {
    EXPECT_NE(help.out.find(about), std::string::npos) << about;
  }
  // The table shows that this command parses; it is only kept out of the listing.
  EXPECT_EQ(help.out.find("__supervise"), std::string::npos);

  Parsed open = parse({"help", "open"});
  EXPECT_NE(open.out.find("--no-browser"), std::string::npos);
  // This option is likewise accepted by the parser but left out of the command's help.
  EXPECT_EQ(open.out.find("--expected-installation-uuid"), std::string::npos);

  // One port option alone is a usage error: nothing may reach standard output, where a caller
  // could mistake it for a result.
  Parsed bad = parse({"ports", "--dashboard", "1"});
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace nolt_local
