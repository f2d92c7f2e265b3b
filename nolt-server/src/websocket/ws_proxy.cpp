#include "nolt-server/src/websocket/ws_proxy.h"

#include <map>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/await_on.h"
#include "common/async/workers.h"
#include "common/core/log.h"
#include "common/protobuf/reader.h"
#include "nolt-server/src/websocket/ws_proxy_frame.h"
#include "proto/nolt.pb.h"

namespace nolt_server::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using TimePoint = nolt::async::Clock::time_point;

constexpr std::string_view kWsProxyTarget = "nolt_server::ws_proxy";
constexpr std::string_view kPushControlPath = "/nolt.push/control";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The stream's executor is a strand, held as any executor.
using Strand = asio::any_io_executor;
using Ws = websocket::stream<beast::tcp_stream>;

// What the writer sends: an answer or push frame, a ping, or the end of the queue.
struct Ping {};
struct EndOfQueue {};
using Outgoing = std::variant<std::string, Ping, EndOfQueue>;
using OutQueue = asio::experimental::concurrent_channel<void(error_code, Outgoing)>;
// A wake-up holding at most one pending signal.
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

struct Inbound {
  std::shared_ptr<beast::flat_buffer> message;
  bool binary = false;
};

// All of a connection that its tasks share. The connection, reader, writer and ping tasks run
// on the strand, so the fields below the line are touched by one task at a time; request tasks
// run anywhere and only use `out`.
struct Session : std::enable_shared_from_this<Session> {
  Session(Ws ws, asio::any_io_executor pool, const WsProxyState& state, const WsTiming& timing)
      : ws(std::move(ws)),
        strand(this->ws.get_executor()),
        pool(std::move(pool)),
        state(state),
        timing(timing),
        local(state.tracker != nullptr),
        out(std::make_shared<OutQueue>(strand, kWsOutgoingFrames)),
        wake(strand, 1),
        inbound_free(strand, 1),
        push_free(strand, 1),
        task_done(strand, kWsRequestTasks),
        writer_done(strand, 1),
        last_activity(this->timing.clock->now()) {}

  Ws ws;
  Strand strand;
  asio::any_io_executor pool;  // where request tasks run
  WsProxyState state;
  WsTiming timing;
  bool local;
  std::shared_ptr<OutQueue> out;
  Signal wake;          // something for the connection task to look at
  Signal inbound_free;  // the reader may read the next message
  Signal push_free;     // the push forwarder may take the next broadcast item
  Signal task_done;
  Signal writer_done;
  // ------------------------------------------------------------------------------------------
  std::optional<Inbound> inbound;  // the message read, until the connection task takes it
  // The broadcast item or lag report taken, until the connection task takes it.
  std::optional<std::expected<RunVersionChange, nolt::async::BroadcastError>> push_item;
  bool reader_ended = false;
  bool writer_ended = false;
  TimePoint last_activity;
  std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> tasks;
  std::uint64_t next_task = 0;
  asio::cancellation_signal ping_stop;
  asio::cancellation_signal push_stop;

  void signal() { wake.try_send(error_code()); }
  const nolt::async::Clock& clock() const { return *timing.clock; }
  TimePoint now() const { return timing.clock->now(); }
};

void log_malformed(std::size_t bytes) {
  NOLT_LOG(warn, kWsProxyTarget, fmt::format("ws: dropping malformed frame ({} bytes)", bytes));
}

asio::awaitable<void> reader_task(std::shared_ptr<Session> s) {
  while (true) {
    auto message = std::make_shared<beast::flat_buffer>();
    auto [ec, n] = co_await s->ws.async_read(*message, kTuple);
    if (ec) {
      s->reader_ended = true;
      s->signal();
      co_return;
    }
    s->last_activity = s->now();  // every message counts, whatever its kind
    s->inbound = Inbound{std::move(message), s->ws.got_binary()};
    s->signal();
    // Wait until the connection task has taken the message: it reads no frames meanwhile.
    auto [free_ec] = co_await s->inbound_free.async_receive(kTuple);
    if (free_ec) co_return;
  }
}

