// Supervision of the listeners once the server serves: the native gRPC listener is driven here,
// while the HTTP listener tasks run on their own. The server is meant to run until it is stopped
// from outside, so any listener that ends, well or badly, ends the server with an error.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/async/mpsc.h"
#include "common/async/spawn.h"
#include "common/core/error.h"
#include "nolt-server/src/http_transport/server.h"

namespace nolt_server::startup {

// The running HTTP listener tasks; hands out finished ones in the order they finish.
class ListenerTaskSet {
 public:
  using Outcome = nolt::async::JoinResult<nolt::Result<void>>;

  ListenerTaskSet();

  void add(const boost::asio::any_io_executor& executor, http_transport::ListenerTask task);
  std::size_t size() const { return count_; }

  // The next task to end, or nullopt when no task is left. No task may be added afterwards.
  boost::asio::awaitable<std::optional<Outcome>> next();

 private:
  explicit ListenerTaskSet(
      std::pair<nolt::async::MpscSender<Outcome>, nolt::async::MpscReceiver<Outcome>> channel);

  std::optional<nolt::async::MpscSender<Outcome>> sender_;  // dropped by the first next()
  nolt::async::MpscReceiver<Outcome> receiver_;
  std::size_t count_ = 0;
};

// Waits for the first of the native gRPC operation and the task set to finish and turns what
// finished into the server's error: "native gRPC listener exited unexpectedly", "no HTTP
// listeners are running", "HTTP listener exited unexpectedly", or the listener's own error or
// task failure.
boost::asio::awaitable<nolt::Error> supervise_listeners(
    ListenerTaskSet tasks, boost::asio::awaitable<nolt::Result<void>> native_grpc);

}  // namespace nolt_server::startup
