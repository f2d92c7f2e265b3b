// The stand-in's HTTP(S) server: ClickHouse's HTTP interface on "/" (and "/ping") in front of the
// embedded engine, and the test control surface under "/_standin/", both behind the configured
// credentials.
//
// Networking runs on the caller's io_context, which must be run by one thread. Statements run on
// one engine thread in the order they became ready, so a long statement never stalls the
// network; an INSERT's body is stored in a file as it streams in and handed to the engine whole,
// alone or, for an asynchronous insert, in its buffer's statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/server/async_inserts.h"
#include "tools/clickhouse-standin/server/faults.h"
#include "tools/clickhouse-standin/server/request_log.h"
#include "tools/clickhouse-standin/server/signal.h"
#include "tools/clickhouse-standin/server/users.h"

namespace clickhouse_standin {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user = "default";
  std::string password;
  std::string tls_cert_file;  // HTTPS when both are set
  std::string tls_key_file;
  // Set (installed mode, from users.xml): replaces user and password, and each user is let in
  // only from its networks.
  std::vector<UserAccess> users;
  // The largest request (statement and data) taken; a larger one is refused.
  size_t max_request_bytes = size_t{256} << 20;
  // Where asynchronous inserts keep their data until their buffer is written; empty: every
  // insert is written alone, as it comes.
  std::string async_insert_spool;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Engine& engine, ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds, starts accepting and returns "host:port" with the bound port. Throws on failure.
  std::string start();
  // Stops accepting, wakes every waiting request and closes every connection.
  void stop();
  // Called once a "SYSTEM SHUTDOWN" has been answered.
  std::function<void()> on_shutdown;
  // A statement fault in place before the first request (as if posted to /_standin/faults).
  int64_t add_fault(Fault f) { return faults_.add(std::move(f)); }

  struct Reply;
  struct Incoming;

 private:
  boost::asio::awaitable<void> accept_loop();
  template <class Stream>
  boost::asio::awaitable<void> session(std::shared_ptr<Stream> stream, uint64_t id);
  template <class Stream>
  boost::asio::awaitable<bool> serve_one(Stream& stream, void* buffer);
  boost::asio::awaitable<Reply> handle_query(Incoming& in);
  boost::asio::awaitable<Reply> handle_control(Incoming& in);
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F>> offload(F f);
  bool admitted(const Credentials& given, const boost::asio::ip::address& peer) const;

  boost::asio::io_context& io_;
  Engine& engine_;
  ServerOptions opts_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::thread_pool engine_thread_{1};
  Faults faults_;
  std::optional<AsyncInserts> async_inserts_;
  RequestLog log_;
  Signal stopping_signal_;
  std::map<uint64_t, std::function<void()>> connections_;
  uint64_t next_connection_ = 1;
  bool stopping_ = false;
};

}  // namespace clickhouse_standin