// Takes the broadcast one item at a time, only once the connection task has taken the last one,
// so a busy connection falls behind in the channel itself and hears of it as a lag.
asio::awaitable<void> push_forwarder(std::shared_ptr<Session> s, VersionReceiver receiver) {
  while (true) {
    auto got = co_await receiver.recv();
    if (!got && got.error().kind == nolt::async::BroadcastError::closed) co_return;
    s->push_item = std::move(got);
    s->signal();
    auto [ec] = co_await s->push_free.async_receive(kTuple);
    if (ec) co_return;
  }
}

// Frames go out one message each; pings come through the same queue, so the writer is the only
// user of the sending half.
asio::awaitable<void> writer_task(std::shared_ptr<Session> s) {
  s->ws.binary(true);
  while (true) {
    auto [ec, item] = co_await s->out->async_receive(kTuple);
    if (ec || std::holds_alternative<EndOfQueue>(item)) break;
    error_code send_ec;
    if (auto* frame = std::get_if<std::string>(&item)) {
      std::tie(send_ec, std::ignore) = co_await s->ws.async_write(asio::buffer(*frame), kTuple);
    } else {
      std::tie(send_ec) = co_await s->ws.async_ping({}, kTuple);
    }
    if (send_ec) break;
  }
  // Later answers are dropped and a later push ends the connection.
  s->out->close();
  s->writer_ended = true;
  s->writer_done.try_send(error_code());
}

// The first ping leaves at once; pings that fell behind leave one after the other.
asio::awaitable<void> ping_task(std::shared_ptr<Session> s) {
  auto next = s->now();
  while (true) {
    co_await s->clock().sleep_until(next);  // ends with operation_aborted when stopped
    auto [send_ec] = co_await s->out->async_send(error_code(), Ping{}, kTuple);
    if (send_ec) co_return;
    next += s->timing.ping_interval;
  }
}

asio::awaitable<void> request_task(WsDispatch dispatch, std::shared_ptr<OutQueue> out,
                                   RequestFrame frame, std::shared_ptr<beast::flat_buffer> keep) {
  std::string answer = co_await dispatch(frame.id, frame.path, frame.body);
  // A closed queue means the writer is gone: the answer is dropped.
  co_await out->async_send(error_code(), std::move(answer), kTuple);
  (void)keep;  // the request's bytes live until the task ends
}

void start_request(const std::shared_ptr<Session>& s, RequestFrame frame,
                   std::shared_ptr<beast::flat_buffer> message) {
  auto id = s->next_task++;
  auto& cancel = s->tasks[id] = std::make_unique<asio::cancellation_signal>();
  // A task that fails or is aborted sends nothing; its outcome is dropped.
  auto on_end = [s, id](std::exception_ptr) {
    s->tasks.erase(id);
    s->task_done.try_send(error_code());
  };
  // Each task on a strand of its own, so that its cancellation is delivered where it runs, and on
  // the next worker, so that a page's charts are computed side by side.
  asio::co_spawn(
      asio::make_strand(nolt::async::next_worker(s->pool)),
      request_task(s->state.dispatch, s->out, frame, std::move(message)),
      asio::bind_cancellation_slot(cancel->slot(), asio::bind_executor(s->strand, on_end)));
}

void apply_push_control(PushState& push, std::string_view body) {
  auto request = nolt::protobuf::decode_message<nolt::PushControlRequest>(body);
  if (!request) {
    NOLT_LOG(warn, kWsProxyTarget,
             fmt::format("ws: bad push-control frame: {}", request.error().to_string()));
    return;
  }
  push.set_quiet(request->quiet());
}

// Handles one inbound message; waits while 64 request tasks run.
asio::awaitable<void> handle_inbound(const std::shared_ptr<Session>& s, PushState& push,
                                     Inbound in) {
  if (!in.binary) co_return;
  auto data = in.message->cdata();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  auto frame = parse_request_frame(bytes);
  if (!frame) {
    log_malformed(bytes.size());
    co_return;
  }
  if (frame->path == kPushControlPath) {
    apply_push_control(push, frame->body);
    co_return;
  }
  while (s->tasks.size() >= kWsRequestTasks) {
    co_await s->task_done.async_receive(kTuple);
    s->last_activity = s->now();
  }
  start_request(s, *frame, std::move(in.message));
}

