#include "common/grpc/tests/echo_service.h"

#include <chrono>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async/mpsc.h"
#include "common/grpc/handlers.h"
#include "common/grpc/tests/proto/echo.pb.h"

namespace nolt::grpc::test {
namespace {

namespace asio = boost::asio;
using grpctest::Chunk;
using grpctest::StatusRequest;
using grpctest::Summary;
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An answer stream fed by a producer task through a channel: it ends once the producer is gone
// and the items it queued before are taken (an Asio channel's close() would drop those); dropping
// it fails the producer's sends.
class ChannelAnswer final : public AnswerStream<Chunk> {
 public:
  explicit ChannelAnswer(async::MpscReceiver<StatusResult<Chunk>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<StatusResult<Chunk>>> next() override {
    co_return co_await rx_.recv();
  }

 private:
  async::MpscReceiver<StatusResult<Chunk>> rx_;
};

struct Echo {
  std::shared_ptr<EchoProbe> probe;
  std::shared_ptr<Latch> release;

  asio::awaitable<StatusResult<Answer<Chunk>>> unary(Request<Chunk> r) {
    Answer<Chunk> a;
    a.message = std::move(r.message);
    if (const std::string* v = find_header(r.metadata, "echo-header"))
      a.metadata.emplace_back("echo-header", *v);
    co_return a;
  }

  static asio::awaitable<StatusResult<Answer<Summary>>> summarise(StreamingRequest<Chunk> r) {
    Answer<Summary> a;
    for (const auto& [k, v] : r.metadata) a.message.add_metadata(k + "=" + v);
    for (;;) {
      auto item = co_await r.stream.next();
      if (!item) break;
      if (!*item) {
        Status failed = item->error();
        failed.message = fmt::format("after {} messages: {}", a.message.messages(), failed.message);
        co_return std::unexpected(std::move(failed));
      }
      a.message.set_messages(a.message.messages() + 1);
      a.message.set_bytes(a.message.bytes() + (*item)->payload().size());
    }
    co_return a;
  }

  // Reads and answers from a task on a strand of its own: the request stream and the answer
  // stream are used away from the call's strand.
  asio::awaitable<StatusResult<StreamAnswer<Chunk>>> bidi(StreamingRequest<Chunk> r) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::mpsc_channel<StatusResult<Chunk>>(4);
    auto producer = [](RequestStream<Chunk> in,
                       async::MpscSender<StatusResult<Chunk>> out) -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await in.next();
        if (!item) break;
        bool last = !*item;
        auto sent = co_await out.send(std::move(*item));
        if (!sent || last) break;
      }
    };
    asio::co_spawn(asio::make_strand(ex), producer(std::move(r.stream), std::move(tx)),
                   asio::detached);
    co_return StreamAnswer<Chunk>{{}, std::make_unique<ChannelAnswer>(std::move(rx))};
  }

  asio::awaitable<StatusResult<StreamAnswer<Chunk>>> fail(StreamingRequest<StatusRequest> r) {
    auto first = co_await r.stream.next();
    if (!first || !*first) co_return std::unexpected(Status(StatusCode::internal, "no request"));
    const StatusRequest& req = **first;
    Status status(static_cast<StatusCode>(req.code()), req.message());
    if (!req.details().empty()) status.details = req.details();
    status.metadata.emplace_back("x-status-extra", "yes");
    if (!req.after_message()) co_return std::unexpected(std::move(status));
    struct Items final : AnswerStream<Chunk> {
      int step = 0;
      Status status;
      asio::awaitable<std::optional<StatusResult<Chunk>>> next() override {
        if (step++ == 0) {
          Chunk c;
          c.set_payload("before the status");
          co_return c;
        }
        if (step == 2) co_return StatusResult<Chunk>(std::unexpected(status));
        co_return std::nullopt;
      }
    };
    auto items = std::make_unique<Items>();
    items->status = std::move(status);
    co_return StreamAnswer<Chunk>{{}, std::move(items)};
  }

  asio::awaitable<StatusResult<Answer<Chunk>>> hang(Request<Chunk>) {
    probe->bump(probe->hang_started);
    // Counted however the operation goes: a cancel that meets the wait ends it with an error
    // code, one that comes before the wait began throws at the wait, a dropped call destroys it.
    struct Ended {
      EchoProbe* probe;
      ~Ended() { probe->bump(probe->hang_cancelled); }
    } ended{probe.get()};
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(kTuple);
    co_return std::unexpected(Status(StatusCode::internal, "hang ended"));
  }

