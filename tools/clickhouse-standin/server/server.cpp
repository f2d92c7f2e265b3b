#include "tools/clickhouse-standin/server/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/formats.h"
#include "tools/clickhouse-standin/engine/parser.h"
#include "tools/clickhouse-standin/server/http_request.h"

namespace clickhouse_standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

struct Server::Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool reset = false;     // reset the connection instead of answering
  std::optional<size_t> cut;  // reset the connection after this much of the body
  bool shutdown = false;  // stop the server once answered
};

struct Server::Incoming {
  http::verb method = http::verb::get;
  RequestHeader* header = nullptr;
  Target target;
  bool has_body = false;
  bool expects_continue = false;
  // Appends what has arrived of the body, up to max bytes; false once the body is complete.
  std::function<awaitable<bool>(std::string&, size_t)> read_some;
  std::function<awaitable<void>()> write_continue;
};

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kReadTimeout = std::chrono::seconds(60);

awaitable<void> sleep_ms(int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

Server::Reply error_reply(int code, std::string_view message) {
  Server::Reply r;
  r.status = http_status_for(code);
  r.body = exception_text(code, message);
  r.headers.emplace_back("X-ClickHouse-Exception-Code", std::to_string(code));
  return r;
}

Server::Reply json_reply(unsigned status, const nlohmann::json& j) {
  Server::Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

template <class Stream>
tcp::socket& socket_of(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

}  // namespace

Server::Server(asio::io_context& io, Engine& engine, Clock& clock, ProcessList& processes,
               ServerOptions opts)
    : io_(io),
      engine_(engine),
      clock_(clock),
      processes_(processes),
      opts_(std::move(opts)),
      acceptor_(io) {
  if (!opts_.tls_cert_file.empty() || !opts_.tls_key_file.empty()) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    tls_->use_certificate_chain_file(opts_.tls_cert_file);
    tls_->use_private_key_file(opts_.tls_key_file, asio::ssl::context::pem);
  }
}

Server::~Server() {
  pool_.join();
}

std::string Server::start() {
  tcp::endpoint ep(asio::ip::make_address(opts_.host), opts_.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  auto bound = acceptor_.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                             : bound.address().to_string();
  return fmt::format("{}:{}", host, bound.port());
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  stopping_signal_.notify_all();
  mutations_changed_.notify_all();
  faults_.release(std::nullopt);
  auto conns = std::move(connections_);
  for (auto& [_, close] : conns) close();
}

template <typename F>
awaitable<std::invoke_result_t<F>> Server::offload(F f) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool_.get_executor(), use_awaitable);
  std::optional<std::invoke_result_t<F>> result;
  std::exception_ptr err;
  try {
    result.emplace(f());
  } catch (...) {
    err = std::current_exception();
  }
  co_await asio::post(home, use_awaitable);
  if (err) std::rethrow_exception(err);
  co_return std::move(*result);
}

awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (stopping_) break;
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    uint64_t id = next_connection_++;
    if (tls_) {
      auto s = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(
          beast::tcp_stream(std::move(sock)), *tls_);
      connections_[id] = [s] {
        boost::system::error_code e;
        socket_of(*s).shutdown(tcp::socket::shutdown_both, e);
        socket_of(*s).close(e);
      };
      asio::co_spawn(io_, session(s, id), asio::detached);
    } else {
      auto s = std::make_shared<beast::tcp_stream>(std::move(sock));
      connections_[id] = [s] {
        boost::system::error_code e;
        s->socket().shutdown(tcp::socket::shutdown_both, e);
        s->socket().close(e);
      };
      asio::co_spawn(io_, session(s, id), asio::detached);
    }
  }
}

template <class Stream>
awaitable<void> Server::session(std::shared_ptr<Stream> stream, uint64_t id) {
  try {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(*stream).expires_after(kReadTimeout);
      auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(use_awaitable));
      if (ec) {
        connections_.erase(id);
        co_return;
      }
    }
    beast::flat_buffer buffer;
    while (!stopping_ && co_await serve_one(*stream, &buffer)) {
    }
  } catch (const std::exception& e) {
    // A connection that broke mid-request needs no answer.
  }
  boost::system::error_code ec;
  socket_of(*stream).close(ec);
  connections_.erase(id);
}

