// One PostgreSQL connection on libpq in non-blocking mode, driven by Asio: the socket is watched
// with a posix::stream_descriptor and every wait is a coroutine suspension, so no thread waits
// for the server.
//
// Failures are nolt::Error values: ErrorKind::sqlstate (the server refused a statement or the
// login; code() holds the SQLSTATE), ErrorKind::io (the link failed: refused, reset, closed),
// ErrorKind::cancelled (the caller gave up), ErrorKind::invalid_data (a value could not be bound).
// A statement abandoned midway leaves the connection broken(); the pool then cancels the
// statement and discards the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/params.h"
#include "nolt-server/src/pg/rows.h"

struct pg_conn;

namespace nolt_server::pg {

namespace asio = boost::asio;

// Parsed connection settings (libpq keywords and values).
struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> settings;
};

// Parses a postgres:// or postgresql:// URL (or a keyword=value string).
nolt::Result<ConnectOptions> parse_connect_options(std::string_view url);

class Connection {
 public:
  // Opens a connection; the login's error keeps its SQLSTATE.
  static asio::awaitable<nolt::Result<std::unique_ptr<Connection>>> open(
      const ConnectOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters.
  asio::awaitable<nolt::Result<Rows>> query(std::string_view sql, const Params& params = {},
                                            Format results = Format::text);
  // One round trip without a statement: proves the link and the session still work.
  asio::awaitable<nolt::Result<void>> ping();

  // A statement was abandoned or the link failed: the connection must not be reused.
  bool broken() const { return broken_; }
  // Idle, not inside a transaction, not broken: safe to hand to the next user.
  bool reusable() const;

  // Gives up the libpq handle (the socket watch is dropped first). Used to cancel an abandoned
  // statement away from the I/O threads.
  pg_conn* release();

 private:
  Connection(pg_conn* conn, asio::any_io_executor executor);
  asio::awaitable<nolt::Result<void>> flush();
  asio::awaitable<nolt::Result<Rows>> read_results();
  asio::awaitable<nolt::Result<void>> wait_readable();
  nolt::Error link_error(std::string_view what);

  pg_conn* conn_;
  asio::posix::stream_descriptor socket_;
  bool broken_ = false;
};

// A libpq error text without its trailing newline and "ERROR:  " style prefix.
std::string clean_libpq_message(std::string_view text);

}  // namespace nolt_server::pg
