#include "nolt-server/src/pg/pool.h"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/core/error.h"
#include "common/core/log.h"

namespace nolt_server::pg {

using nolt::Error;
using nolt::ErrorKind;
using nolt::Result;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "nolt_server::pg";

// Worth another try while the acquisition time lasts: the server is not (yet) accepting
// connections, or has no slot free right now.
bool transient_connect_error(const Error& e) {
  if (e.kind() == ErrorKind::sqlstate) {
    return e.code() == "57P03" || e.code() == "53300";  // cannot_connect_now, too_many_connections
  }
  if (e.kind() != ErrorKind::io) return false;
  const std::string& m = e.message();
  return m.find("Connection refused") != std::string::npos ||
         m.find("No such file or directory") != std::string::npos;
}

// Sleeps on the pool's clock; false when the wait was cancelled.
asio::awaitable<bool> sleep_until(const nolt::async::Clock& clock, Clock::time_point until) {
  try {
    co_await clock.sleep_until(until);
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

Error cancelled_error() {
  return Error("PostgreSQL acquisition abandoned", ErrorKind::cancelled);
}

}  // namespace

Error pool_timeout_error() {
  return Error("pool timed out while waiting for an open connection", ErrorKind::pool_timeout);
}

Error pool_closed_error() {
  return Error("attempted to acquire a connection on a closed pool", ErrorKind::pool_closed);
}

struct Pool::Waiter {
  explicit Waiter(asio::any_io_executor executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  enum class State { waiting, granted, closed } state = State::waiting;  // under Pool::mutex_
  Grant grant;
};

// ---- PooledConnection ----------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point opened_at)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_at_(opened_at) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opened_at_ = other.opened_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->release(std::move(conn_), opened_at_);
  pool_.reset();
}

// ---- Transaction ---------------------------------------------------------------------------

asio::awaitable<Result<Transaction>> Transaction::begin(PooledConnection conn,
                                                        std::string_view begin) {
  NOLT_CO_CHECK(conn->query(begin));
  co_return Transaction(std::move(conn));
}

asio::awaitable<Result<Rows>> Transaction::query(std::string_view sql, const Params& params,
                                                 Format results) {
  co_return co_await conn_->query(sql, params, results);
}

asio::awaitable<Result<void>> Transaction::commit() {
  NOLT_CO_LET(done, conn_->query("COMMIT"));
  // COMMIT of a transaction that already failed answers ROLLBACK instead of an error.
  if (done.command() != "COMMIT") {
    co_return std::unexpected(
        Error(fmt::format("transaction was rolled back ({})", done.command())));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Transaction::rollback() {
  NOLT_CO_CHECK(conn_->query("ROLLBACK"));
  co_return Result<void>{};
}

// ---- Pool ----------------------------------------------------------------------------------

Pool::Pool(asio::any_io_executor executor, ConnectOptions connect, PoolOptions options)
    : connect_(std::move(connect)),
      options_(std::move(options)),
      strand_(asio::make_strand(executor)) {}

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, ConnectOptions connect,
                                   PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(executor, std::move(connect), std::move(options)));
  // The reaper keeps the stop signal alive (its slot lives there), never the pool.
  auto reaper = [](std::weak_ptr<Pool> weak, std::shared_ptr<const nolt::async::Clock> clock,
                   Clock::duration interval,
                   std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
    while (co_await sleep_until(*clock, clock->now() + interval)) {
      auto p = weak.lock();
      if (!p) co_return;
      p->reap();
    }
  };
  auto& stop = pool->stop_reaper_;
  asio::co_spawn(pool->strand_,
                 reaper(pool, pool->options_.clock, pool->options_.reap_interval, stop),
                 asio::bind_cancellation_slot(stop->slot(), asio::detached));
  return pool;
}

Pool::~Pool() {
  close();
  canceller_.join();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size(), waiters_.size()};
}

bool Pool::expired(Clock::time_point opened_at, Clock::time_point now) const {
  return now - opened_at >= options_.max_lifetime;
}

void Pool::close() {
  std::deque<Idle> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    waiters.swap(waiters_);
    open_ -= idle.size();
    for (auto& w : waiters) w->state = Waiter::State::closed;
  }
  for (auto& w : waiters) w->signal.try_send(boost::system::error_code{});
  idle.clear();
  asio::post(strand_, [stop = stop_reaper_] { stop->emit(asio::cancellation_type::all); });
}

