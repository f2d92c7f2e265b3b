#include "local-runtime/src/commands/cli.h"

#include <charconv>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "common/core/utf8.h"

namespace nolt_local::commands {
namespace {

constexpr std::string_view kNames[] = {"install", "start",  "ensure", "open",       "stop",
                                       "ports",   "status", "doctor", "__supervise"};

// Decimal, an optional sign as the integer parsers of the command line take it.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CLI::Validator uuid_value() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return parse_uuid(v) ? "" : "invalid UUID value " + nolt::utf8::lossy(v);
      },
      "UUID");
}
template <typename T>
CLI::Validator integer_value(std::string_view what) {
  return CLI::Validator(
      [what](std::string& v) -> std::string {
        return parse_decimal<T>(v) ? ""
                                   : fmt::format("invalid {} value {}", what, nolt::utf8::lossy(v));
      },
      std::string(what));
}
CLI::Validator unicode_value() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return nolt::utf8::is_valid(v) ? "" : "invalid UTF-8 was detected in the value";
      },
      "");
}

// The parser's definition and where each argument's text lands.
struct Tree {
  CLI::App app{"Manage the nolt local runtime", "nolt"};
  CLI::App* subs[std::size(kNames)] = {};
  CLI::App* help = nullptr;
  std::vector<std::string> help_topic;
  bool ensure_json = false, status_json = false, doctor_json = false;
  std::string init_hold_id, project_id, run_id, expected_uuid, dashboard, cdn, lock_fd, ready_fd;
  bool no_browser = false, hold = false;
  CLI::Option *init_hold_opt = nullptr, *project_opt = nullptr, *run_opt = nullptr,
              *expected_opt = nullptr, *dashboard_opt = nullptr, *cdn_opt = nullptr;

  Tree() {
    app.set_version_flag("-V,--version", fmt::format("nolt {}", kNoltVersion));
    // A missing subcommand is reported after the parse, so that an unknown word is named.
    app.require_subcommand(0, 1);
    const char* about[] = {
        "Download and verify the pinned database runtime",
        "Start the local database and server stack if it is not running",
        "Install if needed, start if stopped, and return current client endpoints",
        "Start the stack, hold it for browser startup, and open the dashboard, a project, or a run",
        "Stop the local stack through component-native shutdown paths",
        "Show the pinned dashboard and CDN ports, or replace them while the stack is stopped",
        "Report installed runtime state without changing it",
        "Validate the local installation without changing it",
        "",
    };
    for (size_t i = 0; i < std::size(kNames); ++i) {
      subs[i] = app.add_subcommand(std::string(kNames[i]), about[i]);
    }
    subs[8]->group("");  // hidden
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic);

    CLI::App* ensure = subs[2];
    ensure->add_flag("--json", ensure_json);
    init_hold_opt = ensure
                        ->add_option("--init-hold-id", init_hold_id,
                                     "Protect a local InitRun endpoint handoff until this exact "
                                     "id is acknowledged")
                        ->check(uuid_value())
                        ->option_text("INIT_HOLD_ID")
                        ->group("");

    CLI::App* open = subs[3];
    project_opt = open->add_option("PROJECT_ID", project_id)->check(unicode_value());
    run_opt = open->add_option("RUN_ID", run_id)->check(unicode_value());
    expected_opt = open->add_option("--expected-installation-uuid", expected_uuid,
                                    "Refuse to open if the durable installation identity changed")
                       ->check(uuid_value())
                       ->option_text("EXPECTED_INSTALLATION_UUID")
                       ->group("");
    open->add_flag("--no-browser", no_browser,
                   "Print the URL without invoking the operating-system browser helper");

    subs[4]->add_flag("--hold", hold,
                      "Keep the stack stopped until interrupted, for copying or deleting its data");

