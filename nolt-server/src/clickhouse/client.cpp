/*
 * Talks to ClickHouse over HTTP or HTTPS, with a pool of kept-alive connections behind every
 * request. A request takes a connection from the pool or opens one, writes under the send deadline
 * and reads under the answer deadline. The connection goes back only after a complete answer that
 * allows keep-alive; on other paths it is destroyed, which closes it. Whole answers are read into
 * one string, streamed answers piece by piece, and inserts send their head first, then rows as
 * chunks, then a last chunk before the answer is read. A request that fails on a stale pooled
 * connection gets one more attempt if repeating it cannot store rows twice.
 */
#include "nolt-server/src/clickhouse/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <tuple>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include "common/async/http_read.h"
#include "common/async/workers.h"

namespace nolt_server::clickhouse {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nolt::Error;
using nolt::ErrorKind;
using nolt::Result;

namespace {

// Bounds an answer held whole in memory. The operand is 64 bits wide because 4 << 30 does not fit
// in an int.
constexpr uint64_t kMaxAnswerBytes = uint64_t{4} << 30;
constexpr size_t kMaxErrorBytes = 1 << 20;

// The client's two transient kinds, under what the client was doing.
Error io_error(std::string_view what, const boost::system::error_code& ec) {
  // Time-outs get a kind of their own, which matters beyond the message: stale_connection_failure
  // retries network errors only, so a request that ran out of time is not sent again.
  Error e = ec == beast::error::timeout
                ? Error("timeout expired", ErrorKind::timeout)
                : Error(fmt::format("network error: {}", ec.message()), ErrorKind::network);
  return std::move(e).context(std::string(what));
}

struct Endpoint {
  bool https = false;
  std::string host;
  std::string port;
  std::string base_path;  // without the trailing "/"
};

Result<Endpoint> parse_endpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return nolt::fail("invalid ClickHouse URL {}: {}", url, parsed.error().message());
  }
  Endpoint e;
  // The scheme is case-insensitive, as the local URL check reads it.
  if (parsed->scheme_id() == boost::urls::scheme::https) {
    e.https = true;
  } else if (parsed->scheme_id() != boost::urls::scheme::http) {
    return nolt::fail("invalid ClickHouse URL {}: scheme is neither http nor https", url);
  }
  e.host = std::string(parsed->host_address());
  if (e.host.empty()) return nolt::fail("invalid ClickHouse URL {}: no host", url);
  e.port = parsed->has_port() ? std::string(parsed->port()) : (e.https ? "8443" : "8123");
  e.base_path = std::string(parsed->encoded_path());
  while (!e.base_path.empty() && e.base_path.back() == '/') e.base_path.pop_back();
  return e;
}

// Escapes everything but unreserved characters, so a space becomes %20 and an & inside a value
// becomes %26 instead of starting a new parameter.
std::string encode_param(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

}  // namespace

// One connection, plain or TLS, with its read buffer and the flags that the retry rule needs. The
// buffer belongs to the connection and not to a request, because a read can take in more bytes
// than the parser consumes. One request uses it at a time.
class Connection {
 public:
  using Plain = beast::tcp_stream;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  // Beast reads no more than the buffer's free capacity (at least 512 bytes) at a time: room for
  // its largest read, so a long answer does not arrive 512 bytes a call.
  explicit Connection(Plain s) : stream(std::move(s)) { buffer.reserve(65536); }
  Connection(Tls s) : stream(std::move(s)) { buffer.reserve(65536); }

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }
  // Replaces the deadline left by the previous operation. Without a value the timer is switched
  // off, so an old deadline cannot end a later read or write.
  void set_deadline(const std::optional<Duration>& d) {
    if (d) {
      lowest().expires_after(*d);
    } else {
      lowest().expires_never();
    }
  }

  // Reads into `parser` under `deadline`: as much of the answer as the parser takes, or only up
  // to the end of its header.
  enum class Until { parsed, header };
  template <typename Parser>
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read(
      Parser& parser, const std::optional<Duration>& deadline, Until until = Until::parsed) {
    set_deadline(deadline);
    return std::visit(
        [&](auto& s) {
          return until == Until::header ? nolt::async::read_http_header(s, buffer, parser)
                                        : nolt::async::read_http(s, buffer, parser);
        },
        stream);
  }

  // An idle connection has nothing to read: the end of the stream, an error or stray bytes (a
  // TLS alert) all mean the server is done with it.
  bool still_open() {
    // Bytes left in the buffer would be parsed as the start of the next answer, so such a
    // connection is not reused.
    if (buffer.size() != 0) return false;
    char byte;
    // MSG_PEEK leaves the stream as it was, and MSG_DONTWAIT returns at once, so this check can
    // run while the pool's mutex is held. Only the would-block result means open and silent; a
    // return of 0 is the end of the stream.
    ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::variant<Plain, Tls> stream;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
  bool reused = false;  // taken from the pool rather than newly connected
  bool heard = false;   // some of the current request's answer has arrived
};

