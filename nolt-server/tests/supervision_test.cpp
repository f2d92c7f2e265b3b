/*
 * Checks which error ends the supervision of a native listener and a set of HTTP listeners. Each
 * table row scripts how every listener ends; the listeners are built from that script, handed to
 * the supervisor and run on an io_context until it returns an error, whose text is compared. Any
 * end counts, a clean return and an exception included, and so does having no HTTP listener.
 */
#include "nolt-server/src/startup/supervision.h"
#include "common/testing/run_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolt_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How a listener (the native one or an HTTP task) ends in a case; only one of them ends.
enum class End { never, ok, error, panic };

asio::awaitable<nolt::Result<void>> listener(End end) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Even an immediate end goes through a timer, so the listener finishes from the event loop like
  // a real one. The 24 hours of `never` outlast any case.
  timer.expires_after(end == End::never ? std::chrono::hours(24) : 0s);
  co_await timer.async_wait(asio::use_awaitable);
  if (end == End::panic) throw std::runtime_error("listener blew up");
  if (end == End::error) co_return nolt::fail("bind metrics listener at 127.0.0.1:1");
  co_return nolt::Result<void>{};
}

// Supervision returns an error in every case, never a success; turning it into text lets one table
// column cover them all.
asio::awaitable<std::string> supervised(startup::ListenerTaskSet tasks,
                                        asio::awaitable<nolt::Result<void>> native) {
  nolt::Error error = co_await supervise_listeners(std::move(tasks), std::move(native));
  co_return error.to_string();
}

struct Case {
  const char* name;
  End native;
  std::vector<End> http;
  std::string error;
};

// In the rows with two HTTP listeners the ending one comes second, so the supervisor must watch
// the whole set and not just its first member.
const Case kCases[] = {
    {"native listener fails", End::error, {End::never}, "bind metrics listener at 127.0.0.1:1"},
    {"native listener returns", End::ok, {End::never}, "native gRPC listener exited unexpectedly"},
    {"no HTTP listener", End::never, {}, "no HTTP listeners are running"},
    {"HTTP listener returns", End::never, {End::never, End::ok},
     "HTTP listener exited unexpectedly"},
    {"HTTP listener fails", End::never, {End::error}, "bind metrics listener at 127.0.0.1:1"},
    {"HTTP listener panics", End::never, {End::never, End::panic},
     "panicked: listener blew up"},
};

TEST(SuperviseListeners, TheFirstListenerToEndDecides) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new io_context per case discards listeners still waiting on their long timers, so none
    // reaches the next case.
    asio::io_context io;
    auto ex = io.get_executor();
    startup::ListenerTaskSet tasks;
    for (End end : c.http) tasks.add(ex, nolt::async::spawn(ex, listener(end)));
    EXPECT_EQ(nolt::testing::run_io(io, supervised(std::move(tasks), listener(c.native))), c.error);
  }
}

}  // namespace
}  // namespace nolt_server
