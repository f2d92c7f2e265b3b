#include "nolt-server/src/notifier/notifier.h"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/async/clock.h"
#include "common/async/deadline.h"
#include "common/core/duration_text.h"
#include "common/core/env.h"
#include "common/core/log.h"
#include "nolt-server/src/notifier/watchdog_url.h"
#include "nolt-server/src/rpc/watchdog_call.h"

namespace nolt_server::notifier {

namespace {

namespace asio = boost::asio;
using Notice = nolt::NotifyRunLifecycleRequest;
using nolt::grpc::ClientConnection;

constexpr const char* kTarget = "nolt_server::notifier";
constexpr const char* kStartTarget = "nolt_server";
constexpr const char* kSetting = "NOLT_WATCHDOG_URL";
constexpr const char* kDropped = "watchdog notify dropped";
constexpr std::array<std::string_view, kDropReasons> kReasonNames = {"full", "closed", "connect",
                                                                     "timeout", "rpc_error"};

std::string_view reason_name(DropReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::array<nolt::metrics::Counter, kDropReasons> register_reasons(nolt::metrics::Registry& r) {
  auto counter = [&](std::size_t i) {
    return r.counter("vadr2_watchdog_notify_dropped_total", {{"reason", kReasonNames[i]}});
  };
  return {counter(0), counter(1), counter(2), counter(3), counter(4)};
}

struct Delivery {
  // The runtime's executor: a connection makes its own strand on it (a strand on the task's strand
  // would queue every step of a call twice).
  asio::any_io_executor executor;
  std::string url;
  NotifierSettings settings;
  std::shared_ptr<const DropCounters> drops;
};

asio::awaitable<nolt::Result<std::shared_ptr<ClientConnection>>> connect(
    asio::any_io_executor executor, const std::string& url, std::chrono::milliseconds limit) {
  auto endpoint = NOLT_CO_TRY(watchdog_endpoint(url));
  auto connected = co_await nolt::async::with_deadline(*nolt::async::system_clock(), limit,
                                                ClientConnection::connect(executor, endpoint));
  if (!connected) {
    co_return std::unexpected(
        std::move(connected).error().context("connecting to {}:{}", endpoint.host, endpoint.port));
  }
  co_return std::move(*connected);
}

// One notice: connects when needed, calls, and keeps or drops the client by the outcome.
asio::awaitable<void> deliver(const Delivery& d, std::shared_ptr<ClientConnection>& client,
                              Notice notice) {
  if (client && !client->is_open()) client.reset();  // the watchdog went away since the last call
  if (!client) {
    auto connected = co_await connect(d.executor, d.url, d.settings.connect_timeout);
    if (!connected) {
      d.drops->count(DropReason::connect);
      NOLT_LOG(warn, kTarget, "watchdog notify dropped after connect failure",
               {"error", connected.error().to_string()});
      co_return;
    }
    client = std::move(*connected);
  }
  const auto started = std::chrono::steady_clock::now();
  auto answer =
      co_await rpc::call_notify_run_lifecycle(client, std::move(notice), d.settings.rpc_timeout);
  if (answer) co_return;
  client.reset();
  // Our own bound ends the call with status 4 once it has passed. The watchdog enforces the same
  // bound (the call's grpc-timeout) on its own clock, so its 4 can come moments before ours: a 4
  // within the last twentieth of the bound is the bound's; one that comes earlier is its answer.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const bool timed_out = answer.error().code == nolt::StatusCode::deadline_exceeded &&
                         elapsed >= d.settings.rpc_timeout - d.settings.rpc_timeout / 20;
  if (timed_out) {
    d.drops->count(DropReason::timeout);
    NOLT_LOG(warn, kTarget, kDropped, {"reason", reason_name(DropReason::timeout)},
             {"RPC_TIMEOUT", nolt::duration_text(d.settings.rpc_timeout)});
  } else {
    d.drops->count(DropReason::rpc_error);
    NOLT_LOG(warn, kTarget, kDropped, {"reason", reason_name(DropReason::rpc_error)},
             {"error", fmt::format("{}", answer.error())});
  }
}

asio::awaitable<void> watchdog_notify_task(Delivery d, nolt::async::MpscReceiver<Notice> queue) {
  std::shared_ptr<ClientConnection> client;
  while (auto notice = co_await queue.recv()) co_await deliver(d, client, std::move(*notice));
}

}  // namespace

DropCounters::DropCounters(nolt::metrics::Registry& registry)
    : counters_(register_reasons(registry)) {}

void DropCounters::count(DropReason reason) const {
  counters_[static_cast<std::size_t>(reason)].increment();
}

void WatchdogNotifier::notify(Notice&& notice) const {
  auto queued = queue_.try_send(std::move(notice));
  if (queued) return;
  const auto reason =
      queued.error().reason == nolt::async::TrySendError::full ? DropReason::full : DropReason::closed;
  drops_->count(reason);
  NOLT_LOG(warn, kTarget, kDropped, {"reason", reason_name(reason)},
           {"error", nolt::async::try_send_error_text(queued.error().reason)});
}

std::shared_ptr<const WatchdogNotifier> start_watchdog_notifier(asio::any_io_executor executor,
                                                                std::string url,
                                                                NotifierSettings settings) {
  auto drops = std::make_shared<const DropCounters>(*settings.metrics);
  auto [tx, rx] = nolt::async::mpsc_channel<Notice>(settings.capacity);
  Delivery delivery{executor, std::move(url), settings, drops};
  asio::co_spawn(asio::make_strand(executor),
                 watchdog_notify_task(std::move(delivery), std::move(rx)), asio::detached);
  return std::make_shared<const WatchdogNotifier>(std::move(tx), std::move(drops));
}

nolt::Result<std::shared_ptr<const WatchdogNotifier>> start_watchdog_notifier_from_env(
    asio::any_io_executor executor) {
  auto url = NOLT_TRY(nolt::env::env_string_opt(kSetting));
  if (!url) {
    NOLT_LOG(info, kStartTarget, "NOLT_WATCHDOG_URL unset, watchdog notifier disabled");
    return nullptr;
  }
  NOLT_LOG(info, kStartTarget, "watchdog notifier enabled", {"url", redacted_watchdog_url(*url)});
  return start_watchdog_notifier(std::move(executor), std::move(*url));
}

}  // namespace nolt_server::notifier