// Queues the pending push; false when the writer has gone.
asio::awaitable<bool> send_push(const std::shared_ptr<Session>& s, PushState& push) {
  auto frame = ws_frame(0, push.take_event());
  auto [ec] = co_await s->out->async_send(error_code(), std::move(frame), kTuple);
  co_return !ec;
}

// The arms of the connection loop, polled each pass from a random one on, so that none has
// priority: a busy client cannot starve the pushes, nor a stream of versions the requests.
enum class Arm { inbound, push_item, push_tick, idle, count };

asio::awaitable<void> connection_loop(std::shared_ptr<Session> s) {
  PushState push;
  auto next_tick = s->now();  // the first tick is due at once
  std::minstd_rand rotation(std::random_device{}());
  constexpr int kArms = static_cast<int>(Arm::count);
  while (true) {
    auto now = s->now();
    auto idle_at = s->local ? s->last_activity + s->timing.idle_deadline : TimePoint::max();
    std::optional<Arm> ready;
    for (int i = 0, first = static_cast<int>(rotation() % kArms); i < kArms && !ready; ++i) {
      switch (static_cast<Arm>((first + i) % kArms)) {
        case Arm::inbound:
          if (s->inbound || s->reader_ended) ready = Arm::inbound;
          break;
        case Arm::push_item:
          if (s->push_item) ready = Arm::push_item;
          break;
        case Arm::push_tick:
          if (push.push_due() && now >= next_tick) ready = Arm::push_tick;
          break;
        case Arm::idle:
          if (now >= idle_at) ready = Arm::idle;
          break;
        case Arm::count:
          break;
      }
    }
    if (!ready) {
      // Nothing to do: sleep until a wake-up, the next tick or the idle deadline. A wake-up lost
      // to the timer is harmless, since every arm is polled again.
      auto until = std::min(push.push_due() ? next_tick : TimePoint::max(), idle_at);
      co_await (s->wake.async_receive(kTuple) || s->clock().sleep_until(until));
      continue;
    }
    switch (*ready) {
      case Arm::inbound: {
        if (!s->inbound) co_return;  // end of the stream or a read error
        Inbound in = std::move(*s->inbound);
        s->inbound.reset();
        co_await handle_inbound(s, push, std::move(in));
        s->inbound_free.try_send(error_code());
        break;
      }
      case Arm::push_item: {
        auto item = std::move(*s->push_item);
        s->push_item.reset();
        s->push_free.try_send(error_code());
        if (item) {
          push.on_item(*item);
        } else {
          push.on_lag();
        }
        if (s->timing.on_push_taken) s->timing.on_push_taken();
        break;
      }
      case Arm::push_tick:
        if (!co_await send_push(s, push)) co_return;
        next_tick = s->now() + s->timing.push_interval;
        break;
      case Arm::idle:
      case Arm::count:
        co_return;
    }
  }
}

asio::awaitable<void> wait_writer(const std::shared_ptr<Session>& s, TimePoint until) {
  while (!s->writer_ended) {
    auto r = co_await (s->writer_done.async_receive(kTuple) || s->clock().sleep_until(until));
    if (r.index() == 1 && !s->writer_ended) {
      // The drain took too long: abort the writer by closing the connection under it.
      beast::get_lowest_layer(s->ws).close();
      while (!s->writer_ended) co_await s->writer_done.async_receive(kTuple);
    }
  }
}

