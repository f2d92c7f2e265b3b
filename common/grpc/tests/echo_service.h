// The Echo test service (tests/proto/echo.proto) on our call handlers, and a server that runs it
// on loopback TCP and on a Unix socket, with or without the web layer, on a small thread pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/grpc/router.h"
#include "common/grpc/server.h"

namespace nolt::grpc::test {

// What the operations report to the test.
struct EchoProbe {
  std::mutex mu;
  std::condition_variable cv;
  int hang_cancelled = 0;  // Hang calls that ended: only a cancel or a dropped call ends one
  int hang_started = 0;

  void bump(int& counter) {
    std::lock_guard lock(mu);
    ++counter;
    cv.notify_all();
  }
  // Waits (bounded, so a fault fails the test instead of hanging it) until counter >= n.
  bool wait_for(int& counter, int n);
  // Waits (bounded) until every Hang that started has ended.
  bool wait_all_ended();
};

std::shared_ptr<Router> echo_router(boost::asio::any_io_executor executor,
                                    std::shared_ptr<EchoProbe> probe);

class EchoServer {
 public:
  explicit EchoServer(bool web = false, H2Settings h2 = {});
  ~EchoServer();

  std::uint16_t port() const { return port_; }
  const std::string& unix_path() const { return unix_path_; }
  EchoProbe& probe() { return *probe_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<EchoProbe> probe_ = std::make_shared<EchoProbe>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> unix_;
  std::filesystem::path dir_;
  std::string unix_path_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace nolt::grpc::test
