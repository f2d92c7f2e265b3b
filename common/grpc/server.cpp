#include "common/grpc/server.h"

#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/workers.h"
#include "common/core/os_error.h"
#include "common/grpc/h1_server.h"
#include "common/grpc/h2_server.h"
#include "common/grpc/text_codecs.h"
#include "common/grpc/tuple_token.h"

namespace nolt::grpc {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Runs the call as a task of its own and waits for it or for the deadline, whichever is first.
// On the deadline the task is cancelled and left to end by itself: its answer no longer counts.
asio::awaitable<void> dispatch_with_deadline(std::shared_ptr<const Router> router,
                                             std::shared_ptr<GrpcCall> call,
                                             std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  auto done = std::make_shared<bool>(false);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex, router->dispatch(call),
      asio::bind_cancellation_slot(cancel->slot(), [timer, done, cancel](std::exception_ptr) {
        *done = true;
        timer->cancel();
      }));
  auto [ec] = co_await timer->async_wait(kTuple);
  if (*done) co_return;
  cancel->emit(asio::cancellation_type::terminal);
  if (!ec) co_await call->finish(Status(StatusCode::cancelled, "Timeout expired"));
}

struct Front {
  std::shared_ptr<const Router> router;
  std::optional<WebLayer> web;

  asio::awaitable<void> handle(std::shared_ptr<HttpExchange> exchange) const {
    const RequestHead& head = exchange->head();
    Wire wire = Wire::native;
    if (web) {
      Metadata cors = {
          {"vary", "origin, access-control-request-method, access-control-request-headers"}};
      if (const std::string* origin = find_header(head.headers, "origin");
          origin && web->origin_allowed(*origin)) {
        cors.emplace_back("access-control-allow-origin", *origin);
      }
      if (head.method == "OPTIONS") {
        cors.emplace_back("access-control-allow-methods", "POST,OPTIONS");
        cors.emplace_back("access-control-allow-headers", "*");
        exchange->add_answer_headers(std::move(cors));
        co_await exchange->send_head(200, Metadata(), true);
        co_return;
      }
      cors.emplace_back("access-control-expose-headers", "*");
      exchange->add_answer_headers(std::move(cors));
      const std::string* content_type = find_header(head.headers, "content-type");
      auto web_wire = grpc_web_wire(content_type ? *content_type : "");
      if (web_wire && head.method != "POST") {
        co_await exchange->send_head(405, Metadata(), true);
        co_return;
      }
      if (!web_wire && head.http_major == 1) {
        co_await exchange->send_head(400, Metadata(), true);
        co_return;
      }
      wire = web_wire.value_or(Wire::native);
    }
    auto call =
        std::make_shared<GrpcCall>(std::move(exchange), wire, co_await asio::this_coro::executor);
    const std::string* timeout_text = find_header(call->metadata(), "grpc-timeout");
    auto timeout = timeout_text ? parse_grpc_timeout(*timeout_text) : std::nullopt;
    if (timeout) {
      co_await dispatch_with_deadline(router, std::move(call), *timeout);
    } else {
      co_await router->dispatch(std::move(call));
    }
  }
};

// Reads until the bytes either are the HTTP/2 preface or cannot be; then serves that protocol.
asio::awaitable<void> detect_and_serve(Socket socket, H2Settings h2,
                                       std::shared_ptr<const ExchangeHandler> handler,
                                       CallExtensions extensions) {
  std::vector<std::uint8_t> initial(kPreface.size());
  std::size_t have = 0;
  bool h2_preface = true;
  while (have < kPreface.size()) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(initial.data() + have, initial.size() - have), kTuple);
    if (ec) co_return;
    have += n;
    if (std::memcmp(initial.data(), kPreface.data(), have) != 0) {
      h2_preface = false;
      break;
    }
  }
  initial.resize(have);
  if (h2_preface) {
    serve_http2(std::move(socket), h2, std::move(handler), std::move(extensions), initial);
  } else {
    co_await serve_http1(std::move(socket), std::move(handler), std::move(extensions),
                         std::move(initial));
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::interrupted ||
         ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::timed_out;
}

template <typename Acceptor, typename Describe>
asio::awaitable<Result<void>> accept_loop(const Server& server, Acceptor& acceptor,
                                          Describe describe) {
  for (;;) {
    // Each connection on a worker of its own, in turn.
    auto strand = asio::make_strand(async::next_worker(acceptor.get_executor()));
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (transient_accept_error(ec)) continue;
      co_return std::unexpected(os_error(ec.value()));
    }
    CallExtensions extensions{describe(socket)};
    server.serve_connection(Socket(std::move(socket)), std::move(extensions));
  }
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : web_(options.web.has_value()), h2_(options.h2) {
  auto front = std::make_shared<const Front>(Front{std::move(router), std::move(options.web)});
  handler_ =
      std::make_shared<const ExchangeHandler>([front](std::shared_ptr<HttpExchange> exchange) {
        return front->handle(std::move(exchange));
      });
}

void Server::serve_connection(Socket socket, CallExtensions extensions) const {
  if (!web_) {
    serve_http2(std::move(socket), h2_, handler_, std::move(extensions));
    return;
  }
  auto ex = socket.get_executor();
  asio::co_spawn(ex, detect_and_serve(std::move(socket), h2_, handler_, std::move(extensions)),
                 asio::detached);
}

asio::awaitable<Result<void>> Server::serve(asio::ip::tcp::acceptor& acceptor) {
  return accept_loop(*this, acceptor, [](auto& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    return ec ? std::string() : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  });
}

asio::awaitable<Result<void>> Server::serve(asio::local::stream_protocol::acceptor& acceptor) {
  return accept_loop(*this, acceptor, [](auto& socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return ec ? std::string() : peer.path();
  });
}

}  // namespace nolt::grpc