template <class Stream>
awaitable<bool> Server::serve_one(Stream& stream, void* buffer_ptr) {
  auto& buffer = *static_cast<beast::flat_buffer*>(buffer_ptr);
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1 << 20);
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  auto [ec, _] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  auto& msg = parser.get();
  unsigned version = msg.version();
  bool keep_alive = msg.keep_alive();

  Incoming in;
  in.method = msg.method();
  in.header = &msg.base();
  in.has_body = !parser.is_done();
  in.expects_continue = beast::iequals(msg[http::field::expect], "100-continue");
  std::vector<char> scratch;
  in.read_some = [&](std::string& out, size_t max) -> awaitable<bool> {
    if (parser.is_done()) co_return false;
    if (scratch.size() < max) scratch.resize(max);
    parser.get().body().data = scratch.data();
    parser.get().body().size = max;
    while (parser.get().body().size == max && !parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(kReadTimeout);
      auto [rec, n] =
          co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (rec == http::error::need_buffer) rec = {};
      if (rec) throw boost::system::system_error(rec);
    }
    out.append(scratch.data(), max - parser.get().body().size);
    co_return true;
  };
  in.write_continue = [&]() -> awaitable<void> {
    http::response<http::empty_body> cont{http::status::continue_, version};
    co_await http::async_write(stream, cont, use_awaitable);
  };

  Reply rep;
  bool parsed = true;
  try {
    in.target = parse_target(msg.target());
  } catch (const SqlError& e) {
    rep = error_reply(e.code(), e.message());
    parsed = false;
  }
  if (parsed) {
    const std::string& path = in.target.path;
    if (path == "/ping" || path == "/replicas_status") {
      rep.body = "Ok.\n";
    } else if (path.rfind("/_standin/", 0) == 0) {
      rep = co_await handle_control(in);
    } else if (path == "/" || path.empty()) {
      bool has_query = std::any_of(in.target.params.begin(), in.target.params.end(),
                                   [](const auto& p) { return p.first == "query"; });
      if (in.method == http::verb::get && !has_query && !in.has_body)
        rep.body = "Ok.\n";
      else if (in.method != http::verb::get && in.method != http::verb::post)
        rep = error_reply(1, "HTTP method not supported: use GET or POST");
      else
        rep = co_await handle_query(in);
    } else {
      rep.status = 404;
      rep.body = fmt::format("There is no handle {}\n\nUse / or /ping for health checks.\n", path);
    }
  }
  // Whatever the handler did not read of the body is drained, so the connection stays usable.
  for (std::string rest; !parser.is_done() && !rep.reset; rest.clear())
    if (!co_await in.read_some(rest, 1 << 20)) break;
  if (rep.reset) {
    boost::system::error_code e;
    socket_of(stream).set_option(asio::socket_base::linger(true, 0), e);
    socket_of(stream).close(e);
    co_return false;
  }
  http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
  res.set(http::field::server, "clickhouse-standin");
  res.set(http::field::content_type, rep.content_type);
  res.set("X-ClickHouse-Server-Display-Name", "clickhouse-standin");
  for (const auto& [k, v] : rep.headers) res.set(k, v);
  res.keep_alive(keep_alive && !rep.shutdown);
  if (keep_alive) res.set("Keep-Alive", "timeout=30");
  res.body() = std::move(rep.body);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kReadTimeout);
  if (rep.cut) {
    http::response_serializer<http::string_body> sr(res);
    co_await http::async_write_header(stream, sr, use_awaitable);
    size_t sent = std::min(*rep.cut, res.body().size());
    co_await asio::async_write(stream, asio::buffer(res.body().data(), sent), use_awaitable);
    boost::system::error_code e;
    socket_of(stream).set_option(asio::socket_base::linger(true, 0), e);
    socket_of(stream).close(e);
    co_return false;
  }
  co_await http::async_write(stream, res, use_awaitable);
  if (rep.shutdown) {
    if (on_shutdown) asio::post(io_, on_shutdown);
    co_return false;
  }
  co_return keep_alive;
}

