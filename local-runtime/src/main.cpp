/*
 * Turns command-line arguments into one local-runtime command and a process exit code. nolt_main
 * starts the async runtime, run_cli_main parses the arguments, and run_command checks the
 * environment, resolves the managed roots once and passes them to the handler for the command
 * variant. Command failures travel back as Result values, and run_cli_main prints them on stderr
 * and returns 1. Environment and identity checks come before the handlers, so a command they
 * refuse has installed nothing.
 */
#include "local-runtime/src/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "common/async/runtime.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/doctor.h"
#include "local-runtime/src/install/install.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/ports_command.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/prologue.h"
#include "local-runtime/src/run_task.h"
#include "local-runtime/src/status.h"
#include "local-runtime/src/supervisor/stop_command.h"

namespace nolt_local {
namespace {

using nolt::Result;

// The supervisor inherits two open descriptors at these fixed numbers; supervise refuses any
// others.
constexpr int kLockFd = 190;
constexpr int kReadyFd = 191;

Result<void> not_built(const CliCommand& command) {
  return nolt::fail("`nolt {}` is not built yet", command_name(command));
}

Result<void> install(const ManagedRoots& roots) {
  // The catalog is loaded first, so a platform without a usable one fails before any directory is
  // created.
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  // The roots must exist before the directories inside them, and install.lock also lies under the
  // state root.
  NOLT_TRY(prepare_managed_roots(roots));
  NOLT_TRY(create_private_dir(downloads_dir(roots)));
  NOLT_TRY(create_private_dir(artifacts_dir(roots)));
  // The installation lock is taken before the runtime lock and released after it; other code that
  // needs both must keep this order to avoid a deadlock.
  nolt::UniqueFd install_lock = NOLT_TRY(lock_installation(roots));
  nolt::UniqueFd runtime_lock = NOLT_TRY(take_runtime_lock(roots));
  auto manifest = run_task(install_runtime(roots, catalog));
  // Both locks are dropped before the result is looked at, so success and failure release them
  // alike and nobody waits on the printing below.
  runtime_lock.reset();
  install_lock.reset();
  if (!manifest) return std::unexpected(std::move(manifest).error());
  fmt::print("installed local database runtime for {}\n", manifest->installation_uuid);
  std::fflush(stdout);
  return {};
}

// start, ensure and open: what runs before the launcher.
Result<void> launch(const ManagedRoots& roots, bool install_allowed) {
  NOLT_TRY(run_task(ensure_installed(roots, install_allowed)));
  return nolt::fail("the stack launcher is not built yet");
}

Result<void> check_expected_installation(const Uuid& expected, const ManagedRoots& roots) {
  // The lambda gathers catalog and manifest failures into one result, so both get the same context
  // message below.
  auto manifest = [&]() -> Result<RuntimeManifest> {
    ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
    return load_runtime_manifest(roots, catalog, kNoltVersion);
  }();
  if (!manifest) {
    return std::unexpected(std::move(manifest).error().context(
        "the expected local installation is unavailable; refusing to install a replacement"));
  }
  if (manifest->installation_uuid != expected) {
    return nolt::fail("local nolt installation identity changed; refusing to open the dashboard");
  }
  return {};
}

Result<void> supervise(const cli::Supervise& s, const CliCommand& command) {
  // The numbers are checked before anything is closed, since closing a wrong number could shut an
  // unrelated descriptor.
  if (s.lock_fd != kLockFd || s.ready_fd != kReadyFd) {
    return nolt::fail("invalid inherited supervisor descriptors");
  }
  // An early return inside the lambda leaves only the lambda, so both descriptors are closed below
  // on every path through it.
  auto body = [&]() -> Result<void> {
    // The lock passes to no process this supervisor starts.
    NOLT_TRY(set_cloexec(kLockFd));
    NOLT_TRY(set_cloexec(kReadyFd));
    return not_built(command);
  };
  Result<void> r = body();
  ::close(kReadyFd);
  ::close(kLockFd);
  return r;
}

}  // namespace

Result<void> run_command(const CliCommand& command) {
  NOLT_TRY(reject_legacy_env());
  bool launches = std::holds_alternative<cli::Start>(command) ||
                  std::holds_alternative<cli::Ensure>(command) ||
                  std::holds_alternative<cli::Open>(command);
  bool install_allowed = true;
  // The install setting is read only for start, ensure and open; a bad value cannot stop commands
  // such as stop or status.
  if (launches) install_allowed = NOLT_TRY(install_allowed_from_env());
  ManagedRoots roots = NOLT_TRY(resolve_managed_roots());
  if (const auto* open = std::get_if<cli::Open>(&command);
      open && open->expected_installation_uuid) {
    // This has to precede launch, which may install when allowed: a missing installation would
    // otherwise be replaced by one with a new UUID.
    NOLT_TRY(check_expected_installation(*open->expected_installation_uuid, roots));
  }
  if (const auto* s = std::get_if<cli::Supervise>(&command)) return supervise(*s, command);
  if (std::holds_alternative<cli::Install>(command)) return install(roots);
  if (const auto* stop = std::get_if<cli::Stop>(&command)) return stop_command(roots, stop->hold);
  if (const auto* p = std::get_if<cli::Ports>(&command)) {
    // Stored ports change only when both values are given; the text printed next is rendered after
    // that change.
    if (p->dashboard && p->cdn) NOLT_TRY(replace_pinned_ports(roots, *p->dashboard, *p->cdn));
    std::string text = NOLT_TRY(render_pinned_ports(roots));
    std::fputs(text.c_str(), stdout);
    return {};
  }
  if (const auto* s = std::get_if<cli::Status>(&command)) {
    return print_runtime_status(gather_runtime_status(roots), s->json);
  }
  if (const auto* d = std::get_if<cli::Doctor>(&command)) {
    DoctorReport report = run_doctor_checks(roots);
    // The report is printed before the health check, so a failing run still delivers its full
    // output and then exits with 1.
    NOLT_TRY(print_doctor_report(report, d->json));
    if (!report.healthy) return nolt::fail("local runtime has failed checks");
    return {};
  }
  if (launches) return launch(roots, install_allowed);
  return not_built(command);
}

int run_cli_main(const std::vector<std::string>& args) {
  auto command = parse_cli_matches(args, std::cout, std::cerr);
  std::cout.flush();
  // On failure the parser's error value is itself the exit code, and its text has already gone to
  // the streams passed in.
  if (!command) return command.error();
  if (auto r = run_command(*command); !r) {
    std::fputs(fmt::format("error: {}\n", r.error().to_string()).c_str(), stderr);
    return 1;
  }
  return 0;
}

int nolt_main(int argc, char** argv) {
  // A reader that went away is reported where it matters, never a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = nolt::Runtime::start();
  if (!runtime) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  return run_cli_main(args);
}

}  // namespace nolt_local
