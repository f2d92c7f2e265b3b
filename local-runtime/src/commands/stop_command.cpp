/*
 * Stops the stack by gaining its two locks in turn. The start lock comes first and is kept to the
 * end, which shuts out launches and other stops; then the runtime lock is polled while the
 * supervisor is asked to stop. Once that lock is free no supervisor is left, and the command
 * itself clears up what the manifest still records. With hold, both locks are kept until a signal
 * arrives.
 */
#include "local-runtime/src/commands/stop_command.h"

#include <signal.h>

#include <iostream>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "common/async/asio.h"
#include "common/core/os_error.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/stale_launch.h"

namespace nolt_local::commands {
namespace {

using nolt::Result;
using SteadyClock = std::chrono::steady_clock;

// One recorded process and the signals to try on it, in order. The identity points into the
// RunningStack given to stop_orphans and must not outlive it.
struct Orphan {
  std::string_view label;
  const ProcessIdentity* identity;
  std::vector<int> signals;
};

std::ostream& warn(const StopOptions& o) {
  return o.warnings ? *o.warnings : std::cerr;
}

// The recorded process, when it is still the one that was recorded.
std::optional<pid_t> still_recorded(const ProcessIdentity& p, const ProcessTable& table) {
  auto pid = signalable_pid(p.pid);
  if (!pid) return std::nullopt;
  auto start = read_process_start_identity(*pid, table);
  if (!start || *start != p.start_identity) return std::nullopt;
  return pid;
}

void stop_orphans(const RunningStack& r, const StopOptions& o) {
  // The server goes first, so the databases lose their client before they are stopped. PostgreSQL
  // gets only SIGINT, its fast shutdown; on SIGTERM it would wait for open sessions to end.
  const Orphan orphans[] = {{"nolt-server", &r.server, {SIGTERM, SIGINT}},
                            {"ClickHouse", &r.clickhouse, {SIGTERM, SIGINT}},
                            {"PostgreSQL", &r.postgresql, {SIGINT}}};
  for (const Orphan& orphan : orphans) {
    for (int sig : orphan.signals) {
      // Looked up again before each signal, since the process may have ended during the last wait
      // and its pid may be in use by another. Once it is gone, the next orphan follows.
      auto pid = still_recorded(*orphan.identity, *o.table);
      if (!pid) break;
      warn(o) << fmt::format("stopping orphaned {} (pid {})\n", orphan.label, *pid) << std::flush;
      ::kill(-*pid, sig);
      auto until = SteadyClock::now() + o.timings.orphan_wait;
      bool gone = false;
      while (!gone) {
        // Signal 0 to the negative pid only tests whether the process group has members, so a
        // child that outlives the recorded process keeps the wait going.
        gone = ::kill(-*pid, 0) == -1 && errno == ESRCH;
        // Running out of time ends the wait for this signal only; the next signal or the next
        // orphan is tried, and no error is returned.
        if (gone || SteadyClock::now() >= until) break;
        std::this_thread::sleep_for(o.timings.poll);
      }
    }
  }
}

// Registered before the line that invites the signal is printed, so an early signal is caught.
Result<void> hold_until_released(std::ostream& out) {
  nolt::asio::io_context io;
  boost::system::error_code ec;
  nolt::asio::signal_set signals(io);
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) return nolt::fail("{}", ec.message());
  out << "local stack is stopped and held; press Ctrl-C to release it\n" << std::flush;
  boost::system::error_code wait_ec;
  // The single wait is the only work of the context, so run returns after the first signal, or at
  // once if the wait fails.
  signals.async_wait([&](const boost::system::error_code& e, int) { wait_ec = e; });
  io.run();
  if (wait_ec) return nolt::fail("{}", wait_ec.message());
  return {};
}

}  // namespace

Result<void> stop_command(const ManagedRoots& roots, bool hold, StopOptions o) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  // Shared by both loops: with a limit of 60 seconds, 20 spent on the start lock leave 40 for the
  // stack. Each loop tests it after an attempt, so each lock is tried at least once.
  const auto deadline = SteadyClock::now() + o.timings.deadline;
  nolt::UniqueFd start_lock;
  for (;;) {
    auto attempt = try_lock_file(start_lock_path(roots));
    if (!attempt) return std::unexpected(std::move(attempt).error());
    if (auto* fd = std::get_if<nolt::UniqueFd>(&*attempt)) {
      start_lock = std::move(*fd);
      break;
    }
    if (SteadyClock::now() >= deadline) {
      return nolt::fail(
          "timed out waiting for a local stack launch or another `nolt stop` to finish");
    }
    std::this_thread::sleep_for(o.timings.poll);
  }
  bool sigterm_sent = false;
  for (;;) {
    auto attempt = try_lock_file(runtime_lock_path(roots));
    if (!attempt) return std::unexpected(std::move(attempt).error());
    if (auto* fd = std::get_if<nolt::UniqueFd>(&*attempt)) {
      nolt::UniqueFd runtime_lock = std::move(*fd);
      // Read under the lock. A running stack recorded here was left by a supervisor that is gone,
      // so its processes must be stopped directly before the record is reconciled.
      RuntimeManifest m = NOLT_TRY(load_runtime_manifest(roots, catalog, kNoltVersion));
      if (m.running) stop_orphans(*m.running, o);
      NOLT_TRY(supervisor::recover_stale_launch(roots, m, *o.table));
      // Both descriptors are still in scope here, so start lock and runtime lock stay taken until
      // the wait returns.
      if (hold) NOLT_TRY(hold_until_released(warn(o)));
      return {};
    }
    // Read again in each round, because the supervisor may have changed it. While no running stack
    // is recorded, as during a launch, the loop only waits.
    RuntimeManifest m = NOLT_TRY(load_runtime_manifest(roots, catalog, kNoltVersion));
    if (m.running) {
      auto answer = supervisor::send_supervisor_request(*m.running, "stop", std::nullopt,
                                                        std::nullopt, o.timings.request_limit);
      // A refusal by the supervisor ends the command, whereas a missing answer does not: it may be
      // shutting down already.
      if (answer && !answer->ok) return nolt::fail("supervisor stop failed: {}", answer->detail);
      if (!answer) {
        // SIGTERM is sent at most once and only to the recorded process. Later rounds without an
        // answer just warn and go on polling for the lock.
        auto pid = sigterm_sent ? std::nullopt : still_recorded(m.running->supervisor, *o.table);
        if (pid) {
          warn(o) << fmt::format("local supervisor did not answer stop ({}); sending SIGTERM\n",
                                 answer.error().to_string())
                  << std::flush;
          ::kill(*pid, SIGTERM);
          sigterm_sent = true;
        } else {
          warn(o) << fmt::format("local supervisor did not answer stop: {}\n",
                                 answer.error().to_string())
                  << std::flush;
        }
      }
    }
    if (SteadyClock::now() >= deadline)
      return nolt::fail("timed out waiting for the local stack to stop");
    std::this_thread::sleep_for(o.timings.poll);
  }
}

}  // namespace nolt_local::commands
