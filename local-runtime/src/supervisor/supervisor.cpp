/*
 * Takes one stack from set-up to its orderly end. supervise runs set_up, starts the components
 * with the listeners bound there, swaps the launch intent in runtime.json for the running record,
 * reports readiness and then hands control to run_event_loop, which reaches signals, control
 * connections and children through StackSources. Error handling depends on how far the launch got:
 * set_up just returns its error, a failed component start goes through record_start_failure, and
 * once the components are up an error that ends the task goes through stop_after_failure. The
 * manifest in SetUp is shared by these steps and changes with them.
 */
#include "local-runtime/src/supervisor/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/async/clock.h"
#include "common/core/os_error.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/clients.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/process_identity.h"
#include "local-runtime/src/run_task.h"
#include "local-runtime/src/supervisor/event_loop.h"
#include "local-runtime/src/supervisor/pinned_listener.h"
#include "local-runtime/src/supervisor/readiness.h"
#include "local-runtime/src/supervisor/runtime_dir.h"
#include "local-runtime/src/supervisor/stack_outcome.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;

namespace {

uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // time, so it becomes 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<ProcessIdentity> own_identity() {
  std::string executable = NOLT_TRY(current_executable());
  return process_identity(::getpid(), executable);
}

// Pairs the child's pid with the executable it is expected to run, so the record names a program
// as well as a number that the system may reuse.
Result<ProcessIdentity> child_process_identity(const StartedComponent& c,
                                               const std::string& expected) {
  auto pid = c.child.pid();
  if (!pid) return nolt::fail("child has no process id");
  return process_identity(*pid, expected);
}

// Everything the set-up made before the components start.
struct SetUp {
  RuntimeContext context;
  RuntimeSocketPaths paths;
  nolt::UniqueFd dashboard;
  nolt::UniqueFd cdn;
  SocketAddr dashboard_addr;
  SocketAddr cdn_addr;
  GenerationFiles generation;
  nolt::UniqueFd control;
  std::string executable;
};

// Up to the launch intent in runtime.json; nothing is written to it before the last step.
Result<SetUp> set_up(const ManagedRoots& roots) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  SetUp s;
  s.context = {roots, NOLT_TRY(load_runtime_manifest(roots, catalog, commands::kNoltVersion))};
  // Overwriting a running record would lose the identities of processes that may still be alive,
  // so it has to be cleared before a launch gets here.
  if (s.context.manifest.running) {
    return nolt::fail("runtime manifest already records a running stack");
  }
  std::string dir = NOLT_TRY(resolve_runtime_socket_dir(roots));
  // Leftovers go first, because the directory prepared next is where the new control socket is
  // bound.
  NOLT_TRY(remove_stale_runtime_state(roots, dir));
  s.paths = NOLT_TRY(prepare_runtime_socket_dir(dir));
  // Both listeners are bound before any component starts, so a port that is taken ends the launch
  // while there is nothing to stop. An early return closes the descriptors through their UniqueFd
  // owners.
  s.dashboard = NOLT_TRY(bind_pinned_listener("dashboard", s.context.manifest.dashboard_port));
  s.dashboard_addr = NOLT_TRY(bound_address(s.dashboard.get()));
  s.cdn = NOLT_TRY(bind_pinned_listener("CDN", s.context.manifest.cdn_port));
  s.cdn_addr = NOLT_TRY(bound_address(s.cdn.get()));
  SocketAddr clickhouse = NOLT_TRY(pick_ephemeral_loopback_port());
  s.generation = NOLT_TRY(prepare_generation_files(roots, clickhouse.port));
  s.control = NOLT_TRY(bind_control_socket(s.paths.control));
  s.executable = NOLT_TRY(current_executable());
  ProcessIdentity self = NOLT_TRY(process_identity(::getpid(), s.executable));
  // The intent starts with an empty list of child groups and is on disk before the first component
  // starts, so a supervisor that dies during the start leaves a record for recover_stale_launch to
  // examine.
  s.context.manifest.launching = LaunchIntent{std::move(self), unix_time_ms(), {}};
  NOLT_TRY(write_runtime_manifest(s.context.manifest, runtime_manifest_path(roots)));
  return s;
}

