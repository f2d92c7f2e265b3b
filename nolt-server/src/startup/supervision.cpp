#include "nolt-server/src/startup/supervision.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace nolt_server::startup {

namespace asio = boost::asio;

namespace {

// Each task's end goes into the set's channel; the channel closes when the last one has.
asio::awaitable<void> report_end(http_transport::ListenerTask task,
                                 nolt::async::MpscSender<ListenerTaskSet::Outcome> to) {
  auto outcome = co_await std::move(task).join();
  co_await to.send(std::move(outcome));
}

nolt::Error from_native_grpc(const nolt::Result<void>& outcome) {
  if (!outcome) return outcome.error();
  return nolt::Error("native gRPC listener exited unexpectedly");
}

nolt::Error from_listener_task(const std::optional<ListenerTaskSet::Outcome>& ended) {
  if (!ended) return nolt::Error("no HTTP listeners are running");
  if (!*ended) return nolt::Error(ended->error().message());
  if (!**ended) return (*ended)->error();
  return nolt::Error("HTTP listener exited unexpectedly");
}

}  // namespace

ListenerTaskSet::ListenerTaskSet() : ListenerTaskSet(nolt::async::mpsc_channel<Outcome>(8)) {}

ListenerTaskSet::ListenerTaskSet(
    std::pair<nolt::async::MpscSender<Outcome>, nolt::async::MpscReceiver<Outcome>> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

void ListenerTaskSet::add(const asio::any_io_executor& executor,
                          http_transport::ListenerTask task) {
  asio::co_spawn(executor, report_end(std::move(task), *sender_), asio::detached);
  ++count_;
}

asio::awaitable<std::optional<ListenerTaskSet::Outcome>> ListenerTaskSet::next() {
  sender_.reset();
  co_return co_await receiver_.recv();
}

asio::awaitable<nolt::Error> supervise_listeners(ListenerTaskSet tasks,
                                                 asio::awaitable<nolt::Result<void>> native_grpc) {
  using namespace asio::experimental::awaitable_operators;
  auto race = std::move(native_grpc) || tasks.next();
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return from_native_grpc(std::get<0>(first));
  co_return from_listener_task(std::get<1>(first));
}

}  // namespace nolt_server::startup