// Keeps idle connections and opens new ones. The mutex guards idle_ alone: a connection in use has
// left the list and belongs to its request. A URL that failed to parse is stored as an error,
// which requests read through endpoint() before they build anything.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor executor, Result<Endpoint> endpoint, Transport transport)
      : executor_(std::move(executor)),
        endpoint_(std::move(endpoint)),
        transport_(std::move(transport)) {}

  const Result<Endpoint>& endpoint() const { return endpoint_; }

  // A connection of the caller's worker: its completions then wake no other thread.
  asio::awaitable<Result<std::unique_ptr<Connection>>> acquire() {
    asio::any_io_executor here =
        nolt::async::worker_of(co_await asio::this_coro::executor, executor_);
    // Connections are matched by the address of their execution context, since a socket stays
    // bound to the context it was created on.
    const auto* home = &asio::query(here, asio::execution::context);
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      // Searches from the newest entry back, because release appends. Connections of other workers
      // are stepped over; an expired or closed one of this worker is erased, and the search goes
      // on. With A, B, C in the list and B erased, the iterator points at C and the next decrement
      // reaches A.
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (&asio::query((*it)->lowest().get_executor(), asio::execution::context) != home)
          continue;
        auto conn = std::move(*it);
        it = idle_.erase(it);
        if (now - conn->idle_since >= transport_.idle_timeout || !conn->still_open()) continue;
        conn->reused = true;
        conn->heard = false;
        co_return std::move(conn);
      }
    }
    // The lock's scope has ended here: holding a mutex across a suspension would block other
    // workers for the whole connect.
    co_return co_await connect(std::move(here));
  }

  // Takes back a connection whose answer has been read to its end; unread bytes would otherwise
  // run into the next answer. The deadline is cleared so that it cannot fire while the connection
  // is idle.
  void release(std::unique_ptr<Connection> conn) {
    conn->idle_since = std::chrono::steady_clock::now();
    conn->lowest().expires_never();
    std::lock_guard lock(mu_);
    // Older idle connections are dropped first when the pool is reused less than it grew.
    auto now = conn->idle_since;
    std::erase_if(idle_,
                  [&](const auto& c) { return now - c->idle_since >= transport_.idle_timeout; });
    idle_.push_back(std::move(conn));
  }

 private:
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(asio::any_io_executor here) {
    // A URL that cannot name a ClickHouse server never will: that is no reason to retry.
    if (!endpoint_) co_return std::unexpected(endpoint_.error());
    const Endpoint& ep = *endpoint_;
    // The scheme and the TLS context must agree in both directions: https needs a context, and
    // http must not come with one.
    if (ep.https != static_cast<bool>(transport_.tls)) {
      co_return std::unexpected(
          Error(ep.https ? "invalid URL, scheme is not http" : "invalid URL, scheme is not https",
                ErrorKind::network));
    }
    boost::system::error_code ec;
    tcp::resolver resolver(here);
    auto results = co_await resolver.async_resolve(ep.host, ep.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(fmt::format("resolving {}", ep.host), ec));

    beast::tcp_stream tcp_stream(here);
    // This one deadline covers both the TCP connect and the TLS handshake, as nothing resets it in
    // between: with a limit of 10 seconds, a connect that takes 4 leaves 6 for the handshake. Name
    // resolution runs before it is set.
    tcp_stream.expires_after(transport_.connect_timeout);
    co_await tcp_stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return std::unexpected(io_error(fmt::format("connecting to {}:{}", ep.host, ep.port), ec));
    }
    auto& sock = tcp_stream.socket();
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    // keep_alive only turns the probes on; TCP_KEEPIDLE sets how many seconds of silence pass
    // before the first one, and the call expects an int.
    int idle = static_cast<int>(transport_.tcp_keepalive.count());
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);

    if (!transport_.tls) {
      tcp_stream.expires_never();
      co_return std::make_unique<Connection>(std::move(tcp_stream));
    }
    Connection::Tls tls(std::move(tcp_stream), *transport_.tls);
    const std::string& name = transport_.verify_host.empty() ? ep.host : transport_.verify_host;
    // Both calls are needed before the handshake. The first sends the name, so that a server with
    // several certificates can choose one; the second makes verification compare the certificate
    // with that name, where verify_peer alone checks only the chain. verify_host lets the dialled
    // host differ from the certified one.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()) ||
        !SSL_set1_host(tls.native_handle(), name.c_str())) {
      co_return std::unexpected(
          Error("TLS: cannot set the verified host name", ErrorKind::network));
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error("TLS handshake with ClickHouse", ec));
    // Ends the connect deadline, which would otherwise still be running on a connection that is
    // ready for use.
    beast::get_lowest_layer(tls).expires_never();
    co_return std::make_unique<Connection>(std::move(tls));
  }

  asio::any_io_executor executor_;
  Result<Endpoint> endpoint_;
  Transport transport_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_;
};