  asio::awaitable<StatusResult<Answer<Summary>>> held(StreamingRequest<Chunk> r) {
    co_await release->async_receive(kTuple);
    co_return co_await summarise(std::move(r));
  }

  asio::awaitable<StatusResult<Answer<Summary>>> inspect(Request<Chunk> r) {
    Answer<Summary> a;
    for (const auto& [k, v] : r.metadata) a.message.add_metadata(k + "=" + v);
    a.message.set_messages(1);
    a.message.set_bytes(r.message.payload().size());
    co_return a;
  }

  asio::awaitable<StatusResult<Answer<Chunk>>> release_held(Request<Chunk> r) {
    release->try_send(boost::system::error_code{});
    co_return Answer<Chunk>{{}, std::move(r.message)};
  }
};

// Operations are named before they go into a co_await: gcc 12 destroys a closure temporary of a
// co_await expression twice.
asio::awaitable<void> route_echo(std::shared_ptr<Echo> echo, std::shared_ptr<GrpcCall> call) {
  CallSettings settings;
  std::string_view path = call->path();
  if (path == "/nolt.grpctest.Echo/Unary") {
    auto op = [echo](auto r) { return echo->unary(std::move(r)); };
    co_await serve_unary<Chunk, Chunk>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Collect") {
    co_await serve_client_streaming<Chunk, Summary>(call, settings, &Echo::summarise);
  } else if (path == "/nolt.grpctest.Echo/Bidi") {
    auto op = [echo](auto r) { return echo->bidi(std::move(r)); };
    co_await serve_bidi_streaming<Chunk, Chunk>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Fail") {
    auto op = [echo](auto r) { return echo->fail(std::move(r)); };
    co_await serve_bidi_streaming<StatusRequest, Chunk>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Hang") {
    auto op = [echo](auto r) { return echo->hang(std::move(r)); };
    co_await serve_unary<Chunk, Chunk>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Held") {
    auto op = [echo](auto r) { return echo->held(std::move(r)); };
    co_await serve_client_streaming<Chunk, Summary>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Release") {
    auto op = [echo](auto r) { return echo->release_held(std::move(r)); };
    co_await serve_unary<Chunk, Chunk>(call, settings, std::move(op));
  } else if (path == "/nolt.grpctest.Echo/Inspect") {
    auto op = [echo](auto r) { return echo->inspect(std::move(r)); };
    co_await serve_unary<Chunk, Summary>(call, settings, std::move(op));
  } else {
    co_await reply_unimplemented(*call);
  }
}

}  // namespace

bool EchoProbe::wait_all_ended() {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), [&] { return hang_cancelled == hang_started; });
}

bool EchoProbe::wait_for(int& counter, int n) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), [&] { return counter >= n; });
}

std::shared_ptr<Router> echo_router(asio::any_io_executor executor,
                                    std::shared_ptr<EchoProbe> probe) {
  auto echo = std::make_shared<Echo>();
  echo->probe = std::move(probe);
  echo->release = std::make_shared<Latch>(executor, 16);
  auto router = std::make_shared<Router>();
  router->add_service("nolt.grpctest.Echo", [echo](std::shared_ptr<GrpcCall> call) {
    return route_echo(echo, std::move(call));
  });
  return router;
}

EchoServer::EchoServer(bool web, H2Settings h2) {
  ServerOptions options;
  options.h2 = h2;
  if (web) {
    options.web = WebLayer{[](std::string_view origin) {
      return origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:");
    }};
  }
  server_ = std::make_unique<Server>(echo_router(io_.get_executor(), probe_), std::move(options));
  using asio::ip::tcp;
  tcp_ =
      std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = tcp_->local_endpoint().port();
  char tmpl[] = "/tmp/nolt-grpc-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  unix_path_ = (dir_ / "grpc.sock").string();
  unix_ = std::make_unique<asio::local::stream_protocol::acceptor>(
      io_, asio::local::stream_protocol::endpoint(unix_path_));
  asio::co_spawn(io_, server_->serve(*tcp_), asio::detached);
  asio::co_spawn(io_, server_->serve(*unix_), asio::detached);
  for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace nolt::grpc::test