void Pool::reap() {
  std::vector<std::unique_ptr<Connection>> closing;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    auto now = options_.clock->now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(it->opened_at, now) || now - it->idle_since >= options_.idle_timeout) {
        closing.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
        if (auto w = grant_slot_locked()) woken.push_back(std::move(w));
      } else {
        ++it;
      }
    }
  }
  for (auto& w : woken) w->signal.try_send(boost::system::error_code{});
}

std::shared_ptr<Pool::Waiter> Pool::grant_slot_locked() {
  if (closed_ || waiters_.empty() || open_ >= options_.max_connections) return nullptr;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->state = Waiter::State::granted;
  ++open_;
  return w;
}

void Pool::release_slot() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    --open_;
    woken = grant_slot_locked();
  }
  if (woken) woken->signal.try_send(boost::system::error_code{});
}

void Pool::release(std::unique_ptr<Connection> conn, Clock::time_point opened_at) {
  std::shared_ptr<Waiter> woken;
  std::unique_ptr<Connection> discard;
  {
    std::lock_guard lock(mutex_);
    auto now = options_.clock->now();
    if (closed_ || !conn->reusable() || expired(opened_at, now)) {
      discard = std::move(conn);
      --open_;
      woken = grant_slot_locked();
    } else if (!waiters_.empty()) {
      woken = std::move(waiters_.front());
      waiters_.pop_front();
      woken->state = Waiter::State::granted;
      woken->grant = Grant{std::move(conn), opened_at};
    } else {
      idle_.push_back(Idle{std::move(conn), opened_at, now});
    }
  }
  if (discard) dispose(std::move(discard));
  if (woken) woken->signal.try_send(boost::system::error_code{});
}

void Pool::dispose(std::unique_ptr<Connection> conn) {
  if (!conn->broken()) return;  // closing it is enough
  // A statement may still run on the server: ask for it to be cancelled before closing, so an
  // abandoned query stops holding locks.
  PGconn* raw = conn->release();
  asio::post(canceller_, [raw] {
    if (PGcancel* cancel = PQgetCancel(raw)) {
      char why[256];
      if (!PQcancel(cancel, why, sizeof why)) {
        NOLT_LOG(debug, kTarget, "cancelling an abandoned statement failed", {"error", why});
      }
      PQfreeCancel(cancel);
    }
    PQfinish(raw);
  });
}

asio::awaitable<Result<PooledConnection>> Pool::acquire() {
  auto started = options_.clock->now();
  auto deadline = started + options_.acquire_timeout;
  Grant grant;
  bool must_wait = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(pool_closed_error());
    if (waiters_.empty() && !idle_.empty()) {
      // The most recently used one: the others may then reach their idle time-out.
      grant = Grant{std::move(idle_.back().conn), idle_.back().opened_at};
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
    } else {
      must_wait = true;
    }
  }
  if (must_wait) {
    NOLT_CO_LET(waited, wait_for_grant(deadline));
    grant = std::move(waited);
  }
  auto conn = co_await ready(std::move(grant), deadline);
  auto elapsed = options_.clock->now() - started;
  if (conn && elapsed > options_.slow_acquire_threshold) {
    NOLT_LOG(warn, kTarget, "acquiring a PostgreSQL connection was slow",
             {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
             {"threshold_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(options_.slow_acquire_threshold)
                  .count()});
  }
  co_return conn;
}