namespace {

// Fills in what statements and inserts share. An insert passes its statement here, to travel in
// the URL, because its body carries the rows; other requests pass null and put the SQL in the
// body. With base path /ch, the statement SELECT 1 gives the target /ch/?query=SELECT%201. The
// user and password travel in headers, outside the target.
template <typename Body>
void prepare(http::request<Body>& req, const Endpoint& ep, const std::string& user,
             const std::string& password, const Settings& settings, const std::string* statement) {
  std::string target = ep.base_path + "/";
  bool first = true;
  auto add = [&](std::string_view name, std::string_view value) {
    target += first ? '?' : '&';
    first = false;
    target += encode_param(name);
    target += '=';
    target += encode_param(value);
  };
  if (statement) add("query", *statement);
  for (const auto& [name, value] : settings) add(name, value);
  req.method(http::verb::post);
  req.target(target);
  req.version(11);
  req.set(http::field::host, ep.host + ":" + ep.port);
  req.set("X-ClickHouse-User", user);
  req.set("X-ClickHouse-Key", password);
  req.keep_alive(true);
}

// Takes any header type that offers fields and a status, so it serves both a full response and the
// header that stream copies. Without the exception header the code is empty.
template <typename Header>
Error server_error(const Header& res, std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  std::string code(res["X-ClickHouse-Exception-Code"]);
  return Error(fmt::format("ClickHouse answered {}: {}", res.result_int(), body), ErrorKind::server,
               code);
}

// Reads the answer; a non-200 status becomes an ErrorKind::server error with ClickHouse's code,
// also when the connection broke inside the error's body (a server that refused the request
// early closes it).
asio::awaitable<Result<http::response<http::string_body>>> read_answer(
    Connection& conn, const std::optional<Duration>& deadline) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  auto [ec, consumed] = co_await conn.read(parser, deadline);
  // Set before the error is examined: once part of an answer has arrived, the server has seen the
  // request, and stale_connection_failure must not allow a second attempt.
  if (parser.got_some()) conn.heard = true;
  if (ec) {
    if (parser.is_header_done() && parser.get().result() != http::status::ok) {
      co_return std::unexpected(server_error(parser.get(), parser.get().body()));
    }
    co_return std::unexpected(io_error("reading the ClickHouse answer", ec));
  }
  auto res = parser.release();
  if (res.result() != http::status::ok) co_return std::unexpected(server_error(res, res.body()));
  co_return res;
}

// A server that refuses a request early (a wrong password, a bad statement) answers and closes
// while the request is still being sent, so the write fails: its answer, when one is there, is
// the failure to report.
asio::awaitable<Error> write_failure(Connection& conn, const std::optional<Duration>& deadline,
                                     std::string_view what, boost::system::error_code ec) {
  Error failed = io_error(what, ec);
  // Only a peer that closed can have answered already; reading after another failure (a time-out
  // closed the socket) could only wait.
  if (ec != asio::error::broken_pipe && ec != asio::error::connection_reset) co_return failed;
  auto answer = co_await read_answer(conn, deadline);
  // Only an error answer from the server replaces the write error. A 200 status or a failed read
  // does not explain why the write broke, so the first error stands.
  if (!answer && answer.error().kind() == ErrorKind::server) co_return std::move(answer).error();
  co_return failed;
}

