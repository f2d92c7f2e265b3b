// The connection pool every PostgreSQL statement of the server goes through: at most
// `max_connections` connections, opened on demand; waiters are served first come, first served
// and give up after `acquire_timeout` (ErrorKind::pool_timeout); an idle connection is pinged
// before it is handed out; connections older than `max_lifetime` or idle longer than
// `idle_timeout` are closed. A connection that comes back inside a transaction, or with a
// statement still running (its caller gave up), never returns to the pool: its statement is
// cancelled and the connection closed.
//
//   auto pool = Pool::create(executor, options);
//   NOLT_CO_LET(rows, pool->query("SELECT version FROM global_seq WHERE id = 1"));
//   NOLT_CO_LET(tx, pool->begin());   // commit() or rollback(); dropping it rolls back
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/clock.h"
#include "common/core/error.h"
#include "nolt-server/src/pg/connection.h"

namespace nolt_server::pg {

using Clock = nolt::async::Clock;

struct PoolOptions {
  size_t max_connections = 16;
  // Also the time allowed to open a connection for a waiter.
  Clock::duration acquire_timeout = std::chrono::seconds(10);
  // An acquisition slower than this is logged as a warning.
  Clock::duration slow_acquire_threshold = std::chrono::seconds(2);
  Clock::duration max_lifetime = std::chrono::seconds(1800);
  Clock::duration idle_timeout = std::chrono::seconds(600);
  bool test_before_acquire = true;
  // How often idle and expired connections are looked for.
  Clock::duration reap_interval = std::chrono::seconds(60);
  // Every time-out, pause and age above is measured on it; tests move a ManualClock by hand.
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
};

class Pool;
class Transaction;

// A connection on loan from the pool; going out of scope gives it back (or discards it).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                   Clock::time_point opened_at);
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  Clock::time_point opened_at_;
};

// A transaction on one pooled connection. Dropped without commit() or rollback(), it is rolled
// back by the server when its connection is closed (it is never reused).
class Transaction {
 public:
  // Sends `begin` ("BEGIN" unless told otherwise) on the connection.
  static asio::awaitable<nolt::Result<Transaction>> begin(PooledConnection conn,
                                                          std::string_view begin = "BEGIN");
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  asio::awaitable<nolt::Result<Rows>> query(std::string_view sql, const Params& params = {},
                                            Format results = Format::text);
  // Fails, and commits nothing, when the server ended the transaction in a rollback.
  asio::awaitable<nolt::Result<void>> commit();
  asio::awaitable<nolt::Result<void>> rollback();
  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(asio::any_io_executor executor, ConnectOptions connect,
                                      PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::awaitable<nolt::Result<PooledConnection>> acquire();
  // One statement on a pooled connection (its own implicit transaction).
  asio::awaitable<nolt::Result<Rows>> query(std::string_view sql, const Params& params = {},
                                            Format results = Format::text);
  asio::awaitable<nolt::Result<Transaction>> begin(std::string_view begin = "BEGIN");

  // Refuses new acquisitions (ErrorKind::pool_closed), wakes the waiters with that error and
  // closes the idle connections; loans still out are closed when they come back.
  void close();
  // Closes idle connections past their idle time or lifetime (the reaper does this regularly).
  void reap();

  struct Stats {
    size_t open;
    size_t idle;
    size_t waiting;
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Waiter;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
  };
  // What an acquisition got: a connection to reuse, or the right to open one.
  struct Grant {
    std::unique_ptr<Connection> conn;
    Clock::time_point opened_at;
  };

  Pool(asio::any_io_executor executor, ConnectOptions connect, PoolOptions options);
  asio::awaitable<nolt::Result<Grant>> wait_for_grant(Clock::time_point deadline);
  asio::awaitable<nolt::Result<PooledConnection>> ready(Grant grant, Clock::time_point deadline);
  asio::awaitable<nolt::Result<std::unique_ptr<Connection>>> connect(Clock::time_point deadline);
  void release(std::unique_ptr<Connection> conn, Clock::time_point opened_at);
  // Gives up one counted connection slot (a waiter may then open a connection in its place).
  void release_slot();
  std::shared_ptr<Waiter> grant_slot_locked();
  void dispose(std::unique_ptr<Connection> conn);
  bool expired(Clock::time_point opened_at, Clock::time_point now) const;

  const ConnectOptions connect_;
  const PoolOptions options_;
  asio::strand<asio::any_io_executor> strand_;
  // Emitted on strand_ only.
  std::shared_ptr<asio::cancellation_signal> stop_reaper_ =
      std::make_shared<asio::cancellation_signal>();
  asio::thread_pool canceller_{1};  // PQcancel blocks, so it runs here

  mutable std::mutex mutex_;
  bool closed_ = false;
  size_t open_ = 0;  // connections open or being opened
  std::deque<Idle> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Parses the URL, builds the pool and opens one connection within the acquire time-out, so an
// unreachable server or a refused login fails here rather than at the first request.
// `options` has no default: g++ 12 destroys a defaulted class-type coroutine argument twice.
asio::awaitable<nolt::Result<std::shared_ptr<Pool>>> connect_postgres_pool(
    std::string_view url, PoolOptions options);

// Where DATABASE_URL points when it is unset or blank.
inline constexpr std::string_view kDefaultDatabaseUrl = "postgresql://vadr2@localhost:5432/vadr2";

// The pool error kinds, as the status mappings classify them.
nolt::Error pool_timeout_error();
nolt::Error pool_closed_error();

}  // namespace nolt_server::pg