asio::awaitable<Result<Pool::Grant>> Pool::wait_for_grant(Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(pool_closed_error());
    waiters_.push_back(waiter);
  }
  bool cancelled = false;
  try {
    co_await (waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              sleep_until(*options_.clock, deadline));
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (!cancelled) {
    auto state = co_await asio::this_coro::cancellation_state;
    cancelled = state.cancelled() != asio::cancellation_type::none;
  }

  std::unique_lock lock(mutex_);
  switch (waiter->state) {
    case Waiter::State::closed:
      co_return std::unexpected(pool_closed_error());
    case Waiter::State::granted:
      lock.unlock();
      if (cancelled) {  // granted just as the caller gave up: pass it on
        if (waiter->grant.conn) {
          release(std::move(waiter->grant.conn), waiter->grant.opened_at);
        } else {
          release_slot();
        }
        co_return std::unexpected(cancelled_error());
      }
      co_return std::move(waiter->grant);
    case Waiter::State::waiting:
      std::erase(waiters_, waiter);
      co_return std::unexpected(cancelled ? cancelled_error() : pool_timeout_error());
  }
  co_return std::unexpected(pool_timeout_error());
}

asio::awaitable<Result<PooledConnection>> Pool::ready(Grant grant, Clock::time_point deadline) {
  if (grant.conn) {
    auto now = options_.clock->now();
    bool usable = !expired(grant.opened_at, now);
    if (usable && options_.test_before_acquire) {
      auto pinged = co_await (grant.conn->ping() || sleep_until(*options_.clock, deadline));
      usable = pinged.index() == 0 && std::get<0>(pinged).has_value();
    }
    if (usable)
      co_return PooledConnection(shared_from_this(), std::move(grant.conn), grant.opened_at);
    // Replace it, keeping its slot.
    dispose(std::move(grant.conn));
  }
  auto opened = co_await connect(deadline);
  if (!opened) {
    release_slot();
    co_return std::unexpected(std::move(opened).error());
  }
  co_return PooledConnection(shared_from_this(), std::move(*opened), options_.clock->now());
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::connect(Clock::time_point deadline) {
  auto backoff = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(10));
  const auto max_backoff = std::max<Clock::duration>((deadline - options_.clock->now()) / 5, {});
  while (true) {
    auto attempt = co_await (Connection::open(connect_) || sleep_until(*options_.clock, deadline));
    if (attempt.index() == 1) {
      if (!std::get<1>(attempt)) co_return std::unexpected(cancelled_error());
      co_return std::unexpected(pool_timeout_error());
    }
    auto& opened = std::get<0>(attempt);
    if (opened || !transient_connect_error(opened.error())) co_return std::move(opened);
    auto pause = std::min(backoff, max_backoff);
    if (options_.clock->now() + pause >= deadline) {
      co_await sleep_until(*options_.clock, deadline);
      co_return std::unexpected(pool_timeout_error());
    }
    if (!co_await sleep_until(*options_.clock, options_.clock->now() + pause))
      co_return std::unexpected(cancelled_error());
    backoff *= 2;
  }
}

asio::awaitable<Result<Rows>> Pool::query(std::string_view sql, const Params& params,
                                          Format results) {
  NOLT_CO_LET(conn, acquire());
  co_return co_await conn->query(sql, params, results);
}

asio::awaitable<Result<Transaction>> Pool::begin(std::string_view begin) {
  NOLT_CO_LET(conn, acquire());
  co_return co_await Transaction::begin(std::move(conn), begin);
}

asio::awaitable<Result<std::shared_ptr<Pool>>> connect_postgres_pool(std::string_view url,
                                                                     PoolOptions options) {
  auto connect = NOLT_CO_TRY(parse_connect_options(url));
  auto pool =
      Pool::create(co_await asio::this_coro::executor, std::move(connect), std::move(options));
  auto first = co_await pool->acquire();
  if (!first) {
    pool->close();
    co_return std::unexpected(std::move(first).error());
  }
  co_return pool;
}

}  // namespace nolt_server::pg