awaitable<Server::Reply> Server::handle_query(Incoming& in) {
  Reply rep;
  LogEntry log;
  log.method = std::string(http::to_string(in.method));
  std::optional<ProcessGuard> process;
  std::vector<Fault> fired;
  auto find = [&](Fault::Action a) -> const Fault* {
    for (const auto& f : fired)
      if (f.action == a) return &f;
    return nullptr;
  };
  try {
    Credentials cred = credentials_of(*in.header, in.target);
    log.user = cred.user;
    if (!credentials_match(cred, opts_.user, opts_.password))
      raise(code::AUTHENTICATION_FAILED,
            "{}: Authentication failed: password is incorrect, or there is no user with such name",
            cred.user);
    QueryParams qp = query_params_of(*in.header, in.target);
    std::string query_id = qp.query_id.empty() ? random_uuid() : qp.query_id;
    log.query_id = query_id;
    for (const auto& [k, v] : qp.settings.all()) log.settings[k] = v;
    if (in.expects_continue) co_await in.write_continue();

    // The statement is known as soon as it can be parsed: from the URL before the body streams
    // in, or from the body's beginning; from then on the request counts in system.processes.
    bool known = false;
    std::string head, kind;
    // Before the whole request is in, only an INSERT with its data to follow is taken as
    // known: any other statement could still go on in the part not yet read.
    auto learn = [&](std::string_view text, bool complete) {
      try {
        Statement st = parse_statement(text);
        const auto* ins = std::get_if<Insert>(&st.body);
        if (!complete && !(ins && !ins->format.empty() && ins->values.empty() && !ins->select))
          return;
        head = st.text;
        kind = st.kind_name();
        for (const auto& s : st.settings) log.settings[s.name] = s.value;
      } catch (const SqlError&) {
        if (!complete) return;
        head = std::string(text.substr(0, 4096));
        kind = "Unknown";
      }
      known = true;
      ProcessEntry e;
      e.query_id = query_id;
      e.user = cred.user;
      e.query = head;
      e.kind = kind;
      e.database = qp.database;
      process.emplace(processes_, std::move(e));
      fired = faults_.fire(head);
    };
    if (qp.query) learn(*qp.query + (in.has_body ? "\n" : ""), !in.has_body);
    if (known && find(Fault::Action::reset)) {
      rep.reset = true;
      co_return rep;
    }
    std::string body;
    for (;;) {
      const Fault* slow = known ? find(Fault::Action::slow_read) : nullptr;
      if (!co_await in.read_some(body, slow ? slow->chunk_bytes : (1 << 20))) break;
      if (!known) {
        std::string_view start = std::string_view(body).substr(0, 256u << 10);
        learn(qp.query ? *qp.query + "\n" + std::string(start) : start, false);
      }
      if (slow && slow->delay_ms > 0) co_await sleep_ms(slow->delay_ms);
    }
    std::string text =
        qp.query ? (body.empty() ? *qp.query : *qp.query + "\n" + body) : std::move(body);
    if (!known) learn(text, true);
    log.query = head;
    log.query_kind = kind;
    if (find(Fault::Action::reset)) {
      rep.reset = true;
      co_return rep;
    }
    if (const Fault* f = find(Fault::Action::hold)) co_await faults_.hold(f->id);
    if (const Fault* f = find(Fault::Action::delay))
      co_await stopping_signal_.wait(std::chrono::milliseconds(f->delay_ms));
    if (stopping_) {
      rep.reset = true;
      co_return rep;
    }
    if (find(Fault::Action::hang)) {
      co_await stopping_signal_.wait(std::chrono::hours(24 * 365));
      rep.reset = true;
      co_return rep;
    }
    if (const Fault* f = find(Fault::Action::error)) {
      rep = error_reply(f->code, f->message);
      rep.status = f->status;
    } else if (blank(text)) {
      rep = error_reply(code::SYNTAX_ERROR, "Empty query");
    } else {
      QueryRequest req;
      req.text = text;
      req.settings = qp.settings;
      req.query_params = qp.query_params;
      req.database = qp.database;
      req.default_format = qp.default_format;
      req.readonly = in.method == http::verb::get;
      QueryAnswer a = co_await offload([&] { return engine_.execute(req); });
      for (int64_t id : a.wait_for) {
        while (!stopping_ && !co_await offload([&] { return engine_.mutation_done(id); }))
          co_await mutations_changed_.wait(std::chrono::hours(1));
      }
      if (a.code) {
        rep = error_reply(a.code, a.message);
      } else {
        rep.content_type = content_type_of(a.format);
        rep.headers.emplace_back("X-ClickHouse-Format", a.format);
        rep.shutdown = a.shutdown;
        rep.headers.emplace_back(
            "X-ClickHouse-Summary",
            fmt::format(
                "{{\"read_rows\":\"0\",\"read_bytes\":\"0\",\"written_rows\":\"{}\","
                "\"written_bytes\":\"0\",\"total_rows_to_read\":\"0\",\"result_rows\":\"{}\","
                "\"result_bytes\":\"{}\"}}",
                a.written_rows, a.result_rows, a.body.size()));
        rep.body = std::move(a.body);
      }
    }
    if (const Fault* f = find(Fault::Action::cut); f && rep.status == 200) rep.cut = f->body_bytes;
    rep.headers.emplace_back("X-ClickHouse-Query-Id", query_id);
    rep.headers.emplace_back("X-ClickHouse-Timezone", "UTC");
  } catch (const SqlError& e) {
    rep = error_reply(e.code(), e.message());
  }
  log.status = rep.status;
  for (const auto& [k, v] : rep.headers)
    if (k == "X-ClickHouse-Exception-Code")
      std::from_chars(v.data(), v.data() + v.size(), log.exception_code);
  log_.add(std::move(log));
  co_return rep;
}

