#include "tools/clickhouse-standin/server/server.h"

#include <algorithm>
#include <charconv>
#include <random>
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

#include "common/async/http_read.h"
#include "tools/clickhouse-standin/server/http_request.h"
#include "tools/clickhouse-standin/server/insert_data.h"
#include "tools/clickhouse-standin/sql/error.h"
#include "tools/clickhouse-standin/sql/statement.h"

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
  bool reset = false;         // reset the connection instead of answering
  bool close = false;         // answer, then close without reading the rest of the request
  std::optional<size_t> cut;  // reset the connection after this much of the body
  bool shutdown = false;  // stop the server once answered
};

struct Server::Incoming {
  http::verb method = http::verb::get;
  RequestHeader* header = nullptr;
  Target target;
  bool has_body = false;
  bool expects_continue = false;
  boost::asio::ip::address peer;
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

Server::Reply error_reply(int code, std::string_view message, std::string_view version) {
  Server::Reply r;
  r.status = http_status_for(code);
  r.body = exception_text(code, message, version);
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

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string content_type_of(std::string_view format) {
  if (starts_with_nocase(format, "tabseparated") || starts_with_nocase(format, "tsv"))
    return "text/tab-separated-values; charset=UTF-8";
  if (starts_with_nocase(format, "csv")) return "text/csv; charset=UTF-8; header=absent";
  if (starts_with_nocase(format, "json")) return "application/json; charset=UTF-8";
  return "application/octet-stream";
}

std::string random_uuid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xffff, b >> 48, b & 0xffffffffffffULL);
}

template <class Stream>
tcp::socket& socket_of(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

}  // namespace

Server::Server(asio::io_context& io, Engine& engine, ServerOptions opts)
    : io_(io),
      engine_(engine),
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
  if (!opts_.async_insert_spool.empty()) async_inserts_.emplace(opts_.async_insert_spool);
}

Server::~Server() {
  engine_thread_.join();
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
  faults_.release(std::nullopt);
  // What the queue holds is written before the engine closes, as a server does on shutdown.
  if (async_inserts_) async_inserts_->flush_soon();
  auto conns = std::move(connections_);
  for (auto& [_, close] : conns) close();
}

template <typename F>
awaitable<std::invoke_result_t<F>> Server::offload(F f) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(engine_thread_.get_executor(), use_awaitable);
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

