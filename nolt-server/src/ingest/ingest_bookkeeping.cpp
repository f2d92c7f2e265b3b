#include "nolt-server/src/ingest/ingest_bookkeeping.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/async/deadline.h"
#include "common/core/log.h"
#include "nolt-server/src/ingest/bookkeeping_flush.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBookkeepingTarget = "nolt_server::ingest";

// The signal only becomes an event of the drain task's wait; the task sets the flag.
void watch_sigterm(std::shared_ptr<asio::signal_set> signals,
                   std::shared_ptr<IngestBookkeeping> bookkeeping) {
  signals->async_wait([signals, bookkeeping](const boost::system::error_code& ec, int) {
    if (ec) return;
    bookkeeping->signal_sigterm();
    watch_sigterm(signals, bookkeeping);
  });
}

asio::awaitable<void> flush_within(IngestBookkeeping& bookkeeping, const DrainSettings& s,
                                   std::chrono::milliseconds limit) {
  if (!s.pool) co_return;  // a record without a database: nothing can be written
  // Over the limit the flush is abandoned at its current await; what it did not finish stays
  // pending.
  co_await nolt::async::with_deadline(
      *s.clock, limit, flush_ingest_bookkeeping(bookkeeping, *s.pool, s.versions, *s.clock));
}

enum class Event { tick, sigterm, wake };

// The first ready event, tested from a random one on so that none starves; waits for one when
// none is ready.
asio::awaitable<Event> next_event(IngestBookkeeping& bookkeeping, const nolt::async::Clock& clock,
                                  nolt::async::Clock::time_point next_tick,
                                  std::minstd_rand& random) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    int first = static_cast<int>(random() % 3);
    for (int k = 0; k < 3; ++k) {
      switch (static_cast<Event>((first + k) % 3)) {
        case Event::tick:
          if (clock.now() >= next_tick) co_return Event::tick;
          break;
        case Event::sigterm:
          if (bookkeeping.take_sigterm()) co_return Event::sigterm;
          break;
        case Event::wake:
          if (bookkeeping.take_wake()) co_return Event::wake;
          break;
      }
    }
    co_await (clock.sleep_until(next_tick) || bookkeeping.wait_event());
  }
}

asio::awaitable<void> drain_ingest_bookkeeping(std::shared_ptr<IngestBookkeeping> bookkeeping,
                                               DrainSettings s) {
  const nolt::async::Clock& clock = *s.clock;
  std::minstd_rand random(std::random_device{}());
  auto next_tick = clock.now();  // the first tick completes at once
  while (!bookkeeping->draining()) {
    Event event = co_await next_event(*bookkeeping, clock, next_tick, random);
    if (event == Event::tick) {
      co_await flush_within(*bookkeeping, s, s.running_flush_limit);
      // Missed ticks are skipped, not delivered in a burst.
      auto now = clock.now();
      while (next_tick <= now) next_tick += s.tick;
    } else if (event == Event::sigterm) {
      bookkeeping->begin_drain();
    }
  }

  auto deadline = clock.now() + s.drain_budget;
  bool drained = false;
  for (;;) {
    co_await flush_within(*bookkeeping, s, s.drain_flush_limit);
    drained = bookkeeping->empty();
    if (drained || clock.now() >= deadline) break;
    co_await clock.sleep_for(s.drain_pause);
  }
  NOLT_LOG(info, kBookkeepingTarget, "shutdown: ingest bookkeeping drain finished, exiting",
           {"drained", drained});
  if (drained) {
    s.exit(0);
    co_return;
  }
  // Run versions and last-metric times still pending wait for the next start, whose outbox
  // reconcile takes them from the stored points.
  std::size_t lost = bookkeeping->with_pending([](const PendingBookkeeping& p) {
    return p.touches.size();
  });
  NOLT_LOG(warn, kBookkeepingTarget, "shutdown: ingest bookkeeping left unwritten",
           {"runs_lost", lost});
  s.exit(1);
}

}  // namespace

bool IngestBookkeeping::begin_drain() {
  if (!set_draining()) return false;
  wake();
  return true;
}

void IngestBookkeeping::wake() {
  woken_.store(true);
  events_.notify_one();
}

asio::awaitable<void> IngestBookkeeping::wait_wake() {
  while (!take_wake()) co_await events_.wait();
}

void IngestBookkeeping::signal_sigterm() {
  sigterm_.store(true);
  events_.notify_one();
}

void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

nolt::Result<std::shared_ptr<IngestBookkeeping>> start_ingest_bookkeeping(
    const asio::any_io_executor& executor, DrainSettings settings) {
  auto bookkeeping = std::make_shared<IngestBookkeeping>(settings.series_cache, settings.tracker);
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) return std::unexpected(nolt::Error(ec.message()).context("install SIGTERM handler"));
  watch_sigterm(std::move(signals), bookkeeping);
  asio::co_spawn(asio::make_strand(executor),
                 drain_ingest_bookkeeping(bookkeeping, std::move(settings)), asio::detached);
  return bookkeeping;
}

}  // namespace nolt_server::ingest
