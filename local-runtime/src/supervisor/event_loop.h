// The supervisor's event loop after readiness: one task that waits on six sources (SIGTERM, the
// control socket, the 1 s tick, the exits of nolt-server, ClickHouse and PostgreSQL), takes one
// ready event per wait starting at a random source, and handles it to its end before the next
// wait. Each source keeps at most one event pending until the loop takes it, so a source that is
// always ready cannot starve the others.
//
// The loop answers "ensure" and "stop" on the control socket, keeps holds, polls GetActivity on
// each tick, and ends with an orderly stop (SIGTERM, "stop", idle shutdown: success once the stop
// succeeded) or with the error that the caller hands to stop_after_failure. Everything it waits
// on and does to the stack goes through LoopSources, and all time through the given clock.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "local-runtime/src/supervisor/child.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/supervisor.h"
#include "proto/nolt_local_v1.pb.h"

namespace nolt_local::supervisor {

// In the order in which a wait lists them.
enum class SupervisorEvent : size_t {
  sigterm,
  control,
  tick,
  server_exit,
  clickhouse_exit,
  postgresql_exit
};
inline constexpr size_t kSupervisorEventCount = 6;

// The first ready source at or after `start`, wrapping around; none when none is ready.
std::optional<SupervisorEvent> select_supervisor_event(
    const std::array<bool, kSupervisorEventCount>& ready, size_t start);

using ControlStream = boost::asio::local::stream_protocol::socket;

// Components by their exit event: 0 nolt-server, 1 ClickHouse, 2 PostgreSQL.
enum class StackComponent : size_t { server, clickhouse, postgresql };

class LoopSources {
 public:
  virtual ~LoopSources() = default;
  // Called once at loop start, before the first wait.
  virtual nolt::Result<void> listen_sigterm() = 0;
  virtual boost::asio::awaitable<void> sigterm() = 0;
  virtual boost::asio::awaitable<nolt::Result<ControlStream>> accept() = 0;
  // Completes once the component's process has exited.
  virtual boost::asio::awaitable<nolt::Result<ExitStatus>> component_exit(StackComponent c) = 0;
  // One GetActivity call; the loop bounds it.
  virtual boost::asio::awaitable<nolt::Result<nolt::local::v1::GetActivityResponse>>
  poll_activity() = 0;
  // The orderly stop and its publication in runtime.json.
  virtual boost::asio::awaitable<nolt::Result<void>> stop_and_publish_stopped() = 0;
  // One line (without its newline) for the supervisor's log; standard error by default.
  virtual void warn(std::string_view line);
  // Uniform over the sources.
  virtual size_t random_start();
};

struct LoopSettings {
  std::string supervisor_bearer;
  EnsureOutput endpoints;
  SupervisorTimings timings;
};

boost::asio::awaitable<nolt::Result<void>> run_event_loop(LoopSources& sources,
                                                          const nolt::async::Clock& clock,
                                                          const LoopSettings& settings);

}  // namespace nolt_local::supervisor