bool Server::admitted(const Credentials& given, const boost::asio::ip::address& peer) const {
  if (opts_.users.empty()) return credentials_match(given, opts_.user, opts_.password);
  return user_allowed(opts_.users, given, peer);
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
    // Beast reads no more than the buffer's free capacity (at least 512 bytes) at a time: room
    // for its largest read, so a big insert body does not arrive 512 bytes a call.
    beast::flat_buffer buffer;
    buffer.reserve(65536);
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
  auto [ec, _] = co_await nolt::async::read_http_header(stream, buffer, parser);
  if (ec) co_return false;
  auto& msg = parser.get();
  unsigned version = msg.version();
  bool keep_alive = msg.keep_alive();

  Incoming in;
  in.method = msg.method();
  in.header = &msg.base();
  in.has_body = !parser.is_done();
  in.expects_continue = beast::iequals(msg[http::field::expect], "100-continue");
  boost::system::error_code peer_ec;
  in.peer = socket_of(stream).remote_endpoint(peer_ec).address();
  std::vector<char> scratch;
  in.read_some = [&](std::string& out, size_t max) -> awaitable<bool> {
    if (parser.is_done()) co_return false;
    if (scratch.size() < max) scratch.resize(max);
    parser.get().body().data = scratch.data();
    parser.get().body().size = max;
    while (parser.get().body().size == max && !parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(kReadTimeout);
      auto [rec, n] = co_await nolt::async::read_http_some(stream, buffer, parser);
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
    rep = error_reply(e.code(), e.message(), engine_.version());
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
        rep = error_reply(1, "HTTP method not supported: use GET or POST", engine_.version());
      else
        rep = co_await handle_query(in);
    } else {
      rep.status = 404;
      rep.body = fmt::format("There is no handle {}\n\nUse / or /ping for health checks.\n", path);
    }
  }
  // Whatever the handler did not read of the body is drained, so the connection stays usable.
  for (std::string rest; !parser.is_done() && !rep.reset && !rep.close; rest.clear())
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
  keep_alive = keep_alive && !rep.shutdown && !rep.close;
  res.keep_alive(keep_alive);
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
  const auto started = std::chrono::steady_clock::now();
  std::vector<Fault> fired;
  auto find = [&](Fault::Action a) -> const Fault* {
    for (const auto& f : fired)
      if (f.action == a) return &f;
    return nullptr;
  };
  std::string version = engine_.version();
  try {
    Credentials cred = credentials_of(*in.header, in.target);
    log.user = cred.user;
    if (!admitted(cred, in.peer))
      raise(code::AUTHENTICATION_FAILED,
            "{}: Authentication failed: password is incorrect, or there is no user with such name",
            cred.user);
    QueryParams qp = query_params_of(*in.header, in.target);
    std::string query_id = qp.query_id.empty() ? random_uuid() : qp.query_id;
    log.query_id = query_id;
    for (const auto& [k, v] : qp.settings) log.settings[k] = v;
    if (in.expects_continue) co_await in.write_continue();

    // The statement is known as soon as its outline can be read: from the URL before the body
    // streams in, or from the body's beginning. An INSERT's data goes to a memory file from
    // there on; everything else is read whole first.
    std::optional<Plan> plan;
    std::unique_ptr<InsertData> data;
    // Queued unless the statement's own SETTINGS speak of async inserts (they would win).
    std::optional<AsyncInsertSettings> async =
        async_inserts_ ? AsyncInsertSettings::of(qp.settings) : std::nullopt;
    std::string text = qp.query ? *qp.query + (in.has_body ? "\n" : "") : std::string();
    size_t taken = 0;  // request bytes (statement and data)
    auto learn = [&](bool complete) {
      plan = plan_statement(text, complete, qp.default_format);
      if (!plan) return;
      if (async && plan->own_settings.find("async_insert") != std::string::npos) async.reset();
      if (plan->data_offset) {
        data = async ? async_inserts_->new_file() : std::make_unique<InsertData>();
        data->append(std::string_view(text).substr(std::min(*plan->data_offset, text.size())));
      }
      text.clear();
      fired = faults_.fire(plan->text);
    };
    if (qp.query && !in.has_body) learn(true);
    if (!plan && qp.query) learn(false);
    if (plan && find(Fault::Action::reset)) {
      rep.reset = true;
      co_return rep;
    }
    for (std::string chunk;; chunk.clear()) {
      const Fault* slow = plan ? find(Fault::Action::slow_read) : nullptr;
      if (!co_await in.read_some(chunk, slow ? slow->chunk_bytes : (1 << 20))) break;
      taken += chunk.size();
      if (taken > opts_.max_request_bytes) {
        rep = error_reply(code::QUERY_IS_TOO_LARGE,
                          fmt::format("The request is larger than the {} bytes the server takes",
                                      opts_.max_request_bytes),
                          version);
        rep.close = true;
        co_return rep;
      }
      if (data) {
        data->append(chunk);
      } else {
        text += chunk;
        if (!plan) learn(false);
      }
      if (slow && slow->delay_ms > 0) co_await sleep_ms(slow->delay_ms);
    }
    if (data && !data->ok()) raise(code::QUERY_IS_TOO_LARGE, "Cannot store the insert's data: {}",
                                   data->error());
    if (!plan) learn(true);
    log.query = plan->text;
    log.query_kind = plan->kind;
    if (in.method == http::verb::get && !plan->read_only)
      raise(code::READONLY,
            "Cannot execute query in readonly mode. For queries over HTTP, method GET implies "
            "readonly. You should use method POST for modifying queries");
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
    std::string format = plan->format;
    if (const Fault* f = find(Fault::Action::error)) {
      rep = error_reply(f->code, f->message, version);
      rep.status = f->status;
    } else if (const Fault* f = find(Fault::Action::answer)) {
      rep.status = f->status;
      rep.body = f->body;
      format = f->format;
    } else if (plan->route == Plan::Route::shutdown) {
      rep.shutdown = true;
    } else if (plan->route == Plan::Route::flush_async) {
      if (async_inserts_) co_await async_inserts_->flush_all();
    } else if (plan->route == Plan::Route::engine) {
      EngineAnswer a;
      std::vector<std::string> infiles;
      if (async && data) {
        Settings settings = AsyncInsertSettings::insert_settings(qp.settings);
        std::string key = engine_statement(*plan, settings, qp.query_params, "") + '\0' +
                          qp.database;
        auto write = [this, plan = *plan, settings, params = qp.query_params,
                      database = qp.database](const std::string& glob) -> awaitable<EngineAnswer> {
          std::string statement = engine_statement(plan, settings, params, glob);
          co_return co_await offload([&] { return engine_.run(statement, plan.format, database); });
        };
        auto outcome = co_await async_inserts_->add(std::move(key), std::move(write),
                                                   std::move(data), *async);
        if (outcome) {
          a = outcome->answer;
          infiles = outcome->files;
          log.buffered_inserts = outcome->inserts;
        }
      } else {
        if (data) infiles.push_back(data->path());
        std::string statement = engine_statement(*plan, qp.settings, qp.query_params,
                                                 data ? data->path() : std::string());
        a = co_await offload([&] { return engine_.run(statement, plan->format, qp.database); });
      }
      log.engine = a.work;
      if (!a.ok) {
        EngineError e = engine_error(a.error, infiles, version);
        rep.status = http_status_for(e.code);
        rep.body = std::move(e.body);
        rep.headers.emplace_back("X-ClickHouse-Exception-Code", std::to_string(e.code));
      } else {
        log.written_rows = a.rows_written;
        rep.headers.emplace_back(
            "X-ClickHouse-Summary",
            fmt::format("{{\"read_rows\":\"{}\",\"read_bytes\":\"{}\",\"written_rows\":\"{}\","
                        "\"written_bytes\":\"{}\",\"result_bytes\":\"{}\"}}",
                        a.rows_read, a.bytes_read, a.rows_written, a.bytes_written,
                        a.body.size()));
        rep.body = std::move(a.body);
      }
    }
    // The empty routes (SET and USE outside a session) and the queue's flush answer with
    // nothing.
    if (rep.status == 200) {
      rep.content_type = content_type_of(format);
      rep.headers.emplace_back("X-ClickHouse-Format", format);
    }
    if (const Fault* f = find(Fault::Action::cut); f && rep.status == 200) rep.cut = f->body_bytes;
    rep.headers.emplace_back("X-ClickHouse-Query-Id", query_id);
    rep.headers.emplace_back("X-ClickHouse-Timezone", "UTC");
  } catch (const SqlError& e) {
    rep = error_reply(e.code(), e.message(), version);
  }
  log.status = rep.status;
  for (const auto& [k, v] : rep.headers)
    if (k == "X-ClickHouse-Exception-Code")
      std::from_chars(v.data(), v.data() + v.size(), log.exception_code);
  log.request = TimeSpan::since(started);
  log_.add(std::move(log));
  co_return rep;
}

awaitable<Server::Reply> Server::handle_control(Incoming& in) {
  try {
    Credentials cred = credentials_of(*in.header, in.target);
    if (!admitted(cred, in.peer))
      raise(code::AUTHENTICATION_FAILED,
            "{}: Authentication failed: password is incorrect, or there is no user with such name",
            cred.user);
  } catch (const SqlError& e) {
    co_return error_reply(e.code(), e.message(), engine_.version());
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
  bool post = in.method == http::verb::post, del = in.method == http::verb::delete_;
  try {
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
  } catch (const SqlError& e) {
    co_return error_reply(e.code(), e.message(), engine_.version());
  } catch (const std::exception& e) {
    co_return json_reply(400, {{"error", e.what()}});
  }
  co_return json_reply(404, {{"error", "unknown control endpoint " + in.target.path}});
}

}  // namespace clickhouse_standin
