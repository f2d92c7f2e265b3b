// The ClickHouse client: statements over ClickHouse's HTTP interface on a pool of keep-alive
// HTTP/1.1 connections, plain TCP or TLS with a pinned root. User and password travel with every
// request, and so do the client's settings (in the order they were added).
//
// Failures are nolt::Error values whose kind tells them apart: ErrorKind::network (connect, reset,
// refused scheme), ErrorKind::timeout (a phase deadline passed), ErrorKind::server (ClickHouse
// answered with an error; code() holds its exception code).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"

namespace boost::asio::ssl {
class context;
}

namespace nolt_server::clickhouse {

namespace asio = boost::asio;
using Settings = std::vector<std::pair<std::string, std::string>>;
using Duration = std::chrono::steady_clock::duration;

struct Transport {
  // Null: plain HTTP only (an https URL is refused when connecting). Set: HTTPS only, verified
  // against this context's roots and `verify_host`.
  std::shared_ptr<asio::ssl::context> tls;
  std::string verify_host;
  Duration idle_timeout = std::chrono::seconds(2);
  std::chrono::seconds tcp_keepalive{60};
  Duration connect_timeout = std::chrono::seconds(10);
};

struct Deadlines {
  std::optional<Duration> send;    // each write of the request or of one chunk
  std::optional<Duration> answer;  // waiting for and reading the answer
};

class Pool;
class Insert;
class Answer;

class Client {
 public:
  Client(asio::any_io_executor executor, std::string url, std::string user, std::string password,
         Transport transport);

  // Adds or replaces a setting sent with every request.
  Client& set(std::string name, std::string value);
  // A copy with one setting changed; shares the connection pool.
  Client with_setting(std::string name, std::string value) const;
  const Settings& settings() const { return settings_; }
  const std::string& url() const { return url_; }
  const std::string& user() const { return user_; }

  // Runs a statement and returns the answer's body (RowBinary when the statement asks for it).
  // Only a read is sent again after a pooled connection broke under it; a statement that may
  // write is sent once, as the server may have run it.
  asio::awaitable<nolt::Result<std::string>> query(std::string sql, Deadlines deadlines = {}) const;
  // Runs a statement and hands out its answer's body piece by piece, for answers too large to
  // hold whole.
  asio::awaitable<nolt::Result<Answer>> stream(std::string sql, Deadlines deadlines = {}) const;
  // Starts an INSERT ... FORMAT RowBinary whose rows are streamed in chunks.
  asio::awaitable<nolt::Result<Insert>> insert(std::string statement, Deadlines deadlines) const;

 private:
  friend class Insert;
  std::string url_;
  std::string user_;
  std::string password_;
  Settings settings_;
  std::shared_ptr<Pool> pool_;
};

class Connection;

// An insert in flight: append encoded rows to buffer(), call send_if_full() after each row,
// then end(). Dropping it before end() abandons the request (its connection is closed).
class Insert {
 public:
  static constexpr size_t kChunkBytes = 256 * 1024;

  Insert(Insert&&) noexcept;
  Insert& operator=(Insert&&) noexcept;
  ~Insert();

  std::string& buffer() { return buffer_; }
  asio::awaitable<nolt::Result<void>> send_if_full();
  asio::awaitable<nolt::Result<void>> end();

 private:
  friend class Client;
  Insert(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Deadlines deadlines);
  asio::awaitable<nolt::Result<void>> send_chunk();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  Deadlines deadlines_;
  std::string buffer_;
};

// The body of an answer being read. `answer` of the Deadlines bounds each read_some. Dropping it
// before the body ended closes its connection.
class Answer {
 public:
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();

  // Appends the next piece of the body to `out`; false once the body has ended (the last piece
  // may come with that false).
  asio::awaitable<nolt::Result<bool>> read_some(std::string& out);

 private:
  friend class Client;
  struct State;
  explicit Answer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nolt_server::clickhouse
