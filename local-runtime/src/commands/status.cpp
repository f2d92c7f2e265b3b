/*
 * Derives one runtime state from the disk, the process table and the locks, and renders it as text
 * or JSON. gather_runtime_status goes from the outside in: catalog, roots, manifest, binaries, and
 * only then describe_stack_state, which weighs the records in the manifest against live processes
 * and held locks. The first problem on the way ends the walk with an invalid status. Nothing is
 * locked for the duration, so the answer is a snapshot that may be outdated when printed.
 */
#include "local-runtime/src/commands/status.h"

#include <sys/stat.h>

#include <chrono>

#include "common/core/os_error.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::commands {
namespace {

using nolt::Result;

RuntimeStatus invalid(std::string detail) {
  return {RuntimeState::invalid, std::nullopt, std::move(detail)};
}
RuntimeStatus invalid_error(const nolt::Error& e) {
  return invalid(fmt::format("runtime state is invalid: {}", e.to_string()));
}

// Zero in the probes selects the real clock. A clock set before 1970 gives 0 instead of a huge
// unsigned number.
uint64_t wall_ms(const StatusProbes& probes) {
  if (probes.now_unix_ms != 0) return probes.now_unix_ms;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A pid alone is not enough, since the system reuses pids; the start identity must match too. A
// process whose start cannot be read counts as dead.
bool alive(const ProcessIdentity& p, const StatusProbes& probes) {
  auto pid = signalable_pid(p.pid);
  if (!pid) return false;
  auto start = read_process_start_identity(*pid, *probes.table);
  return start && *start == p.start_identity;
}

// Present, absent, or the error of the root's check.
Result<bool> root_present(const std::string& root) {
  struct stat st {};
  // lstat does not follow a link, so a dangling symbolic link counts as present and goes on to the
  // directory check.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(nolt::last_os_error().context("inspect {}", shown(root)));
  }
  NOLT_TRY(check_private_dir(root));
  return true;
}

// A symbolic link is refused even when it points to a regular file.
bool regular_without_following(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view to_string(RuntimeState state) {
  // Indexed by the enum value, so the order must be that of RuntimeState: stopped is 2 and gives
  // "stopped". A new state needs its name at the same position.
  static constexpr std::string_view kNames[] = {"not_installed", "invalid",  "stopped", "starting",
                                                "running",       "stopping", "degraded"};
  return kNames[static_cast<size_t>(state)];
}

// The records are weighed in a fixed order: a running stack first, then an unfinished launch, then
// the reason of an earlier failure. Locks are probed only where the records leave the answer open.
std::pair<RuntimeState, std::string> describe_stack_state(const ManagedRoots& roots,
                                                          const RuntimeManifest& m,
                                                          const StatusProbes& probes) {
  if (m.running) {
    const RunningStack& r = *m.running;
    int live = 0;
    for (const ProcessIdentity* p : {&r.supervisor, &r.postgresql, &r.clickhouse, &r.server}) {
      live += alive(*p, probes) ? 1 : 0;
    }
    if (live == 4) {
      return {RuntimeState::running,
              fmt::format("local stack is running at {}", to_string(r.dashboard_addr))};
    }
    if (live == 0) {
      return {RuntimeState::degraded,
              "the recorded local stack exited; the next start recovers it"};
    }
    // One to three processes are left. stop_command keeps the start lock while the stack goes
    // down, so a busy lock reads as a stop in progress; with a free lock, three live processes and
    // one dead one are invalid.
    if (start_lock_busy(roots)) return {RuntimeState::stopping, "local stack is stopping"};
    return {RuntimeState::invalid,
            "the recorded local stack is only partly running; run `nolt doctor`"};
  }
  if (!m.launching) {
    if (m.degraded_reason) {
      return {RuntimeState::degraded,
              fmt::format("local stack stopped after a failure: {}; the next start retries",
                          *m.degraded_reason)};
    }
    if (start_lock_busy(roots)) {
      return {RuntimeState::stopped, "local stack is stopped and held by `nolt stop`"};
    }
    return {RuntimeState::stopped,
            "database artifacts are installed and the local stack is stopped"};
  }
  // A launch is recorded. A busy runtime lock means that its supervisor still exists; a free one
  // means the launch was cut short.
  if (runtime_lock_busy(roots)) {
    uint64_t now = wall_ms(probes);
    uint64_t started = m.launching->started_at_unix_ms;
    // Guards the unsigned subtraction against a clock that was set back: now 1000 and started 5000
    // give age 0, not a wrapped value. The limit is inclusive: 480000 ms, 8 minutes, is still
    // starting and 480001 is not.
    uint64_t age = now > started ? now - started : 0;
    if (age <= kLaunchBudgetMs) return {RuntimeState::starting, "local stack is starting"};
    return {RuntimeState::invalid,
            "a launch has not finished within its time budget; its supervisor is holding a "
            "component it could not stop. Run `nolt doctor`"};
  }
  return {RuntimeState::degraded,
          "a launch was interrupted; the next start retries once its processes are gone"};
}

RuntimeStatus gather_runtime_status(const ManagedRoots& roots, const StatusProbes& probes) {
  auto catalog = load_artifact_catalog(current_platform());
  if (!catalog) return invalid_error(catalog.error());
  bool present[3];
  const std::string* paths[3] = {&roots.data, &roots.state, &roots.cache};
  for (int i = 0; i < 3; ++i) {
    auto p = root_present(*paths[i]);
    if (!p) return invalid_error(p.error());
    present[i] = *p;
  }
  auto [data, state, cache] = present;
  // Data and state must exist together, and a cache without them is refused. A missing cache
  // beside the other two is accepted.
  if (data != state || (!data && cache)) {
    return invalid_error(nolt::Error("managed runtime roots are only partially present"));
  }
  auto manifest = load_runtime_manifest_if_present(roots, *catalog, kNoltVersion);
  if (!manifest) return invalid_error(manifest.error());
  if (!*manifest) {
    // Data and state are equal by now, so this separates roots without a manifest from no
    // installation at all.
    if (data && state) {
      return invalid(
          "runtime state is invalid: partial installation has no manifest; run `nolt doctor` "
          "before resuming with `nolt install`");
    }
    return {RuntimeState::not_installed, std::nullopt,
            "local runtime is not installed; run `nolt install`"};
  }
  const RuntimeManifest& m = **manifest;
  // The versions come from the manifest, not the catalog, so the paths are those of what was
  // installed.
  for (const std::string& binary : {postgres_binary_path(roots, m.postgresql.version),
                                    clickhouse_binary_path(roots, m.clickhouse.version)}) {
    if (!regular_without_following(binary)) {
      return invalid(
          fmt::format("runtime state is invalid: installed binary is missing or non-regular: {}",
                      shown(binary)));
    }
  }
  // Must come before the manifest is moved out on the next line, because m refers into it.
  auto [st, detail] = describe_stack_state(roots, m, probes);
  return {st, std::move(**manifest), std::move(detail)};
}

Result<std::string> render_runtime_status(const RuntimeStatus& status, bool as_json) {
  if (as_json) {
    json::Json out = json::Json::object();
    out["state"] = std::string(to_string(status.state));
    // The "manifest" key is present in both cases, with null when there is none, so readers of the
    // JSON need not test for it. Encoding is the one step here that can return an error.
    if (status.manifest) {
      out["manifest"] = NOLT_TRY(encode_runtime_manifest(*status.manifest));
    } else {
      out["manifest"] = nullptr;
    }
    out["detail"] = status.detail;
    return json::pretty(out) + "\n";
  }
  std::string text = status.detail + "\n";
  if (status.manifest) {
    text += fmt::format("installation: {}\nPostgreSQL: {}\nClickHouse: {}\n",
                        status.manifest->installation_uuid, status.manifest->postgresql.version,
                        status.manifest->clickhouse.version);
  }
  return text;
}

Result<void> print_runtime_status(const RuntimeStatus& status, bool as_json) {
  std::string text = NOLT_TRY(render_runtime_status(status, as_json));
  return print_stdout(text, "write status");
}

}  // namespace nolt_local::commands
