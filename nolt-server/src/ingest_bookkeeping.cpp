#include "nolt-server/src/ingest_bookkeeping.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/core/log.h"

namespace nolt_server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nolt_server::ingest";

// SIGTERM sets the flag like ShutdownLocal does; later signals find it set and change nothing.
void watch_sigterm(std::shared_ptr<asio::signal_set> signals,
                   std::shared_ptr<IngestBookkeeping> bookkeeping) {
  signals->async_wait([signals, bookkeeping](const boost::system::error_code& ec, int) {
    if (ec) return;
    bookkeeping->begin_drain();
    watch_sigterm(signals, bookkeeping);
  });
}

asio::awaitable<void> drain_ingest_bookkeeping(std::shared_ptr<IngestBookkeeping> bookkeeping,
                                               ProcessExit exit) {
  while (!bookkeeping->draining()) co_await bookkeeping->wait_wake();
  bool drained = bookkeeping->empty();
  NOLT_LOG(info, kTarget, "shutdown: ingest bookkeeping drain finished, exiting",
           {"drained", drained});
  exit(0);
}

}  // namespace

bool IngestBookkeeping::begin_drain() {
  if (!set_draining()) return false;
  wake();
  return true;
}

void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

nolt::Result<std::shared_ptr<IngestBookkeeping>> start_ingest_bookkeeping(
    const asio::any_io_executor& executor, ProcessExit exit) {
  auto bookkeeping = std::make_shared<IngestBookkeeping>();
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) return std::unexpected(nolt::Error(ec.message()).context("install SIGTERM handler"));
  watch_sigterm(std::move(signals), bookkeeping);
  asio::co_spawn(executor, drain_ingest_bookkeeping(bookkeeping, std::move(exit)), asio::detached);
  return bookkeeping;
}

}  // namespace nolt_server