    CLI::App* ports = subs[5];
    dashboard_opt = ports->add_option("--dashboard", dashboard)
                        ->check(integer_value<uint16_t>("port"))
                        ->option_text("DASHBOARD");
    cdn_opt =
        ports->add_option("--cdn", cdn)->check(integer_value<uint16_t>("port"))->option_text("CDN");
    dashboard_opt->needs(cdn_opt);
    cdn_opt->needs(dashboard_opt);

    subs[6]->add_flag("--json", status_json);
    subs[7]->add_flag("--json", doctor_json);

    CLI::App* supervise = subs[8];
    supervise->add_option("--lock-fd", lock_fd)
        ->required()
        ->check(integer_value<int32_t>("descriptor"))
        ->option_text("LOCK_FD");
    supervise->add_option("--ready-fd", ready_fd)
        ->required()
        ->check(integer_value<int32_t>("descriptor"))
        ->option_text("READY_FD");
  }

  std::optional<Uuid> uuid_of(CLI::Option* o, const std::string& text) const {
    if (o->count() == 0) return std::nullopt;
    return parse_uuid(text);
  }
  std::optional<std::string> text_of(CLI::Option* o, const std::string& text) const {
    if (o->count() == 0) return std::nullopt;
    return text;
  }
  std::optional<uint16_t> port_of(CLI::Option* o, const std::string& text) const {
    if (o->count() == 0) return std::nullopt;
    return parse_decimal<uint16_t>(text);
  }

  std::optional<CliCommand> command() const {
    size_t i = 0;
    while (i < std::size(kNames) && subs[i]->parsed() == false) ++i;
    switch (i) {
      case 0:
        return cli::Install{};
      case 1:
        return cli::Start{};
      case 2:
        return cli::Ensure{ensure_json, uuid_of(init_hold_opt, init_hold_id)};
      case 3:
        return cli::Open{text_of(project_opt, project_id), text_of(run_opt, run_id),
                         uuid_of(expected_opt, expected_uuid), no_browser};
      case 4:
        return cli::Stop{hold};
      case 5:
        return cli::Ports{port_of(dashboard_opt, dashboard), port_of(cdn_opt, cdn)};
      case 6:
        return cli::Status{status_json};
      case 7:
        return cli::Doctor{doctor_json};
      case 8:
        return cli::Supervise{*parse_decimal<int32_t>(lock_fd), *parse_decimal<int32_t>(ready_fd)};
    }
    return std::nullopt;
  }
};

// The usage line of the deepest subcommand the parse reached.
std::string usage_of(Tree& tree) {
  CLI::App* app = &tree.app;
  std::string name = "nolt";
  while (!app->get_subcommands().empty()) {
    app = app->get_subcommands().front();
    name += " " + app->get_name();
  }
  return CLI::Formatter().make_usage(app, name) + "\n";
}

}  // namespace

std::string_view command_name(const CliCommand& command) {
  return kNames[command.index()];
}

std::expected<CliCommand, int> parse_cli_matches(const std::vector<std::string>& args,
                                                 std::ostream& out, std::ostream& err) {
  auto tree = std::make_unique<Tree>();
  if (args.size() <= 1) {
    err << tree->app.help();
    return std::unexpected(2);
  }
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  try {
    tree->app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out << tree->app.help();  // of the subcommand that was asked about
    return std::unexpected(0);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n" << usage_of(*tree);
    err << "For more information, try '--help'.\n";
    return std::unexpected(2);
  }
  if (tree->help->parsed()) {
    CLI::App* topic = &tree->app;
    for (const std::string& name : tree->help_topic) {
      try {
        topic = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        err << "error: unrecognized subcommand '" << nolt::utf8::lossy(name) << "'\n";
        return std::unexpected(2);
      }
    }
    // Through the formatter: help() would describe the `help` subcommand itself.
    out << tree->app.get_formatter()->make_help(topic, topic->get_name(),
                                                CLI::AppFormatMode::Normal);
    return std::unexpected(0);
  }
  if (auto command = tree->command()) return std::move(*command);
  err << "error: a subcommand is required but one was not provided\n\n" << usage_of(*tree);
  return std::unexpected(2);
}

}  // namespace nolt_local::commands