http::request<http::string_body> statement_request(const Endpoint& ep, const std::string& user,
                                                   const std::string& password,
                                                   const Settings& settings, std::string sql) {
  http::request<http::string_body> req;
  prepare(req, ep, user, password, settings, nullptr);
  req.set(http::field::content_type, "text/plain; charset=UTF-8");
  req.body() = std::move(sql);
  req.prepare_payload();
  return req;
}

// Runs `write(stream, token)` on the connection under the send deadline; a failed write is
// reported as write_failure finds it.
template <typename Write>
asio::awaitable<Result<void>> write_request(Connection& conn, const Deadlines& deadlines,
                                            std::string_view what, Write write) {
  // Covers the write alone; the read that follows sets the answer deadline in its place.
  conn.set_deadline(deadlines.send);
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& s) { return write(s, asio::redirect_error(asio::use_awaitable, ec)); },
      conn.stream);
  if (ec) co_return std::unexpected(co_await write_failure(conn, deadlines.answer, what, ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_statement(Connection& conn,
                                             const http::request<http::string_body>& req,
                                             const Deadlines& deadlines) {
  co_return co_await write_request(
      conn, deadlines, "sending the statement to ClickHouse",
      [&](auto& s, auto token) { return http::async_write(s, req, token); });
}

// Writes a part of an insert's chunked body; a failed write ends the insert, closing its
// connection.
template <typename Part>
asio::awaitable<Result<void>> send_insert_part(std::unique_ptr<Connection>& conn,
                                               const Deadlines& deadlines, Part part,
                                               std::string_view what) {
  if (!conn) co_return std::unexpected(Error("insert already ended", ErrorKind::io));
  auto sent = co_await write_request(*conn, deadlines, what, [&](auto& s, auto token) {
    return asio::async_write(s, part, token);
  });
  if (!sent) conn.reset();
  co_return sent;
}

// A pooled connection the server closed meanwhile fails the first request on it before any of
// the answer arrives; such a request is tried once more on a new connection. Only requests that
// cannot have written anything qualify: a read, or an insert's head without its rows. A server
// that took a writing statement may have run it before the connection broke, and a second run
// would store its rows twice; a connection closed while idle is seen before reuse instead.
bool stale_connection_failure(const Connection& conn, const Error& error) {
  // A newly opened connection cannot be stale, so its failure is final. Errors of kind timeout or
  // server do not qualify either.
  return conn.reused && !conn.heard && error.kind() == ErrorKind::network;
}

// Judges a statement by its first whole word, ignoring case and skipping leading spaces and
// opening parentheses: (select 1) counts as reading, INSERT INTO t SELECT 1 does not. A statement
// that opens with a comment yields an empty word and counts as writing, which merely costs it the
// retry.
bool reads_only(std::string_view sql) {
  static constexpr std::string_view kReading[] = {"SELECT", "WITH",   "SHOW",   "DESCRIBE",
                                                  "DESC",   "EXISTS", "EXPLAIN"};
  size_t begin = sql.find_first_not_of(" \t\r\n(");
  if (begin == std::string_view::npos) return false;
  size_t end = begin;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string_view word = sql.substr(begin, end - begin);
  return std::any_of(std::begin(kReading), std::end(kReading),
                     [&](std::string_view k) { return boost::beast::iequals(word, k); });
}

}  // namespace

// What a streamed answer needs after Client::stream has returned. It shares ownership of the pool,
// so the connection can still be handed back if the client is gone by then. The parser stores body
// bytes in memory that read_some lends it for each call.
struct Answer::State {
  static constexpr size_t kPiece = 64 * 1024;

  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;
  std::optional<Duration> deadline;
  http::response_parser<http::buffer_body> parser;
};

// The special members are defined here, where State is a complete type, as destroying the
// unique_ptr requires.
Answer::Answer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

// Appends up to 64 KiB to out and returns true while more may follow, false at the end. The
// finished check comes before the connection check, because a finished answer may already have
// given its connection back; a missing connection before the end means that an earlier read
// failed.
asio::awaitable<Result<bool>> Answer::read_some(std::string& out) {
  State& st = *state_;
  if (st.parser.is_done()) co_return false;
  if (!st.conn) co_return std::unexpected(Error("ClickHouse answer already failed", ErrorKind::io));
  size_t old = out.size();
  out.resize(old + State::kPiece);
  auto& body = st.parser.get().body();
  body.data = out.data() + old;
  body.size = State::kPiece;
  auto [ec, consumed] = co_await st.conn->read(st.parser, st.deadline);
  // The parser reports need_buffer when the lent piece is full, which here is normal progress.
  if (ec == http::error::need_buffer) ec = {};
  // The parser lowers body.size to the space left over. If 1000 bytes arrived, 64536 remain and
  // out grows by exactly 1000. Trimming before the error check keeps the unused padding out of the
  // caller's string on failure too.
  out.resize(old + State::kPiece - body.size);
  if (ec) {
    st.conn.reset();
    co_return std::unexpected(io_error("reading the ClickHouse answer", ec));
  }
  if (!st.parser.is_done()) co_return true;
  if (st.parser.keep_alive()) st.pool->release(std::move(st.conn));
  co_return false;
}

// The endpoint is parsed from the member url_, as the parameter has been moved from; url_ must
// therefore be declared before pool_. A bad URL does not fail here but in each request.
Client::Client(asio::any_io_executor executor, std::string url, std::string user,
               std::string password, Transport transport)
    : url_(std::move(url)),
      user_(std::move(user)),
      password_(std::move(password)),
      pool_(std::make_shared<Pool>(std::move(executor), parse_endpoint(url_),
                                   std::move(transport))) {}

// Replaces an existing value in place, so a name set twice appears once in the query string.
Client& Client::set(std::string name, std::string value) {
  for (auto& [n, v] : settings_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  settings_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Client Client::with_setting(std::string name, std::string value) const {
  Client copy = *this;
  copy.set(std::move(name), std::move(value));
  return copy;
}

asio::awaitable<Result<std::string>> Client::query(std::string sql, Deadlines deadlines) const {
  if (!pool_->endpoint()) co_return std::unexpected(pool_->endpoint().error());
  // Must come before the statement is moved into the request.
  const bool resendable = reads_only(sql);
  auto req = statement_request(*pool_->endpoint(), user_, password_, settings_, std::move(sql));
  // At most two attempts: retry turns false after the first, so a second failure is returned. The
  // request is built once and only read while sending, so it can be sent again as it is.
  for (bool retry = resendable;; retry = false) {
    NOLT_CO_LET(acquired, pool_->acquire());
    auto conn = std::move(acquired);
    auto sent = co_await send_statement(*conn, req, deadlines);
    if (!sent) {
      if (retry && stale_connection_failure(*conn, sent.error())) continue;
      co_return std::unexpected(std::move(sent).error());
    }
    auto res = co_await read_answer(*conn, deadlines.answer);
    if (!res && retry && stale_connection_failure(*conn, res.error())) continue;
    // After an error answer the connection is dropped: its keep-alive state went with the answer.
    if (!res) co_return std::unexpected(std::move(res).error());
    if (res->keep_alive()) pool_->release(std::move(conn));
    co_return std::move(res->body());
  }
}

asio::awaitable<Result<Answer>> Client::stream(std::string sql, Deadlines deadlines) const {
  if (!pool_->endpoint()) co_return std::unexpected(pool_->endpoint().error());
  const bool resendable = reads_only(sql);
  auto req = statement_request(*pool_->endpoint(), user_, password_, settings_, std::move(sql));
  std::unique_ptr<Answer::State> state;
  for (bool retry = resendable;; retry = false) {
    NOLT_CO_LET(acquired, pool_->acquire());
    // Each attempt gets a new state, because a parser that has met an error cannot start on
    // another answer.
    state = std::make_unique<Answer::State>();
    state->pool = pool_;
    state->conn = std::move(acquired);
    state->deadline = deadlines.answer;
    auto sent = co_await send_statement(*state->conn, req, deadlines);
    if (!sent) {
      if (retry && stale_connection_failure(*state->conn, sent.error())) continue;
      co_return std::unexpected(std::move(sent).error());
    }
    // Beast limits body sizes by default; a streamed answer is handed on in pieces and may be of
    // any length.
    state->parser.body_limit(boost::none);
    auto [ec, consumed] =
        co_await state->conn->read(state->parser, deadlines.answer, Connection::Until::header);
    if (state->parser.got_some()) state->conn->heard = true;
    if (!ec) break;
    Error failed = io_error("reading the ClickHouse answer", ec);
    if (retry && stale_connection_failure(*state->conn, failed)) continue;
    co_return std::unexpected(std::move(failed));
  }
  if (state->parser.get().result() == http::status::ok) co_return Answer(std::move(state));
  std::string body;
  // The header is copied first, since the state and its parser move into the Answer next.
  auto header = state->parser.get().base();
  // Wrapping the failed answer lets read_some collect the error text and, when it reaches the end,
  // return the connection to the pool. Past the size limit the loop stops, and the connection is
  // closed along with the answer.
  Answer failed(std::move(state));
  for (;;) {
    NOLT_CO_LET(more, failed.read_some(body));
    if (!more) break;
    if (body.size() > kMaxErrorBytes) break;
  }
  co_return std::unexpected(server_error(header, std::move(body)));
}

asio::awaitable<Result<Insert>> Client::insert(std::string statement, Deadlines deadlines) const {
  if (!pool_->endpoint()) co_return std::unexpected(pool_->endpoint().error());
  http::request<http::empty_body> req;
  prepare(req, *pool_->endpoint(), user_, password_, settings_, &statement);
  req.set(http::field::content_type, "application/octet-stream");
  // The number of row bytes is not known when the head is sent, so the body goes out in chunks
  // instead of under a content length.
  req.chunked(true);
  for (bool retry = true;; retry = false) {
    NOLT_CO_LET(acquired, pool_->acquire());
    auto conn = std::move(acquired);
    // The serializer remembers how far it has written, so each attempt needs a new one to start
    // from the first byte.
    http::request_serializer<http::empty_body> sr(req);
    auto started = co_await write_request(
        *conn, deadlines, "starting the ClickHouse insert",
        [&](auto& s, auto token) { return http::async_write_header(s, sr, token); });
    if (started) co_return Insert(pool_, std::move(conn), deadlines);
    if (retry && stale_connection_failure(*conn, started.error())) continue;
    co_return std::unexpected(std::move(started).error());
  }
}

Insert::Insert(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Deadlines deadlines)
    : pool_(std::move(pool)), conn_(std::move(conn)), deadlines_(deadlines) {
  // The extra quarter leaves room for rows that carry the buffer past kChunkBytes before
  // send_if_full is called, so it need not reallocate.
  buffer_.reserve(kChunkBytes + kChunkBytes / 4);
}
Insert::Insert(Insert&&) noexcept = default;
Insert& Insert::operator=(Insert&&) noexcept = default;
// An insert destroyed before end() closes its connection without having sent the last chunk.
Insert::~Insert() = default;

asio::awaitable<Result<void>> Insert::send_if_full() {
  if (buffer_.size() < kChunkBytes) co_return Result<void>{};
  co_return co_await send_chunk();
}

asio::awaitable<Result<void>> Insert::send_chunk() {
  auto sent = co_await send_insert_part(conn_, deadlines_, http::make_chunk(asio::buffer(buffer_)),
                                        "sending rows to ClickHouse");
  // The chunk refers to buffer_ without copying it, so the rows can be cleared only once the write
  // is done. After a failure they stay, but the connection is gone and they cannot be sent again
  // through this insert.
  if (sent) buffer_.clear();
  co_return sent;
}

asio::awaitable<Result<void>> Insert::end() {
  // A chunk of length zero ends a chunked body, so an empty buffer must not be sent as an ordinary
  // chunk.
  if (!buffer_.empty()) {
    auto sent = co_await send_chunk();
    if (!sent) co_return sent;
  }
  auto ended = co_await send_insert_part(conn_, deadlines_, http::make_chunk_last(),
                                         "ending the ClickHouse insert");
  if (!ended) co_return ended;
  auto res = co_await read_answer(*conn_, deadlines_.answer);
  // Moved out before the result is checked, so the insert has ended on both paths and a second
  // end() reports an error. An error answer closes the connection when conn goes out of scope.
  auto conn = std::move(conn_);
  if (!res) co_return std::unexpected(std::move(res).error());
  if (res->keep_alive()) pool_->release(std::move(conn));
  co_return Result<void>{};
}

}  // namespace nolt_server::clickhouse