asio::awaitable<void> ws_session(std::shared_ptr<Session> s) {
  std::optional<local::FrontendGuard> frontend_guard;
  if (s->local) frontend_guard.emplace(s->state.tracker->frontend_connected());
  s->ws.control_callback(
      [s = s.get()](websocket::frame_type, beast::string_view) { s->last_activity = s->now(); });

  asio::co_spawn(s->strand, writer_task(s), asio::detached);
  if (s->local) {
    asio::co_spawn(s->strand, ping_task(s),
                   asio::bind_cancellation_slot(s->ping_stop.slot(), asio::detached));
  }
  asio::co_spawn(s->strand, push_forwarder(s, s->state.push_channel.subscribe()),
                 asio::bind_cancellation_slot(s->push_stop.slot(), asio::detached));
  asio::co_spawn(s->strand, reader_task(s), asio::detached);

  co_await connection_loop(s);

  // End of the connection: abort the request tasks and wait for them, then let the writer send
  // what is queued (at most writer_drain), then drop everything else.
  for (auto& [id, cancel] : s->tasks) cancel->emit(asio::cancellation_type::terminal);
  while (!s->tasks.empty()) co_await s->task_done.async_receive(kTuple);
  s->ping_stop.emit(asio::cancellation_type::terminal);
  auto drain_until = s->now() + s->timing.writer_drain;
  if (!s->writer_ended && !s->out->try_send(error_code(), EndOfQueue{})) {
    // The queue is full: wait for room, but no longer than the drain allows.
    co_await (s->out->async_send(error_code(), EndOfQueue{}, kTuple) ||
              s->clock().sleep_until(drain_until));
  }
  co_await wait_writer(s, drain_until);
  s->push_stop.emit(asio::cancellation_type::terminal);
  s->push_free.close();
  error_code ignored;
  beast::get_lowest_layer(s->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(s->ws).close();
  s->inbound_free.close();
}

// Answers 101 and runs the session, on the connection's strand.
asio::awaitable<void> accept_and_serve(std::shared_ptr<Session> s, UpgradeRequest request) {
  auto [ec] = co_await s->ws.async_accept(request, kTuple);
  if (ec) co_return;  // the library has answered a bad upgrade; nothing is logged
  co_await ws_session(std::move(s));
}

// The executor behind a connection's strand, so that request tasks spread over the pool.
asio::any_io_executor pool_of(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

bool is_websocket_upgrade(const HttpRequestHead& request) {
  if (request.version() < 11 || request.method() != bhttp::verb::get) return false;
  auto connection = request[bhttp::field::connection];
  auto upgrade = request[bhttp::field::upgrade];
  return bhttp::token_list(connection).exists("upgrade") &&
         bhttp::token_list(upgrade).exists("websocket") &&
         request.count(bhttp::field::sec_websocket_key) > 0 &&
         request[bhttp::field::sec_websocket_version] == "13";
}

HttpAnswer origin_refusal(bool local) {
  HttpAnswer answer{bhttp::status::forbidden, 11};
  answer.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (local) answer.set(bhttp::field::cache_control, "private, no-store");
  answer.body() = "WebSocket origin is not allowed";
  answer.prepare_payload();
  return answer;
}

}  // namespace

std::variant<HttpAnswer, WsAcceptance> ws_upgrade(const WsProxyState& state,
                                                  const HttpRequestHead& request,
                                                  const WsTiming& timing) {
  if (!is_websocket_upgrade(request)) return WsAcceptance(state, timing);
  bool local = state.tracker != nullptr;
  auto origin = request.find(bhttp::field::origin);
  bool allowed = origin == request.end()
                     ? !local
                     : http_transport::origin_allowed(*state.origin_policy, origin->value());
  if (allowed) return WsAcceptance(state, timing);
  NOLT_LOG(
      warn, kWsProxyTarget, "rejected WebSocket origin",
      {"origin", origin == request.end() ? std::string("(none)") : std::string(origin->value())});
  return origin_refusal(local);
}

asio::awaitable<void> WsAcceptance::run(beast::tcp_stream stream, UpgradeRequest request,
                                        bhttp::fields extra_headers) && {
  // Every task of the connection runs on one strand, which is also the stream's executor;
  // request tasks run on the whole pool behind the connection's executor.
  asio::any_io_executor pool = pool_of(stream.get_executor());
  Strand strand = asio::make_strand(pool);
  auto protocol = stream.socket().local_endpoint().protocol();
  asio::ip::tcp::socket socket(strand);
  socket.assign(protocol, stream.release_socket().release());
  Ws ws(std::move(socket));
  ws.read_message_max(kWsMaxMessage);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [extra = std::move(extra_headers)](websocket::response_type& answer) {
        for (const auto& field : extra) answer.set(field.name_string(), field.value());
      }));
  auto session = std::make_shared<Session>(std::move(ws), pool, state_, timing_);
  co_await nolt::async::await_on(strand, accept_and_serve(std::move(session), std::move(request)));
}

}  // namespace nolt_server::websocket