awaitable<Server::Reply> Server::handle_control(Incoming& in) {
  try {
    Credentials cred = credentials_of(*in.header, in.target);
    if (!credentials_match(cred, opts_.user, opts_.password))
      raise(code::AUTHENTICATION_FAILED,
            "{}: Authentication failed: password is incorrect, or there is no user with such name",
            cred.user);
  } catch (const SqlError& e) {
    co_return error_reply(e.code(), e.message());
  }
  std::string body;
  while (co_await in.read_some(body, 1 << 20)) {
  }
  nlohmann::json req = nlohmann::json::object();
  if (!blank(body)) {
    req = nlohmann::json::parse(body, nullptr, false);
    if (req.is_discarded()) co_return json_reply(400, {{"error", "the body is not JSON"}});
  }
  std::string what = in.target.path.substr(std::string_view("/_standin/").size());
  auto param = [&](std::string_view name, std::string fallback) {
    for (const auto& [k, v] : in.target.params)
      if (k == name) return v;
    return fallback;
  };
  bool get = in.method == http::verb::get, post = in.method == http::verb::post,
       del = in.method == http::verb::delete_;
  try {
    if (what == "clock") {
      if (post) {
        if (req.value("release", false)) clock_.release();
        if (req.contains("set_ms"))
          clock_.set(req["set_ms"].get<int64_t>(), req.value("freeze", true));
        if (req.contains("advance_ms")) clock_.advance(req["advance_ms"].get<int64_t>());
      } else if (!get) {
        co_return json_reply(405, {{"error", "use GET or POST"}});
      }
      co_return json_reply(200, {{"now_ms", clock_.now_ms()}, {"frozen", clock_.frozen()}});
    }
    if (what == "faults") {
      if (post) co_return json_reply(200, {{"id", faults_.add(Fault::from_json(req))}});
      if (del) {
        std::string id = param("id", "");
        if (id.empty())
          faults_.clear();
        else
          faults_.remove(std::stoll(id));
        co_return json_reply(200, nlohmann::json::object());
      }
      nlohmann::json list = nlohmann::json::array();
      for (const auto& f : faults_.list()) list.push_back(f.to_json());
      co_return json_reply(200, list);
    }
    if (what == "held") {
      size_t count = std::stoull(param("count", "1"));
      auto timeout = std::chrono::milliseconds(std::stoll(param("timeout_ms", "10000")));
      bool reached = co_await faults_.wait_held(count, timeout);
      co_return json_reply(200, {{"held", faults_.held()}, {"reached", reached}});
    }
    if (what == "release" && post) {
      std::optional<int64_t> id;
      if (req.contains("id")) id = req["id"].get<int64_t>();
      co_return json_reply(200, {{"released", faults_.release(id)}});
    }
    if (what == "log") {
      if (del) {
        log_.clear();
        co_return json_reply(200, nlohmann::json::object());
      }
      co_return json_reply(200, log_.to_json());
    }
    if (what == "catalog" && post) {
      std::string database = req.at("database"), table = req.at("table"), key = req.at("key"),
                  value = req.value("value", "");
      co_await offload([&] {
        engine_.set_reported_text(database, table, key, value);
        return 0;
      });
      co_return json_reply(200, nlohmann::json::object());
    }
    if (what == "mutations" && post) {
      bool paused = req.at("paused").get<bool>();
      co_await offload([&] {
        engine_.pause_mutations(paused);
        return 0;
      });
      mutations_changed_.notify_all();
      co_return json_reply(200, {{"paused", paused}});
    }
    if (what == "disk" && post) {
      std::optional<DiskSpace> d;
      if (!req.value("real", false))
        d = DiskSpace{req.at("total_bytes").get<uint64_t>(), req.at("free_bytes").get<uint64_t>()};
      co_await offload([&] {
        engine_.set_disk(d);
        return 0;
      });
      co_return json_reply(200, nlohmann::json::object());
    }
  } catch (const SqlError& e) {
    co_return error_reply(e.code(), e.message());
  } catch (const std::exception& e) {
    co_return json_reply(400, {{"error", e.what()}});
  }
  co_return json_reply(404, {{"error", "unknown control endpoint " + in.target.path}});
}

}  // namespace clickhouse_standin
