/*
 * Turns the argument list into a command, runs it and maps the outcome to the exit status.
 * nolt_main starts the async runtime, run_cli_main parses and reports errors, and run_command
 * resolves the managed roots and picks the branch for the command. Start, ensure and open share
 * launch, which sees to the installation, brings up the stack and passes its endpoints on to the
 * browser, JSON or plain output. The supervise branch is the other end of such a launch and works
 * on two inherited descriptors, which it closes itself.
 */
#include "local-runtime/src/commands/main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "common/async/runtime.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/commands/browser.h"
#include "local-runtime/src/commands/doctor.h"
#include "local-runtime/src/commands/ports_command.h"
#include "local-runtime/src/commands/prologue.h"
#include "local-runtime/src/commands/status.h"
#include "local-runtime/src/commands/stop_command.h"
#include "local-runtime/src/install/install.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/run_task.h"
#include "local-runtime/src/supervisor/build_timings.h"
#include "local-runtime/src/supervisor/component_log.h"
#include "local-runtime/src/supervisor/launcher.h"
#include "local-runtime/src/supervisor/readiness.h"
#include "local-runtime/src/supervisor/supervisor.h"

namespace nolt_local::commands {
namespace {

using nolt::Result;

// Catches an alternative of CliCommand that has no branch in run_command, so that it ends in an
// error and not in exit status 0.
Result<void> not_built(const CliCommand& command) {
  return nolt::fail("`nolt {}` is not built yet", command_name(command));
}

// The catalog is loaded and checked before any directory is made, so an unsupported platform
// leaves the disk as it was. The installation lock is taken before the runtime lock.
Result<void> install(const ManagedRoots& roots) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  NOLT_TRY(require_frozen_catalog(catalog));
  NOLT_TRY(prepare_managed_roots(roots));
  NOLT_TRY(create_private_dir(downloads_dir(roots)));
  NOLT_TRY(create_private_dir(artifacts_dir(roots)));
  nolt::UniqueFd install_lock = NOLT_TRY(install::lock_installation(roots));
  nolt::UniqueFd runtime_lock = NOLT_TRY(take_runtime_lock(roots));
  // The result is kept instead of tried, so that both locks are released, in the reverse of the
  // order they were taken, before success or failure is reported.
  auto manifest = run_task(install::install_runtime(roots, catalog));
  runtime_lock.reset();
  install_lock.reset();
  if (!manifest) return std::unexpected(std::move(manifest).error());
  fmt::print("installed local database runtime for {}\n", manifest->installation_uuid);
  std::fflush(stdout);
  return {};
}

void print_ready_line(const supervisor::EnsureOutput& endpoints) {
  fmt::print("local stack is ready at {}\n", endpoints.dashboard_origin);
  std::fflush(stdout);
}

// Compares the identity once more, this time with the one the launched stack reports;
// check_expected_installation looked at the manifest before the launch.
Result<void> open_dashboard(const cli::Open& open, const supervisor::EnsureOutput& endpoints) {
  if (open.expected_installation_uuid &&
      *open.expected_installation_uuid != endpoints.installation_uuid) {
    return nolt::fail("local nolt installation identity changed; refusing to open the dashboard");
  }
  std::string url = endpoints.dashboard_origin;
  // Project p1 and run r1 give the origin followed by /p1/r1. Each id is encoded on its own, so
  // the slashes between them stay separators.
  if (open.project_id) url += "/" + percent_encode_segment(*open.project_id);
  if (open.run_id) url += "/" + percent_encode_segment(*open.run_id);
  // Printed before the browser is tried, so the address is there even if opening fails. Such a
  // failure is only a warning, since the stack itself is up.
  fmt::print("{}\n", url);
  std::fflush(stdout);
  if (open.no_browser) return {};
  if (auto r = open_in_browser(url); !r) {
    fmt::print(stderr, "warning: could not open a browser ({}); open {} yourself\n",
               r.error().to_string(), url);
  }
  return {};
}

// start, ensure and open: installation when needed, then the launcher.
Result<void> launch(const CliCommand& command, const ManagedRoots& roots, bool install_allowed) {
  NOLT_TRY(run_task(install::ensure_installed(roots, install_allowed)));
  std::optional<Uuid> init_hold_id, open_hold_id;
  // Ensure passes on the caller's hold id, if it gave one; open makes a fresh random id for each
  // call; start uses neither.
  if (const auto* e = std::get_if<cli::Ensure>(&command)) init_hold_id = e->init_hold_id;
  if (std::holds_alternative<cli::Open>(command)) open_hold_id = NOLT_TRY(new_random_uuid());
  supervisor::EnsureOutput endpoints = NOLT_TRY(run_task(supervisor::launch_stack(
      roots, init_hold_id, open_hold_id, {.timings = supervisor::launch_timings_of_build()})));
  if (const auto* open = std::get_if<cli::Open>(&command)) return open_dashboard(*open, endpoints);
  // Start, and ensure without JSON, fall through to the ready line.
  if (const auto* e = std::get_if<cli::Ensure>(&command); e && e->json) {
    std::string text = NOLT_TRY(write_ensure_output_json(endpoints));
    fmt::print("{}\n", text);
    std::fflush(stdout);
    return {};
  }
  print_ready_line(endpoints);
  return {};
}

// Loads the manifest without installing anything. It has to run before launch, whose
// ensure_installed could otherwise create a new installation where the expected one is missing.
Result<void> check_expected_installation(const Uuid& expected, const ManagedRoots& roots) {
  // Joins a catalog failure and a manifest failure in one result, so both get the same context
  // below.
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

// The detached supervisor. Its standard error becomes a socket and its launcher may be gone
// before the readiness line is written: a write to a vanished reader must fail, not kill the
// supervisor of a running stack. The children it starts get SIGPIPE back (spawn_process).
Result<void> supervise(const cli::Supervise& s, const ManagedRoots& roots) {
  ::signal(SIGPIPE, SIG_IGN);
  // Checked before anything touches the descriptors: the code below uses the two fixed numbers,
  // not the arguments, and would otherwise change and close descriptors that belong to something
  // else.
  if (s.lock_fd != supervisor::kRuntimeLockFd || s.ready_fd != supervisor::kReadinessFd) {
    return nolt::fail("invalid inherited supervisor descriptors");
  }
  // A lambda, so that an early return by NOLT_TRY still reaches the two close calls after it.
  auto body = [&]() -> Result<void> {
    // The lock passes to no process this supervisor starts.
    NOLT_TRY(set_cloexec(supervisor::kRuntimeLockFd));
    NOLT_TRY(set_cloexec(supervisor::kReadinessFd));
    NOLT_TRY(supervisor::redirect_supervisor_output(join_path(roots.state, "supervisor.log")));
    auto r = supervisor::run_supervisor(roots, supervisor::kReadinessFd,
                                        supervisor::supervisor_timings_of_build());
    // Tells the waiting launcher why the supervisor ended. The result of the write is dropped
    // because the launcher may be gone; the supervisor's own error is still returned.
    if (!r)
      (void)supervisor::write_ready_message(supervisor::kReadinessFd,
                                            {false, r.error().to_string()});
    return r;
  };
  Result<void> r = body();
  // Before anything is torn down, so runtime.lock is free even if teardown lingers.
  ::close(supervisor::kReadinessFd);
  ::close(supervisor::kRuntimeLockFd);
  return r;
}

}  // namespace

Result<void> run_command(const CliCommand& command) {
  NOLT_TRY(reject_legacy_env());
  bool launches = std::holds_alternative<cli::Start>(command) ||
                  std::holds_alternative<cli::Ensure>(command) ||
                  std::holds_alternative<cli::Open>(command);
  bool install_allowed = true;
  // The setting is read for launching commands only, so a malformed value cannot keep stop, status
  // or doctor from working.
  if (launches) install_allowed = NOLT_TRY(install_allowed_from_env());
  ManagedRoots roots = NOLT_TRY(resolve_managed_roots());
  if (const auto* open = std::get_if<cli::Open>(&command);
      open && open->expected_installation_uuid) {
    NOLT_TRY(check_expected_installation(*open->expected_installation_uuid, roots));
  }
  if (const auto* s = std::get_if<cli::Supervise>(&command)) return supervise(*s, roots);
  if (std::holds_alternative<cli::Install>(command)) return install(roots);
  if (const auto* stop = std::get_if<cli::Stop>(&command)) return stop_command(roots, stop->hold);
  if (const auto* p = std::get_if<cli::Ports>(&command)) {
    // Replacement needs both ports; otherwise the recorded pair is just printed. After a
    // replacement the text is read back from the manifest, so it shows what was stored.
    if (p->dashboard && p->cdn) NOLT_TRY(replace_pinned_ports(roots, *p->dashboard, *p->cdn));
    std::string text = NOLT_TRY(render_pinned_ports(roots));
    std::fputs(text.c_str(), stdout);
    return {};
  }
  if (const auto* s = std::get_if<cli::Status>(&command)) {
    // An invalid or degraded state is still a successful status command; only rendering or
    // printing can fail it.
    return print_runtime_status(gather_runtime_status(roots), s->json);
  }
  if (const auto* d = std::get_if<cli::Doctor>(&command)) {
    DoctorReport report = run_doctor_checks(roots);
    // Printed before the health is tested, so the user sees which checks failed; an unhealthy
    // report then ends in exit status 1.
    NOLT_TRY(print_doctor_report(report, d->json));
    if (!report.healthy) return nolt::fail("local runtime has failed checks");
    return {};
  }
  if (launches) return launch(command, roots, install_allowed);
  return not_built(command);
}

int run_cli_main(const std::vector<std::string>& args) {
  auto command = parse_cli_matches(args, std::cout, std::cerr);
  std::cout.flush();
  // The error value is the exit status itself and can be 0, after a help request for example, so
  // nothing is printed here.
  if (!command) return command.error();
  if (auto r = run_command(*command); !r) {
    std::fputs(fmt::format("error: {}\n", r.error().to_string()).c_str(), stderr);
    return 1;
  }
  return 0;
}

// The runtime is a local of this function so that it outlives the whole command.
int nolt_main(int argc, char** argv) {
  auto runtime = nolt::async::Runtime::start();
  if (!runtime) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  return run_cli_main(args);
}

}  // namespace nolt_local::commands