// A failed start keeps the launch intent only while one of its groups may still be present.
nolt::Error record_start_failure(RuntimeContext& context, nolt::Error start_error) {
  RuntimeManifest& m = context.manifest;
  if (m.launching) {
    bool all_gone = true;
    // With no groups recorded the loop does not run, all_gone stays true and the intent is
    // cleared.
    for (uint32_t group : m.launching->child_process_groups) {
      auto pid = signalable_pid(group);
      // Signal 0 delivers nothing and only probes, and the negative pid addresses the whole group.
      // Only ESRCH proves the group gone: EPERM, for instance, means that a member exists which
      // may not be signalled, so the group counts as present.
      if (pid && (::kill(-*pid, 0) == 0 || errno != ESRCH)) {
        all_gone = false;
        break;
      }
    }
    if (all_gone) m.launching.reset();
  }
  m.degraded_reason = fmt::format("startup failed: {}", start_error);
  // The reason is written whether or not the intent was cleared. If the write fails, its error is
  // returned in place of the start error.
  if (auto written = write_runtime_manifest(m, runtime_manifest_path(context.roots)); !written) {
    return std::move(written).error();
  }
  return start_error;
}

// Collects the record that is published as manifest.running. One identity that can't be read fails
// the whole record, because recover_stale_launch later relies on all four to prove the stack gone.
Result<RunningStack> running_stack(const SetUp& s, const StartedStack& stack) {
  const RuntimeManifest& m = s.context.manifest;
  const ManagedRoots& roots = s.context.roots;
  RunningStack r;
  r.generation_uuid = s.generation.generation_uuid;
  r.supervisor = NOLT_TRY(own_identity());
  r.postgresql = NOLT_TRY(
      child_process_identity(stack.postgresql, postgres_binary_path(roots, m.postgresql.version)));
  r.clickhouse = NOLT_TRY(child_process_identity(
      stack.clickhouse, clickhouse_binary_path(roots, m.clickhouse.version)));
  r.server =
      NOLT_TRY(child_process_identity(stack.server, NOLT_TRY(server_program_path(s.executable))));
  r.native_socket = s.paths.grpc;
  r.upload_socket = s.paths.upload;
  r.control_socket = s.paths.control;
  r.dashboard_addr = s.dashboard_addr;
  r.cdn_addr = s.cdn_addr;
  r.supervisor_secret = s.generation.supervisor_path;
  return r;
}

// The real sources of the loop: SIGTERM, the control listener, the three children, GetActivity
// over the server's socket and the orderly stop.
class StackSources final : public LoopSources {
 public:
  StackSources(asio::local::stream_protocol::acceptor& control, SupervisedStack stack,
               const SupervisorTimings& timings)
      : control_(control), signals_(control.get_executor()), stack_(stack), timings_(timings) {}

  // SIGTERM is added here and not in the constructor, so creating the object does not yet take the
  // signal away from its default action.
  Result<void> listen_sigterm() override {
    boost::system::error_code ec;
    signals_.add(SIGTERM, ec);
    if (ec) return std::unexpected(nolt::os_error(ec.value()).context("listen for SIGTERM"));
    return {};
  }
  asio::awaitable<void> sigterm() override { co_await signals_.async_wait(asio::use_awaitable); }
  asio::awaitable<Result<ControlStream>> accept() override {
    // as_tuple turns a failed accept into a value, so the loop receives an error result instead of
    // an exception.
    auto [ec, socket] = co_await control_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(nolt::os_error(ec.value()));
    co_return std::move(socket);
  }
  asio::awaitable<Result<ExitStatus>> component_exit(StackComponent c) override {
    StartedStack& s = stack_.stack;
    StartedComponent& component = c == StackComponent::server       ? s.server
                                  : c == StackComponent::clickhouse ? s.clickhouse
                                                                    : s.postgresql;
    co_return co_await component.child.wait();
  }
  asio::awaitable<Result<nolt::local::v1::GetActivityResponse>> poll_activity() override {
    co_return co_await call_get_activity(
        stack_.endpoints.grpc_socket, stack_.generation.lifecycle_bearer, timings_.activity_poll);
  }
  asio::awaitable<Result<void>> stop_and_publish_stopped() override {
    // The qualified name selects the free function; unqualified, the member of the same name would
    // hide it.
    co_return co_await supervisor::stop_and_publish_stopped(stack_);
  }

 private:
  asio::local::stream_protocol::acceptor& control_;
  asio::signal_set signals_;
  SupervisedStack stack_;
  // Held by reference like control_, so both must outlive this object; in supervise they do, as
  // the loop is awaited there.
  const SupervisorTimings& timings_;
};

// Uses the overload that reports through an error code, so a path that can't be removed neither
// throws nor turns an orderly stop into a failure.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

asio::awaitable<Result<void>> supervise(const ManagedRoots& roots, int ready_fd,
                                        const SupervisorTimings& timings) {
  auto made = NOLT_CO_TRY(set_up(roots));
  SetUp& s = made;
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor control(executor);
  boost::system::error_code ec;
  // The acceptor takes over the descriptor only if assign succeeds. Until then s.control still
  // owns it and closes it on the error return; afterwards it must be released, or both owners
  // would close the same number.
  control.assign(asio::local::stream_protocol(), s.control.get(), ec);
  if (ec) co_return std::unexpected(nolt::os_error(ec.value()));
  (void)s.control.release();

  StackEndpoints endpoints{s.paths.postgresql_dir, s.paths.grpc, s.paths.upload, s.executable};
  ComponentProcesses processes;
  auto started =
      co_await start_stack_components(processes, s.context, s.generation, endpoints,
                                      std::move(s.dashboard), std::move(s.cdn), timings.stack);
  if (!started) {
    nolt::Error start_error = std::move(started).error();
    co_return std::unexpected(record_start_failure(s.context, std::move(start_error)));
  }
  SupervisedStack stack{s.context, *started, s.generation, endpoints, timings.stack};

  // The components are running from here on, so a plain return would leave them without a
  // supervisor; errors go through stop_after_failure first.
  auto running = running_stack(s, *started);
  if (!running) {
    nolt::Error failure = std::move(running).error().context("record started process identities");
    co_return std::unexpected(co_await stop_after_failure(stack, std::move(failure)));
  }
  EnsureOutput ensure = build_ensure_output(s.context.manifest, *running, s.generation);
  // Intent and running record change places in a single write, so the file passes from one to the
  // other with no state in between that names neither.
  s.context.manifest.launching.reset();
  s.context.manifest.running = *running;
  s.context.manifest.degraded_reason.reset();
  if (auto published = write_runtime_manifest(s.context.manifest, runtime_manifest_path(roots));
      !published) {
    nolt::Error failure = std::move(published).error().context("publish running stack");
    co_return std::unexpected(co_await stop_after_failure(stack, std::move(failure)));
  }
  // Readiness is reported only after the running record is on disk, so a launcher that hears of it
  // can already rely on runtime.json. A launcher that has gone away does not matter to the stack,
  // hence just a warning.
  if (auto reported = write_ready_message(ready_fd, {true, "local stack is ready"}); !reported) {
    write_warning(fmt::format("launcher left before readiness was reported; continuing: {}",
                              reported.error()));
  }

  StackSources sources(control, stack, timings);
  LoopSettings settings{s.generation.supervisor_bearer, ensure, timings};
  auto clock = nolt::async::system_clock();
  auto ended = co_await run_event_loop(sources, *clock, settings);
  if (!ended) {
    nolt::Error failure = std::move(ended).error();
    co_return std::unexpected(co_await stop_after_failure(stack, std::move(failure)));
  }
  // Reached only after the loop ended without error. Closing a Unix socket leaves its path in the
  // file system, so the path is unlinked separately, before the generation's files and the socket
  // directory go.
  control.close(ec);
  ::unlink(s.paths.control.c_str());
  remove_quietly(s.generation.directory);
  remove_quietly(s.paths.dir);
  co_return Result<void>{};
}

}  // namespace

// The origins use the addresses in the running record, which set_up read back from the bound
// sockets. Of the generation's bearers only the server's is handed out, not the supervisor's.
EnsureOutput build_ensure_output(const RuntimeManifest& manifest, const RunningStack& running,
                                 const GenerationFiles& generation) {
  EnsureOutput e;
  e.protocol_min = manifest.protocol_min;
  e.protocol_max = manifest.protocol_max;
  e.installation_uuid = manifest.installation_uuid;
  e.endpoint_generation = running.generation_uuid;
  e.native_socket = running.native_socket;
  e.upload_socket = running.upload_socket;
  e.dashboard_origin = "http://" + to_string(running.dashboard_addr);
  e.cdn_origin = "http://" + to_string(running.cdn_addr);
  e.server_bearer = generation.server_bearer;
  return e;
}

Result<void> run_supervisor(const ManagedRoots& roots, int ready_fd,
                            const SupervisorTimings& timings) {
  // The coroutine keeps references to roots and timings, which stay valid because this call blocks
  // until the task ends.
  return run_task(supervise(roots, ready_fd, timings));
}

}  // namespace nolt_local::supervisor
